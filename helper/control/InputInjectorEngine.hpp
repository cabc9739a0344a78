#pragma once

#include "core/model/ClickCounter.hpp"
#include "core/model/HelperDisplayMapping.hpp"
#include "core/model/HelperInputEvent.hpp"
#include "core/model/ScrollPhaseTracker.hpp"
#include "helper/control/InputEventSink.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace veltrik {

// The injector's state machine: held buttons and modifier keys, the click counter, scroll
// remainders and phases, text chunks. Turns controller input into posted events. Not thread-safe:
// everything, the timer's ticks included, runs on the injector's queue.
class InputInjectorEngine {
public:
    using Clock = std::function<double()>;
    // Runs `tick` every `interval` seconds, the first time one interval from now, on the
    // injector's queue; calling the result cancels it.
    using RepeatingTimer = std::function<std::function<void()>(double interval, std::function<void()> tick)>;

    static constexpr double clickInterval = 0.5;
    static constexpr double clickSlop = 6.0;
    static constexpr double scrollIdleGap = 0.1;
    static constexpr double scrollTimerPeriod = 0.05;
    static constexpr std::size_t maxChunkUnits = 16;

    InputInjectorEngine(std::shared_ptr<InputEventSink> sink, Clock clock, RepeatingTimer timer);
    ~InputInjectorEngine();
    InputInjectorEngine(const InputInjectorEngine&) = delete;
    InputInjectorEngine& operator=(const InputInjectorEngine&) = delete;

    // Video pixels to display points for every position.
    HelperDisplayMapping mapping{{1, 1}, {0, 0}, {1, 1}};

    void apply(const HelperInputEvent& event);
    // Lets go of every held button and modifier key and ends a running scroll gesture.
    void releaseHeld();
    // Closes the scroll gesture once it has been idle longer than the gap (at once when forced).
    void endScrollPhase(bool force);

    // What is held, for the session's end and for tests.
    const std::set<HelperMouseButton>& buttons() const { return buttons_; }
    const std::set<std::uint16_t>& modifierKeys() const { return modifierKeys_; }
    std::uint64_t flags() const { return flags_; }
    bool scrollTimerArmed() const { return static_cast<bool>(cancelScrollTimer_); }
    Point remainder() const { return remainder_; }

private:
    void postButton(HelperMouseButton button, bool isDown);
    void scroll(const HelperInputEvent::Scroll& event);
    void key(const HelperInputEvent::Key& event);
    void typeText(const std::string& text);
    void armScrollTimer();
    void postModifier(std::uint16_t code, bool isDown);

    std::shared_ptr<InputEventSink> sink_;
    Clock clock_;
    RepeatingTimer timer_;
    ClickCounter clicks_{clickInterval, clickSlop};
    std::int64_t clickState_ = 1;
    ScrollPhaseTracker scroll_{scrollIdleGap};
    Point remainder_;
    Point scrollPoint_;
    std::function<void()> cancelScrollTimer_;
    Point point_;
    std::set<HelperMouseButton> buttons_;
    std::uint64_t flags_ = 0;
    std::set<std::uint16_t> modifierKeys_;
    // The timer's ticks hold this weakly, so a tick after the engine is gone does nothing.
    std::shared_ptr<char> alive_ = std::make_shared<char>();
};

} // namespace veltrik
