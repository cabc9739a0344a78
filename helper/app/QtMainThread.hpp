#pragma once

#include "helper/app/MainThread.hpp"

#include <atomic>
#include <memory>

class QObject;

namespace veltrik {

// The Qt event loop as the main thread: work posted from any thread runs on the thread of
// `context` (the application object); timers are QTimers made there.
class QtMainThread final : public MainThread {
public:
    explicit QtMainThread(QObject* context);

    // False once stop() was called: the work is dropped.
    bool post(std::function<void()> work) override;
    bool isCurrent() const override;
    // Main thread only.
    std::shared_ptr<MainTimer> after(double seconds, std::function<void()> work) override;
    std::shared_ptr<MainTimer> every(double seconds, std::function<void()> work) override;
    std::chrono::system_clock::time_point now() const override;

    // Runs the work posted so far, and nothing else of the event loop's (no toolkit events).
    // Main thread only.
    void runPosted();

    // Before the context goes away; later posts are dropped.
    void stop();

private:
    std::shared_ptr<MainTimer> timer(double seconds, bool repeating, std::function<void()> work);

    QObject* const context_;
    // A child of the context on its thread, where posted work runs.
    QObject* const receiver_;
    std::atomic<bool> stopped_{false};
};

} // namespace veltrik
