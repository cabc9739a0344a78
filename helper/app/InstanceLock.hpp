#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace veltrik {

// One running helper per user and support folder on this machine, whatever session bus each one
// is on: an advisory lock on a file in the support folder, held for the process's life. The system
// lets it go when the process ends, however it ends, so a crash leaves nothing to clean up. The
// machine's name is part of the file's, since a home folder shared between machines holds one
// helper on each.
class InstanceLock {
public:
    enum class State {
        // This process holds the lock.
        held,
        // Another process holds it.
        heldElsewhere,
        // The lock file cannot be made or locked (see problem()): nothing guards this start.
        unavailable,
    };

    // Takes the lock in `folder` when no other process holds it; never waits.
    static InstanceLock take(const std::filesystem::path& folder);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    State state() const { return state_; }
    // The holder's process id as it wrote it into the file, when another process holds the lock.
    std::optional<long> holder() const { return holder_; }
    const std::string& problem() const { return problem_; }
    const std::filesystem::path& path() const { return path_; }

private:
    InstanceLock() = default;

    int fd_ = -1;
    State state_ = State::unavailable;
    std::optional<long> holder_;
    std::string problem_;
    std::filesystem::path path_;
};

} // namespace veltrik
