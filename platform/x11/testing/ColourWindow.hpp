#pragma once

#include "platform/x11/XcbConnection.hpp"

#include <cstdint>

namespace veltrik {

// Shows an unmanaged window of one colour (0xRRGGBB), drawn by the server from its background,
// and returns once the server has drawn it. For tests that need a change in one place.
void showColourWindow(XcbConnection& x, int left, int top, int width, int height, std::uint32_t rgb);

} // namespace veltrik
