#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace veltrik {

// The watches of one backend. A watch's callback never runs after its token was dropped: each
// watch has its own small lock, held while it is called and while its token is let go.
class AccessibilityWatchers {
public:
    std::shared_ptr<void> add(std::int32_t pid, std::function<void()> onChange);
    // Calls every live watch of the process (pid 0: every watch).
    void notify(std::int32_t pid);
    // Processes watched now.
    std::vector<std::int32_t> pids();

private:
    struct Watch {
        std::int32_t pid = 0;
        std::mutex lock;
        std::function<void()> onChange; // empty once the token is gone
    };
    std::vector<std::shared_ptr<Watch>> live();

    std::mutex lock_;
    std::vector<std::weak_ptr<Watch>> watches_;
};

} // namespace veltrik
