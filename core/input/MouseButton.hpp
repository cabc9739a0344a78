#pragma once

#include <cstdint>

namespace veltrik {

// The controller's pointer buttons.
enum class MouseButton : std::uint8_t { left, right };

inline constexpr MouseButton allMouseButtons[] = {MouseButton::left, MouseButton::right};

} // namespace veltrik
