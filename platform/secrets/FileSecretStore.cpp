#include "platform/secrets/FileSecretStore.hpp"

#include "platform/files/PrivateFile.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrik {

namespace {

// Secrets are small; anything larger is not one of ours.
constexpr std::size_t maxItemSize = 1 << 20;

std::string errnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

bool validAccount(std::string_view account) {
    if (account.empty() || account == "." || account == "..") return false;
    for (char c : account)
        if (c == '/' || c == '\0') return false;
    return true;
}

// Creates the folder (and missing parents) as 0700.
bool makeDirectory(const std::filesystem::path& dir, std::string& problem) {
    std::filesystem::path partial;
    for (const auto& part : dir) {
        partial /= part;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
            problem = errnoText("cannot create folder", errno);
            return false;
        }
    }
    return true;
}

} // namespace

FileSecretStore::FileSecretStore(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::filesystem::path FileSecretStore::pathFor(std::string_view account) const { return directory_ / std::string(account); }

SecretLookup FileSecretStore::lookup(std::string_view account) {
    if (!validAccount(account)) return {SecretStatus::failed, {}, "invalid account name"};
    const auto path = pathFor(account);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return {SecretStatus::notFound, {}, {}};
        return {SecretStatus::failed, {}, errnoText("cannot open the stored item", errno)};
    }
    SecretLookup result{SecretStatus::ok, {}, {}};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || std::size_t(st.st_size) > maxItemSize) {
        ::close(fd);
        return {SecretStatus::failed, {}, "the stored item is not a small regular file"};
    }
    result.data.resize(std::size_t(st.st_size));
    std::size_t got = 0;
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

    // The item is replaced in one step, so a reader sees the old or the new data, never a part.
    const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (auto failure = writePrivateFileAtomically(pathFor(account), bytes)) return {SecretStatus::failed, *failure};
    return {};
}

SecretWrite FileSecretStore::remove(std::string_view account) {
    if (!validAccount(account)) return {SecretStatus::failed, "invalid account name"};
    if (::unlink(pathFor(account).c_str()) != 0 && errno != ENOENT)
        return {SecretStatus::failed, errnoText("cannot remove the item", errno)};
    return {};
}

} // namespace veltrik
