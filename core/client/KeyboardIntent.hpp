#pragma once

#include <cstdint>
#include <optional>

namespace veltrik {

// Whether the controller's on-screen keyboard is wanted, and whether a click just made caused the
// text focus that should bring it up by itself.
struct KeyboardIntent {
    bool isRequested = false;
    std::int64_t requestID = 0; // grows on every new request, so a view reacts to each one
    bool isOnScreen = false;
    bool autoShowOnTextCursor = false;
    double autoShowWindow = 0; // seconds after a click in which a focus change counts as its result
    std::optional<double> pendingClickTime;

    KeyboardIntent() = default;
    KeyboardIntent(bool autoShowOnTextCursor, double autoShowWindow)
        : autoShowOnTextCursor(autoShowOnTextCursor), autoShowWindow(autoShowWindow) {}

    void toggle();
    void request();
    void dismiss();
    void keyboardShown() { isOnScreen = true; }
    void keyboardHidden(bool keepRequest);
    // A time that is not a finite number changes nothing.
    void noteClick(double time);
    // True when this focus change newly requests the keyboard. A time that is not a finite
    // number gives false and changes nothing.
    bool focusChanged(bool isTextInput, double now);
    bool hasPendingClick() const { return pendingClickTime.has_value(); }

    bool operator==(const KeyboardIntent&) const = default;
};

} // namespace veltrik
