/*
 * Walks the events once and compares each with the last one stored to decide whether a new run
 * starts.
 */
#include "core/input/KeyEventPacing.hpp"

namespace veltrik::KeyEventPacing {

std::vector<std::vector<KeyEvent>> groups(const std::vector<KeyEvent>& events) {
    std::vector<std::vector<KeyEvent>> result;
    for (const auto& event : events) {
        // An opened run gets its event at once, so the inner back() has an element to read.
        if (result.empty() || KeyEvent::isModifierKeysym(result.back().back().keysym) !=
                                  KeyEvent::isModifierKeysym(event.keysym))
            result.emplace_back();
        result.back().push_back(event);
    }
    return result;
}

} // namespace veltrik::KeyEventPacing
