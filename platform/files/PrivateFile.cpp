#include "platform/files/PrivateFile.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace veltrik {

namespace {

std::string errnoText(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

} // namespace

std::optional<std::string> writePrivateFileAtomically(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
    std::string temp = (folder / ("." + path.filename().string() + ".XXXXXX")).string();
    // mkstemp creates the file 0600 under a name nobody can predict.
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return errnoText("cannot create a temporary file", errno);
    auto fail = [&](const char* what, int error) {
        ::close(fd);
        ::unlink(temp.c_str());
        return errnoText(what, error);
    };
    if (::fchmod(fd, 0600) != 0) return fail("cannot set the file mode", errno);
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot write the file", errno);
        done += std::size_t(n);
    }
    if (::fsync(fd) != 0) return fail("cannot flush the file", errno);
    if (::close(fd) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return errnoText("cannot write the file", error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temp.c_str());
        return errnoText("cannot replace the file", error);
    }
    if (const int dirfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dirfd >= 0) {
        ::fsync(dirfd);
        ::close(dirfd);
    }
    return std::nullopt;
}

} // namespace veltrik
