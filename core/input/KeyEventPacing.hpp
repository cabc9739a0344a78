#pragma once

#include "core/input/KeyEvent.hpp"

#include <vector>

namespace veltrik::KeyEventPacing {

// Splits a stroke into runs of modifier keys and runs of other keys, in order, so that it can be
// sent in steps with the modifiers apart from the keys they modify.
std::vector<std::vector<KeyEvent>> groups(const std::vector<KeyEvent>& events);

} // namespace veltrik::KeyEventPacing
