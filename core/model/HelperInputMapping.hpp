#pragma once

#include "core/input/MouseEvent.hpp"
#include "core/model/HelperInputEvent.hpp"

namespace veltrik::HelperInputMapping {

inline constexpr double defaultScrollFactor = 4.0;

// The helper event for a controller pointer event. Positions pass through (both sides use video
// pixels); scroll steps are multiplied by the factor. The middle button is never produced.
HelperInputEvent map(const MouseEvent& event, double scrollFactor = defaultScrollFactor);

} // namespace veltrik::HelperInputMapping
