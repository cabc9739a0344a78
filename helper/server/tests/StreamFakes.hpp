#pragma once

// Frame sources and encoders for tests that need to steer what the real ones do by themselves:
// fail, stop, hold pictures back.

#include "core/dispatch/SerialQueue.hpp"
#include "core/video/PixelBuffer.hpp"
#include "helper/server/FrameSource.hpp"
#include "helper/server/StreamEncoder.hpp"
#include "helper/server/tests/ServiceFakes.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrik::testing {

// A source that starts, fails or stops as told, and delivers frames when asked.
class FakeSource final : public FrameSource {
public:
    enum class Start { succeed, fail, never };

    FakeSource(std::string kind, Start start) : kind_(std::move(kind)), start_(start), queue_("fake.capture") {}
    ~FakeSource() override { queue_.stop(); }

    std::string_view kind() const override { return kind_; }
    void start(Size size, std::int64_t fps, StartCompletion completion) override {
        size_ = size;
        fps_ = fps;
        started = true;
        completion_ = completion;
        if (start_ == Start::never) return;
        queue_.post([this, completion] {
            if (start_ == Start::fail)
                completion(std::make_exception_ptr(std::runtime_error("capture refused")));
            else
                completion(nullptr);
        });
    }
    void stop() override {
        stopped = true;
        queue_.runSync([] {}); // nothing of ours runs after stop
    }

    // One frame, as the capture queue would deliver it.
    void emit(const PixelBufferRef& frame, double captureTime) {
        queue_.runSync([&] { deliverFrame(frame, captureTime); });
    }
    // The capture died while running.
    void die(const std::string& why) {
        queue_.runSync([&] { deliverStopped(std::make_exception_ptr(std::runtime_error(why))); });
    }
    // The display it shows changed size or place.
    void changeDisplay() {
        queue_.runSync([&] { deliverDisplayChanged(); });
    }
    // A start result that arrives late (after the session moved on).
    void completeLate(bool ok) {
        auto completion = completion_;
        queue_.runSync([&] {
            if (completion) completion(ok ? nullptr : std::make_exception_ptr(std::runtime_error("late failure")));
        });
    }

    Size size_;
    std::atomic<std::int64_t> fps_{0};
    std::atomic<bool> started{false}, stopped{false};

private:
    std::string kind_;
    Start start_;
    StartCompletion completion_;
    SerialQueue queue_;
};

// An encoder whose output the test releases: each encode takes a slot until released, so the
// pending count is the test's to set. Output data names the encoder and the picture.
class FakeEncoder final : public StreamEncoder {
public:
    struct Submission {
        PixelBufferRef frame;
        double time = 0;
        bool keyframe = false;
    };
    struct State {
        std::vector<Submission> submitted;
        std::vector<int> bitrates;
        int keyframeRequests = 0;
        bool invalidated = false;
    };

    FakeEncoder(std::string name, HelperVideoCodec codec, int width, int height, int bitrate, int fps, bool autoRelease,
                std::size_t outputBytes = 0)
        : name(std::move(name)), codec(codec), width(width), height(height), bitrate(bitrate), fps(fps),
          autoRelease_(autoRelease), outputBytes_(outputBytes), thread_("fake.encoder") {}
    ~FakeEncoder() override { thread_.stop(); }

    const std::string name;
    const HelperVideoCodec codec;
    const int width, height, bitrate, fps;

    void setOnFrame(std::function<void(Output)> handler) override {
        std::lock_guard hold(lock_);
        if (handler_) lastHandler_ = handler_;
        handler_ = std::move(handler);
    }
    void encode(PixelBufferRef frame, double time) override {
        bool keyframe;
        {
            std::lock_guard hold(lock_);
            if (invalid_) return;
            keyframe = forceKeyframe_;
            forceKeyframe_ = false;
            ++pending_;
            held_.push_back(Submission{frame, time, keyframe});
        }
        state.change([&](State& s) { s.submitted.push_back(Submission{frame, time, keyframe}); });
        if (autoRelease_) release(1);
    }
    void encodeNewest(PixelBufferRef frame, double time) override {
        {
            // The oldest held picture is the one in progress; the others wait and are replaced.
            std::lock_guard hold(lock_);
            if (held_.size() > 1) {
                const bool carried = std::any_of(held_.begin() + 1, held_.end(), [](const auto& h) { return h.keyframe; });
                pending_ -= int(held_.size() - 1);
                held_.resize(1);
                forceKeyframe_ = forceKeyframe_ || carried;
            }
        }
        encode(std::move(frame), time);
    }
    void requestKeyframe() override {
        {
            std::lock_guard hold(lock_);
            forceKeyframe_ = true;
        }
        state.change([](State& s) { ++s.keyframeRequests; });
    }
    void setBitrate(int b) override {
        state.change([&](State& s) { s.bitrates.push_back(b); });
    }
    int pending() const override {
        std::lock_guard hold(lock_);
        return pending_;
    }
    double lastEncodeDuration() const override { return 0.004; }
    double pictureTime() const override { return pictureTime_.load(); }
    // The codec's own time per picture the session is told.
    void setPictureTime(double seconds) { pictureTime_ = seconds; }
    void invalidate() override {
        {
            std::lock_guard hold(lock_);
            invalid_ = true;
        }
        state.change([](State& s) { s.invalidated = true; });
    }

    // Finishes the oldest `count` held pictures on the encoder's thread; after the session let go
    // of the encoder, with the handler it had before (as an output already in flight would).
    void release(int count) {
        for (int i = 0; i < count; ++i) {
            Submission next;
            std::function<void(Output)> handler;
            {
                std::lock_guard hold(lock_);
                if (held_.empty()) return;
                next = held_.front();
                held_.erase(held_.begin());
                --pending_;
                handler = handler_ ? handler_ : lastHandler_;
            }
            thread_.runSync([&] {
                if (!handler) return;
                Output output;
                output.isKeyframe = next.keyframe;
                const std::string tag = name;
                output.data.assign(tag.begin(), tag.end());
                if (output.data.size() < outputBytes_) output.data.resize(outputBytes_, 0x55);
                output.captureTime = next.time;
                handler(output);
            });
        }
    }
    Guarded<State> state;

private:
    mutable std::mutex lock_;
    std::function<void(Output)> handler_, lastHandler_;
    std::vector<Submission> held_;
    int pending_ = 0;
    std::atomic<double> pictureTime_{0.004};
    bool forceKeyframe_ = true;
    bool invalid_ = false;
    bool autoRelease_;
    std::size_t outputBytes_;
    SerialQueue thread_;
};

} // namespace veltrik::testing
