#pragma once

#include <cstdint>
#include <optional>

namespace veltrik {

// When the controller shows or hides its on-screen keyboard as the Mac's text focus comes and
// goes: it opens only for a text focus that follows a tap within the window, and closes on its
// own only if this policy opened it.
struct FocusKeyboardPolicy {
    enum class Decision : std::uint8_t { none, show, hide };

    bool enabled = false;
    double window = 0; // seconds after a tap in which a text focus counts as caused by it
    std::optional<double> tapTime;
    std::optional<std::uint32_t> lastSerial;
    bool lastWasText = false;
    bool openedByFocus = false;

    FocusKeyboardPolicy(bool enabled, double window) : enabled(enabled), window(window) {}

    // A time that is not finite is no tap.
    void noteTap(double time);
    void clearTap() { tapTime.reset(); }
    void noteKeyboardClosed() { openedByFocus = false; }
    void reset();

    Decision decide(std::uint32_t serial, bool isText, bool keyboardVisible, double now);

    bool operator==(const FocusKeyboardPolicy&) const = default;
};

} // namespace veltrik
