/*
 * Writes the data to a fresh file beside the target and renames it over the target only once it is
 * flushed and closed. The path version opens the parent folder and passes its descriptor on, so
 * the later steps all work relative to that one open folder. A failure before the rename leaves
 * the old content alone.
 */
#include "platform/files/PrivateFile.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrik {

namespace {

std::string errnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

// "." + name + "." + six letters or digits nobody can predict, created by this call alone.
int createTemporary(int folder, std::string_view name, std::string& temp) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char random[6];
        if (::getrandom(random, sizeof random, 0) != ssize_t(sizeof random)) return -1;
        temp = "." + std::string(name) + ".";
        // `sizeof letters` counts the closing zero, hence the minus 1: 62 characters remain, and a
        // byte of 200 picks index 14, "O".
        for (unsigned char r : random) temp += letters[r % (sizeof letters - 1)];
        const int fd = ::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

} // namespace

std::optional<std::string> writePrivateFileAtomicallyIn(int folder, std::string_view name, std::string_view data) {
    std::string temp;
    const int fd = createTemporary(folder, name, temp);
    if (fd < 0) return errnoText("cannot create a temporary file", errno);
    // `error` is taken at the call, before close and unlinkat can overwrite errno.
    auto fail = [&](const char* what, int error) {
        ::close(fd);
        ::unlinkat(folder, temp.c_str(), 0);
        return errnoText(what, error);
    };
    // The umask may have taken bits from the mode given to openat; this sets exactly 0600.
    if (::fchmod(fd, 0600) != 0) return fail("cannot set the file mode", errno);
    std::size_t done = 0;
    // A write may take only part: after 4 of 10 bytes the next starts at offset 4 with 6 left.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot write the file", errno);
        done += std::size_t(n);
    }
    if (::fsync(fd) != 0) return fail("cannot flush the file", errno);
    // `fail` would close the descriptor a second time, so this path cleans up by itself.
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlinkat(folder, temp.c_str(), 0);
        return errnoText("cannot write the file", error);
    }
    const std::string target(name);
    if (::renameat(folder, temp.c_str(), folder, target.c_str()) != 0) {
        const int error = errno;
        ::unlinkat(folder, temp.c_str(), 0);
        return errnoText("cannot replace the file", error);
    }
    ::fsync(folder);
    return std::nullopt;
}

std::optional<std::string> writePrivateFileAtomically(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirfd < 0) return errnoText("cannot create a temporary file", errno);
    auto problem = writePrivateFileAtomicallyIn(dirfd, path.filename().string(), data);
    ::close(dirfd);
    return problem;
}

} // namespace veltrik
