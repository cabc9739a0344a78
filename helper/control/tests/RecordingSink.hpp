/*
 * Stamps each posted event with the clock's reading and keeps it in arrival order, to be read back
 * whole or in portions. Readers get copies made under the mutex that post() takes, so other
 * threads may go on posting meanwhile.
 */
#pragma once

#include "helper/control/InputEventSink.hpp"

#include <mutex>
#include <vector>

namespace veltrik::testing {

// Keeps every posted event, with the time the clock gave when it came.
class RecordingSink final : public InputEventSink {
public:
    struct Entry {
        double time;
        PostedEvent event;
    };
    explicit RecordingSink(std::function<double()> clock = [] { return 0.0; }) : clock_(std::move(clock)) {}

    void post(const PostedEvent& event) override {
        std::lock_guard hold(mutex_);
        // The clock runs with the mutex held, so it must not call back into this sink.
        entries_.push_back({clock_(), event});
    }
    std::vector<Entry> entries() const {
        std::lock_guard hold(mutex_);
        return entries_;
    }
    std::vector<PostedEvent> events() const {
        std::vector<PostedEvent> out;
        // entries() does the locking; taking the mutex here too would deadlock.
        for (const auto& e : entries()) out.push_back(e.event);
        return out;
    }
    // The events since the last call.
    std::vector<PostedEvent> take() {
        std::lock_guard hold(mutex_);
        std::vector<PostedEvent> out;
        for (auto i = taken_; i < entries_.size(); ++i) out.push_back(entries_[i].event);
        taken_ = entries_.size();
        return out;
    }

private:
    std::function<double()> clock_;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
    std::size_t taken_ = 0;
};

} // namespace veltrik::testing
