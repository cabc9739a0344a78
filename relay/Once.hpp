#pragma once

#include <mutex>

namespace veltrik {

// A one-shot latch: of everyone who claims it, exactly one is told yes. Shared by the racing
// completions of a dial, a bridge or a forwarder so that their outcome happens once.
class Once {
public:
    bool claim() {
        std::lock_guard hold(lock_);
        if (done_) return false;
        done_ = true;
        return true;
    }

private:
    std::mutex lock_;
    bool done_ = false;
};

} // namespace veltrik
