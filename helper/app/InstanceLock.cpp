/*
 * Takes a non-blocking exclusive flock on a file named after the host and reports the outcome as a
 * state, with the holder's process id or an error text beside it. The open descriptor is the lock:
 * it stays in the object while held, passes on by move and is closed by the destructor.
 */
#include "helper/app/InstanceLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>
#include <utility>

namespace veltrik {

namespace {

std::string hostName() {
    char name[256] = {};
    // One byte is held back because gethostname need not terminate a name it cuts short; the
    // zeroed buffer then ends it.
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "localhost";
    std::string text(name);
    for (char& c : text)
        if (c == '/') c = '_';
    return text;
}

// Parsing stops at the first non-digit, so "4242\n" gives 4242. An empty file gives no holder,
// which a second start can meet between the holder's flock and its write.
std::optional<long> readHolder(int fd) {
    char text[32] = {};
    const ssize_t n = ::pread(fd, text, sizeof text - 1, 0);
    if (n <= 0) return std::nullopt;
    long pid = 0;
    const auto [end, error] = std::from_chars(text, text + n, pid);
    if (error != std::errc() || end == text || pid <= 0) return std::nullopt;
    return pid;
}

} // namespace

InstanceLock InstanceLock::take(const std::filesystem::path& folder) {
    InstanceLock lock;
    lock.path_ = folder / ("instance-" + hostName() + ".lock");
    // Close-on-exec: a helper it starts (a relaunch) must not inherit the lock it waits for.
    lock.fd_ = ::open(lock.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock.fd_ < 0) {
        lock.problem_ = std::strerror(errno);
        return lock;
    }
    int locked;
    while ((locked = ::flock(lock.fd_, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
    }
    if (locked != 0) {
        if (errno == EWOULDBLOCK) {
            lock.state_ = State::heldElsewhere;
            // The id is read before the descriptor is closed below.
            lock.holder_ = readHolder(lock.fd_);
        } else {
            lock.problem_ = std::strerror(errno);
        }
        ::close(std::exchange(lock.fd_, -1));
        return lock;
    }
    lock.state_ = State::held;
    // Who holds it, for the message a second start gives; the lock itself does not depend on it.
    const std::string pid = std::to_string(::getpid()) + "\n";
    // Truncating first removes a longer old entry: "99\n" written over "12345\n" would otherwise
    // leave "99\n45\n".
    if (::ftruncate(lock.fd_, 0) == 0) [[maybe_unused]] auto written = ::pwrite(lock.fd_, pid.data(), pid.size(), 0);
    return lock;
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), state_(other.state_), holder_(other.holder_),
      problem_(std::move(other.problem_)), path_(std::move(other.path_)) {
    other.state_ = State::unavailable;
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        // A lock this object already holds is given up before it takes over the other one.
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        state_ = std::exchange(other.state_, State::unavailable);
        holder_ = other.holder_;
        problem_ = std::move(other.problem_);
        path_ = std::move(other.path_);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

} // namespace veltrik
