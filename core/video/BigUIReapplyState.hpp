#pragma once

#include <cstdint>

namespace veltrik {

// Applies a Big UI level again once per hello number.
struct BigUIReapplyState {
    bool applied = false;
    std::int64_t lastHello = 0;

    // False for the hello already noted; otherwise a new hello that allows one more application.
    bool noteHello(std::int64_t hello) {
        if (hello == lastHello) return false;
        lastHello = hello;
        applied = false;
        return true;
    }

    bool shouldReapply(std::int64_t level) {
        if (level < 1 || applied || lastHello < 1) return false;
        applied = true;
        return true;
    }

    void markApplied() { applied = true; }
    void reset() { *this = BigUIReapplyState{}; }

    bool operator==(const BigUIReapplyState&) const = default;
};

} // namespace veltrik
