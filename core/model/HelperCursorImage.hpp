#pragma once

#include "core/base/Bytes.hpp"

#include <cstdint>

namespace veltrik {

// The current cursor shape as premultiplied RGBA, width × height × 4 bytes.
struct HelperCursorImage {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t hotX = 0;
    std::uint16_t hotY = 0;
    float scale = 1;
    Bytes rgba;

    bool operator==(const HelperCursorImage&) const = default;
};

} // namespace veltrik
