/*
 * Runs the first installed command-line tool with its output on a pipe, reads until end of file,
 * and hands the whole text to TailscaleInfo::parse. One deadline, set right after the tool starts,
 * covers both the reading and the wait for its exit. However the reading ends, the pipe is closed
 * and the child reaped before the result is decided. The listing of local addresses is separate
 * and starts no process.
 */
#include "helper/app/TailscaleProbe.hpp"

#include <fcntl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

extern char** environ;

namespace veltrik {

namespace {

using Clock = std::chrono::steady_clock;

bool isExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

int millisecondsUntil(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // A negative timeout would make poll() wait without end, so a deadline already passed gives 0.
    return left <= 0 ? 0 : int(left);
}

// Reaps the child, killing it when it has not ended by the deadline.
void finish(pid_t child, Clock::time_point deadline, bool kill) {
    int status = 0;
    if (!kill) {
        while (Clock::now() < deadline) {
            const pid_t done = ::waitpid(child, &status, WNOHANG);
            if (done == child || (done < 0 && errno != EINTR)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ::kill(child, SIGKILL);
    // SIGKILL cannot be ignored, so a blocking wait will do; it leaves no zombie, and an
    // interrupting signal only makes it repeat.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace

std::optional<TailscaleInfo> TailscaleProbe::probe() const {
    std::string tool;
    for (const auto& path : toolPaths)
        if (isExecutableFile(path)) {
            tool = path;
            break;
        }
    if (tool.empty()) return std::nullopt;

    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Comes last, because it would otherwise close the pipe's write end before dup2 had copied it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {tool.data(), const_cast<char*>("status"), const_cast<char*>("--json"), nullptr};
    pid_t child = 0;
    const int spawned = posix_spawn(&child, tool.c_str(), &actions, nullptr, argv, environ);
    // The parent's write end is closed next: while it stayed open, read() would never report end
    // of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        return std::nullopt;
    }
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(deadline));

    std::string output;
    bool complete = false;
    char buffer[65536];
    while (true) {
        pollfd readable{pipeEnds[0], POLLIN, 0};
        const int ready = ::poll(&readable, 1, millisecondsUntil(end));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break; // the deadline passed
        const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
            complete = n == 0;
            break;
        }
        // A total equal to the limit still passes: with 1 << 20, sixteen full reads of 65536 bytes
        // fit, and one byte more ends the loop as incomplete.
        if (output.size() + std::size_t(n) > outputLimit) break;
        output.append(buffer, std::size_t(n));
    }
    ::close(pipeEnds[0]);
    // Incomplete output gets the tool killed at once. After complete output it has the rest of the
    // deadline to exit; if it is killed then, its output is still parsed.
    finish(child, end, !complete);
    if (!complete) return std::nullopt;
    return TailscaleInfo::parse(std::string_view(output));
}

std::vector<std::pair<std::string, std::string>> TailscaleProbe::localIPv4Addresses() {
    std::vector<std::pair<std::string, std::string>> result;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return result;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // An entry can come without an address, so the pointer is checked before the family.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET) continue;
        char host[1025];
        if (::getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0)
            result.emplace_back(entry->ifa_name ? entry->ifa_name : "", host);
    }
    ::freeifaddrs(list);
    return result;
}

} // namespace veltrik
