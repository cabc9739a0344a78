/*
 * Tracks whether the keyboard is wanted, by explicit request or by a text focus that follows a
 * noted click soon enough.
 */
#include "core/client/KeyboardIntent.hpp"

#include <cmath>

namespace veltrik {

void KeyboardIntent::toggle() {
    // Only switching on counts as a new request; switching off leaves the number alone.
    if (!isRequested) ++requestID;
    isRequested = !isRequested;
    pendingClickTime.reset();
}

void KeyboardIntent::request() {
    isRequested = true;
    ++requestID;
    pendingClickTime.reset();
}

void KeyboardIntent::dismiss() {
    isRequested = false;
    pendingClickTime.reset();
}

void KeyboardIntent::keyboardHidden(bool keepRequest) {
    isOnScreen = false;
    if (keepRequest) return;
    isRequested = false;
    pendingClickTime.reset();
}

void KeyboardIntent::noteClick(double time) {
    if (std::isfinite(time)) pendingClickTime = time;
}

bool KeyboardIntent::focusChanged(bool isTextInput, double now) {
    if (!pendingClickTime || !std::isfinite(now)) return false;
    const double click = *pendingClickTime;
    // Both ends count: with a window of 0.5, a click at 10 matches from 10 to 10.5. An earlier
    // time also drops the click.
    if (!(click <= now && now - click <= autoShowWindow)) {
        pendingClickTime.reset();
        return false;
    }
    // The click stays pending here, so a text focus later in the window can still use it.
    if (!isTextInput) return false;
    pendingClickTime.reset();
    if (!autoShowOnTextCursor || isRequested) return false;
    isRequested = true;
    ++requestID;
    return true;
}

} // namespace veltrik
