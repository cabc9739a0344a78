/*
 * Keeps each secret as one file in a private folder and refuses files or folders that another user
 * could have tampered with. A lookup checks the account name, opens the folder, opens the file
 * relative to that folder, and judges both by fstat on the open descriptors before reading a byte.
 * A store makes the folder if needed, checks it the same way and hands the write to
 * writePrivateFileAtomicallyIn with the checked descriptor. A missing folder or file reads as
 * notFound, while a refused one reads as failed with advice for the user.
 */
#include "platform/secrets/FileSecretStore.hpp"

#include "platform/files/PrivateFile.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrik {

namespace {

// Secrets are small; anything larger is not one of ours.
constexpr std::size_t maxItemSize = 1 << 20;

// `error` is passed by value, so a caller can save errno before a cleanup call such as close
// overwrites it.
std::string errnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// The account becomes a file name, so it must name one entry directly in the folder. With a slash
// it could leave the folder, and openat ignores the folder descriptor for an absolute path. A NUL
// would cut the name short at c_str(), so that "a\0b" would open "a".
bool validAccount(std::string_view account) {
    if (account.empty() || account == "." || account == "..") return false;
    for (char c : account)
        if (c == '/' || c == '\0') return false;
    return true;
}

// Creates the folder (and missing parents) as 0700.
bool makeDirectory(const std::filesystem::path& dir, std::string& problem) {
    std::filesystem::path partial;
    // Builds the path up one part at a time: "/a/b" tries "/", "/a", then "/a/b". A part that
    // exists is passed over with its mode unchanged. EEXIST also comes back for a plain file,
    // which openFolder then reports through O_DIRECTORY.
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = errnoText("cannot create folder", errno);
            return false;
        }
    }
    return true;
}

std::string octal(mode_t mode) {
    char text[8];
    // The mask drops the file type bits: 0100644 becomes "0644". At most four digits and the final
    // NUL fit the buffer.
    std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
    return text;
}

SecretLookup refused(std::string problem, std::string advice) {
    SecretLookup lookup{SecretStatus::failed, {}, std::move(problem)};
    lookup.advice = std::move(advice);
    return lookup;
}

// Why a folder or file of this owner and mode cannot be trusted with a secret; empty when it can.
std::string distrust(const struct stat& st, uid_t owner) {
    if (st.st_uid != owner) return "belongs to another user (uid " + std::to_string(st.st_uid) + ")";
    // Write permission for group or others is enough to refuse: 0664 is refused, 0644 passes. Read
    // permission is handled in lookup, which tightens the file instead.
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return "can be changed by other users (mode " + octal(st.st_mode) + ")";
    return {};
}

} // namespace

FileSecretStore::FileSecretStore(std::filesystem::path directory, uid_t owner)
    : directory_(std::move(directory)), owner_(owner) {}

// An empty result has two meanings, told apart by folder.fd: at least 0 when the folder is open
// and accepted, -1 when it does not exist. Callers must test both.
std::optional<SecretLookup> FileSecretStore::openFolder(Descriptor& folder) const {
    // Checked and then used through the one descriptor: the folder read or written in is the one
    // checked, even when its path names another meanwhile.
    folder.fd = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder.fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        if (errno == ENOTDIR) return SecretLookup{SecretStatus::failed, {}, "the folder of the stored item is not a folder"};
        return SecretLookup{SecretStatus::failed, {}, errnoText("cannot check the folder of the stored item", errno)};
    }
    struct stat st {};
    if (::fstat(folder.fd, &st) != 0)
        return SecretLookup{SecretStatus::failed, {}, errnoText("cannot check the folder of the stored item", errno)};
    if (const auto why = distrust(st, owner_); !why.empty())
        return refused("the folder " + directory_.string() + " " + why + ", so the key file in it is not used",
                       "Move that folder away to let the helper make a new one.");
    return std::nullopt;
}

FileSecretStore::Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

std::filesystem::path FileSecretStore::pathFor(std::string_view account) const { return directory_ / std::string(account); }

SecretLookup FileSecretStore::lookup(std::string_view account) {
    if (!validAccount(account)) return {SecretStatus::failed, {}, "invalid account name"};
    Descriptor folder;
    if (auto refusal = openFolder(folder)) return std::move(*refusal);
    if (folder.fd < 0) return {SecretStatus::notFound, {}, {}};
    const auto path = pathFor(account);
    const std::string removeIt = "Remove that file to let the helper make a new pairing key.";
    const std::string name(account);
    // O_NOFOLLOW makes a symbolic link fail with ELOOP. O_NONBLOCK keeps the open from hanging on
    // a FIFO without a writer; the S_ISREG test below then turns it away.
    const int fd = ::openat(folder.fd, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT) return {SecretStatus::notFound, {}, {}};
        if (errno == ELOOP) return refused("the key file " + path.string() + " is a symbolic link, so it is not used", removeIt);
        return {SecretStatus::failed, {}, errnoText("cannot open the stored item", errno)};
    }
    SecretLookup result{SecretStatus::ok, {}, {}};
    struct stat st {};
    // The size is checked before the buffer is sized from it; a file of exactly 1048576 bytes
    // still passes.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) > maxItemSize) {
        ::close(fd);
        return {SecretStatus::failed, {}, "the stored item is not a small regular file"};
    }
    if (const auto why = distrust(st, owner_); !why.empty()) {
        ::close(fd);
        return refused("the key file " + path.string() + " " + why + ", so it is not used", removeIt);
    }
    // The user's own file, readable by others (a restore from a backup): closed, then used.
    if (st.st_mode & (S_IRWXG | S_IRWXO)) {
        // Done through the descriptor, so the mode changes on the very file that was checked. `st`
        // keeps the old mode for the message: a 0644 file is reported as "its mode was 0644".
        if (::fchmod(fd, 0600) != 0) {
            const int error = errno;
            ::close(fd);
            return {SecretStatus::failed, {}, errnoText(("the key file " + path.string() + " is open to other users and cannot be closed").c_str(), error)};
        }
        result.place = "its mode was " + octal(st.st_mode) + ", open to other users; it is 0600 now";
    }
    result.data.resize(std::size_t(st.st_size));
    std::size_t got = 0;
    // read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
    // the size seen by fstat is filled. A file that shrank meanwhile ends the loop early, and the
    // resize below drops the unfilled tail.
    while (got < result.data.size()) {
        const ssize_t n = ::read(fd, result.data.data() + got, result.data.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return {SecretStatus::failed, {}, errnoText("cannot read the stored item", error)};
        }
        if (n == 0) break;
        got += std::size_t(n);
    }
    ::close(fd);
    result.data.resize(got);
    return result;
}

SecretWrite FileSecretStore::store(std::string_view account, std::string_view, ByteView data) {
    if (!validAccount(account)) return {SecretStatus::failed, "invalid account name"};
    std::string problem;
    if (!makeDirectory(directory_, problem)) return {SecretStatus::failed, problem};
    // Nothing goes into a folder that others control: they could swap the item for their own.
    Descriptor folder;
    if (auto refusal = openFolder(folder)) return {SecretStatus::failed, refusal->problem};
    // openFolder reports a missing folder without a problem text, so a folder deleted since
    // makeDirectory has to be caught here, before -1 is used as a descriptor.
    if (folder.fd < 0) return {SecretStatus::failed, "the folder of the stored item went away"};

    // The item is replaced in one step, so a reader sees the old or the new data, never a part.
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (auto failure = writePrivateFileAtomicallyIn(folder.fd, account, bytes)) return {SecretStatus::failed, *failure};
    return {};
}

SecretWrite FileSecretStore::remove(std::string_view account) {
    if (!validAccount(account)) return {SecretStatus::failed, "invalid account name"};
    // An item that is already gone counts as removed, so callers need not check for it first.
    // unlink takes away a symbolic link itself, not its target.
    if (::unlink(pathFor(account).c_str()) != 0 && errno != ENOENT)
        return {SecretStatus::failed, errnoText("cannot remove the item", errno)};
    return {};
}

} // namespace veltrik
