/*
 * Combines a keyring with a file store so that an item stays findable when the keyring comes and
 * goes. A lookup asks the file first, then the keyring, and consults the marker file when the
 * keyring is unavailable. A store refreshes an existing file copy, tries the keyring, and then
 * either marks the item and drops the copy or leaves the data in the file. The three operations
 * hold one lock throughout, so their steps do not interleave within one object.
 */
#include "platform/secrets/KeyringOrFileSecretStore.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace veltrik {

namespace {

constexpr std::string_view markerSuffix = ".in-keyring";

} // namespace

// files_ is declared before directory_, so it copies `directory` before the move empties it.
// Reordering the members would break that.
KeyringOrFileSecretStore::KeyringOrFileSecretStore(std::unique_ptr<SecretStore> keyring, std::filesystem::path directory,
                                                   uid_t owner)
    : keyring_(std::move(keyring)), files_(directory, owner), directory_(std::move(directory)) {}

std::filesystem::path KeyringOrFileSecretStore::markerFor(std::string_view account) const {
    return directory_ / (std::string(account) + std::string(markerSuffix));
}

SecretLookup KeyringOrFileSecretStore::lookup(std::string_view account) {
    std::lock_guard hold(lock_);
    SecretLookup fromFile = files_.lookup(account);
    if (fromFile.status == SecretStatus::ok) {
        fromFile.place = "the file " + files_.pathFor(account).string() + (fromFile.place.empty() ? "" : " (" + fromFile.place + ")");
        return fromFile;
    }
    // A refused or unreadable file ends the lookup: it may be newer than the keyring's item, so
    // falling through could return old data.
    if (fromFile.status != SecretStatus::notFound) return fromFile;

    SecretLookup fromKeyring = keyring_->lookup(account);
    switch (fromKeyring.status) {
    case SecretStatus::ok:
        fromKeyring.place = "the keyring";
        return fromKeyring;
    case SecretStatus::failed:
    case SecretStatus::notFound:
        return fromKeyring;
    case SecretStatus::unavailable:
        break;
    }
    struct stat st {};
    // lstat also finds a marker that is a symbolic link, whatever it points to.
    if (::lstat(markerFor(account).c_str(), &st) == 0) {
        SecretLookup silent{SecretStatus::failed, {}, "the keyring holding it does not answer (" + fromKeyring.problem + ")"};
        silent.advice = "Paired devices can connect as soon as it answers.";
        return silent;
    }
    // Only ENOENT proves that there is no marker; with any other error, notFound could make the
    // caller replace an item that still exists.
    if (errno != ENOENT) return {SecretStatus::failed, {}, "cannot check where it is kept"};
    return {SecretStatus::notFound, {}, {}};
}

SecretWrite KeyringOrFileSecretStore::store(std::string_view account, std::string_view label, ByteView data) {
    std::lock_guard hold(lock_);
    const std::string marker = std::string(account) + std::string(markerSuffix);
    struct stat st {};
    const bool fileCopy = ::lstat(files_.pathFor(account).c_str(), &st) == 0;
    // A file copy would win over the keyring: it holds the new data before the keyring does.
    if (fileCopy) {
        if (SecretWrite updated = files_.store(account, label, data); !updated.ok()) return updated;
    }
    SecretWrite toKeyring = keyring_->store(account, label, data);
    if (toKeyring.ok()) {
        // Mark first, then drop the file copy; without the mark the copy stays, up to date.
        if (files_.store(marker, {}, {}).ok()) files_.remove(account);
        return {SecretStatus::ok, {}, "the keyring"};
    }
    const std::string inFile = "the file " + files_.pathFor(account).string() + " (the keyring cannot take it: " +
                               toKeyring.problem + ")";
    // The copy was already updated above, so the store has succeeded although the keyring refused;
    // `place` carries the reason.
    if (fileCopy) return {SecretStatus::ok, {}, inFile};
    SecretWrite toFile = files_.store(account, label, data);
    if (!toFile.ok())
        return {SecretStatus::failed, "cannot store in the keyring (" + toKeyring.problem + ") nor in a file (" + toFile.problem + ")"};
    return {SecretStatus::ok, {}, inFile};
}

SecretWrite KeyringOrFileSecretStore::remove(std::string_view account) {
    std::lock_guard hold(lock_);
    SecretWrite fromKeyring = keyring_->remove(account);
    // An unavailable keyring does not stop the removal of the file. Its marker stays, though, so
    // later lookups report a failure until the keyring answers.
    if (!fromKeyring.ok() && fromKeyring.status != SecretStatus::unavailable) return fromKeyring;
    if (fromKeyring.ok()) files_.remove(std::string(account) + std::string(markerSuffix));
    return files_.remove(account);
}

} // namespace veltrik
