/*
 * Pairs each left press with its release and judges the gesture there, by the distance moved and
 * the run of clicks.
 */
#include "core/control/SelectionGestureWatcher.hpp"

#include <cmath>

namespace veltrik {

bool SelectionGestureWatcher::observe(const MouseEvent& event, double time) {
    if (const auto* d = std::get_if<MouseEvent::ButtonDown>(&event.value)) {
        if (d->button != MouseButton::left) return false;
        // Timed from the last release to this press; a longer pause starts again at 1.
        clicks = lastUp && time - *lastUp <= multiClickInterval ? clicks + 1 : 1;
        down = Down{d->x, d->y, time};
        return false;
    }
    const auto* u = std::get_if<MouseEvent::ButtonUp>(&event.value);
    if (!u || u->button != MouseButton::left) return false;
    bool selecting = false;
    if (down) selecting = std::hypot(u->x - down->x, u->y - down->y) > dragPixels || clicks > 1;
    down.reset();
    lastUp = time;
    return selecting;
}

} // namespace veltrik
