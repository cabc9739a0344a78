/*
 * Turns focus reports into keyboard decisions: noteTap stores the latest tap, decide spends it on
 * a text focus, and openedByFocus lets a later non-text focus hide what was shown.
 */
#include "core/control/FocusKeyboardPolicy.hpp"

#include <cmath>

namespace veltrik {

void FocusKeyboardPolicy::noteTap(double time) {
    if (std::isfinite(time)) tapTime = time;
}

void FocusKeyboardPolicy::reset() {
    tapTime.reset();
    lastSerial.reset();
    lastWasText = false;
    openedByFocus = false;
}

FocusKeyboardPolicy::Decision FocusKeyboardPolicy::decide(std::uint32_t serial, bool isText, bool keyboardVisible,
                                                          double now) {
    // A repeated report must not spend a tap noted since.
    if (lastSerial == serial && isText == lastWasText) return Decision::none;
    Decision decision = Decision::none;
    if (isText) {
        // A tap too old or in the future stays for a later focus.
        if (tapTime && *tapTime <= now && now - *tapTime <= window) {
            // Spent even when disabled or already visible, so it cannot open the keyboard for a
            // later focus.
            tapTime.reset();
            if (enabled && !keyboardVisible) {
                decision = Decision::show;
                openedByFocus = true;
            }
        }
    } else if (openedByFocus && keyboardVisible && enabled) {
        openedByFocus = false;
        decision = Decision::hide;
    }
    lastSerial = serial;
    lastWasText = isText;
    return decision;
}

} // namespace veltrik
