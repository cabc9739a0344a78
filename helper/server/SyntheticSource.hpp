#pragma once

#include "core/dispatch/SerialQueue.hpp"
#include "helper/server/FrameSource.hpp"

#include <atomic>
#include <cstdint>
#include <memory>

namespace veltrik {

class PixelBufferPool;
class PixelConverter;

// Draws the generated test pattern on a timer: used when the screen can't be captured.
class SyntheticSource final : public FrameSource {
public:
    SyntheticSource();
    ~SyntheticSource() override;

    std::string_view kind() const override { return "synthetic"; }
    // Never fails; the completion runs on the source's queue once the timer is armed.
    void start(Size size, std::int64_t fps, StartCompletion completion) override;
    void stop() override;

    // Pictures delivered so far; kept after stop.
    std::int64_t frame() const { return frame_.load(); }
    // The size start was given, zero until then.
    Size size() const;

private:
    struct Drawing;
    void renderFrame();

    std::shared_ptr<SerialQueue> queue_;
    Timer timer_;
    std::shared_ptr<PixelBufferPool> pool_; // queue only
    std::unique_ptr<Drawing> drawing_;      // queue only
    std::atomic<std::int64_t> frame_{0};
    std::atomic<double> width_{0}, height_{0};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> started_{false};
};

} // namespace veltrik
