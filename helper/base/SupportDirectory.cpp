/*
 * Finds and creates the helper's data folder and writes files into it. Each write goes through
 * supportDirectory again, so the environment is read anew and a folder that has gone is made
 * again.
 */
#include "helper/base/SupportDirectory.hpp"

#include "platform/files/PrivateFile.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace veltrik {
namespace {

std::filesystem::path homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit, hence the fallback size. The buffer must
    // outlive entry, whose strings point into it.
    std::vector<char> buffer(size > 0 ? std::size_t(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

// Like mkdir -p, but every folder it makes is private to the user.
void createPrivateDirectories(const std::filesystem::path& path) {
    std::filesystem::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        // EEXIST is the normal case for the upper folders; any other error ends the walk and skips
        // the permission step below.
        if (mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return;
    }
    // A folder that exists already but is open to others is closed, when it is ours.
    struct stat info {};
    // lstat does not follow a link, so a linked folder keeps its mode. For mode 0755, 0755 & 077
    // is 055, so the folder becomes 0700.
    if (lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
        (info.st_mode & 077) != 0)
        chmod(path.c_str(), 0700);
}

} // namespace

std::filesystem::path supportDirectory() {
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        base = data;
    else
        base = homeDirectory() / ".local" / "share";
    std::filesystem::path folder = base / "VeltrikHelper";
    createPrivateDirectories(folder);
    return folder;
}

std::optional<std::string> writeSupportFile(std::string_view name, std::string_view text) {
    return writePrivateFileAtomically(supportDirectory() / std::string(name), text);
}

} // namespace veltrik
