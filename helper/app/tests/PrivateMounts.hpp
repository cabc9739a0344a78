#pragma once

// Mounts of a test's own (a full or read-only file system where the helper keeps its files), in a
// mount namespace of the test process's own; the helper processes it starts share it.
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace veltrik::testing {

// This process in a mount namespace of its own, so that a test may mount without touching the
// machine's mounts: nothing, or why that cannot be here. Only a process of one thread moves as a
// whole, so it must come before the first rig.
inline std::optional<std::string> privateMounts() {
    static const std::optional<std::string> refused = []() -> std::optional<std::string> {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("Threads:") && std::stoi(line.substr(8)) != 1)
                return "the test process runs other threads already (run it alone)";
        if (::unshare(CLONE_NEWNS) != 0) return std::string("cannot make a mount namespace: ") + std::strerror(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot keep mounts private: ") + std::strerror(errno);
        return std::nullopt;
    }();
    return refused;
}

// A mount undone when the test ends, before its folder is removed.
struct Mounted {
    std::filesystem::path at;
    ~Mounted() {
        if (!at.empty()) ::umount2(at.c_str(), MNT_DETACH);
    }
};

inline bool mountOrSay(const char* source, const std::filesystem::path& target, const char* type,
                       unsigned long flags, const char* data) {
    if (::mount(source, target.c_str(), type, flags, data) == 0) return true;
    ADD_FAILURE() << "mount " << target << ": " << std::strerror(errno);
    return false;
}

// Fills the file system that holds `folder` up to its last block, with a file there; returns it.
inline std::filesystem::path fillUp(const std::filesystem::path& folder) {
    const auto filler = folder / "filler";
    std::ofstream out(filler, std::ios::binary);
    const std::string block(4096, 'x');
    while (out.write(block.data(), std::streamsize(block.size())) && out.flush()) {
    }
    return filler;
}

} // namespace veltrik::testing
