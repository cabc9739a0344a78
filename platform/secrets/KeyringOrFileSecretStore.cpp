#include "platform/secrets/KeyringOrFileSecretStore.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace veltrik {

namespace {

constexpr std::string_view markerSuffix = ".in-keyring";

} // namespace

KeyringOrFileSecretStore::KeyringOrFileSecretStore(std::unique_ptr<SecretStore> keyring, std::filesystem::path directory)
    : keyring_(std::move(keyring)), files_(directory), directory_(std::move(directory)) {}

std::filesystem::path KeyringOrFileSecretStore::markerFor(std::string_view account) const {
    return directory_ / (std::string(account) + std::string(markerSuffix));
}

SecretLookup KeyringOrFileSecretStore::lookup(std::string_view account) {
    SecretLookup fromKeyring = keyring_->lookup(account);
    switch (fromKeyring.status) {
    case SecretStatus::ok:
    case SecretStatus::failed:
        return fromKeyring;
    case SecretStatus::notFound: {
        // Not moved to the keyring yet: the file copy, if there is one.
        SecretLookup fromFile = files_.lookup(account);
        if (fromFile.status == SecretStatus::unavailable) return {SecretStatus::notFound, {}, {}};
        return fromFile;
    }
    case SecretStatus::unavailable:
        break;
    }
    struct stat st {};
    const bool marked = ::lstat(markerFor(account).c_str(), &st) == 0;
    if (marked) return {SecretStatus::failed, {}, "the keyring holding it does not answer (" + fromKeyring.problem + ")"};
    if (errno != ENOENT) return {SecretStatus::failed, {}, "cannot check where it is kept"};
    return files_.lookup(account);
}

SecretWrite KeyringOrFileSecretStore::store(std::string_view account, std::string_view label, ByteView data) {
    SecretWrite toKeyring = keyring_->store(account, label, data);
    if (toKeyring.ok()) {
        // Mark first, then drop the stale file copy so an old key can never come back from it.
        SecretWrite marker = files_.store(std::string(account) + std::string(markerSuffix), {}, {});
        if (marker.ok()) files_.remove(account);
        return {};
    }
    if (toKeyring.status != SecretStatus::unavailable) return toKeyring;
    struct stat st {};
    if (::lstat(markerFor(account).c_str(), &st) == 0)
        return {SecretStatus::failed, "the keyring holding it does not answer (" + toKeyring.problem + ")"};
    return files_.store(account, label, data);
}

SecretWrite KeyringOrFileSecretStore::remove(std::string_view account) {
    SecretWrite fromKeyring = keyring_->remove(account);
    if (!fromKeyring.ok() && fromKeyring.status != SecretStatus::unavailable) return fromKeyring;
    if (fromKeyring.ok()) files_.remove(std::string(account) + std::string(markerSuffix));
    return files_.remove(account);
}

} // namespace veltrik
