/*
 * Works out the limited-range YCbCr value a known RGB colour should have, reads the value a frame
 * holds at a pixel, and reports a test failure where a component differs by more than 2.
 */
#pragma once

#include "core/video/PixelBuffer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace veltrik::testing {

struct Yuv { int y, cb, cr; };

// BT.601 limited range from full-range 8-bit RGB.
inline Yuv bt601(int r, int g, int b) {
    const double R = r / 255.0, G = g / 255.0, B = b / 255.0;
    const double Y = 0.299 * R + 0.587 * G + 0.114 * B;
    // Blue (0, 0, 255) has B - Y = 0.886, and 0.886 / 1.772 = 0.5, so cb reaches its top, 128 +
    // 112 = 240.
    return {int(std::lround(16 + 219 * Y)), int(std::lround(128 + 224 * (B - Y) / 1.772)),
            int(std::lround(128 + 224 * (R - Y) / 1.402))};
}

// A colour given as components from 0 to 1, quantised as a drawing library does.
inline Yuv bt601(double r, double g, double b) {
    // Goes through 16 bits and keeps the high byte: 0.5 becomes 32768, then 128.
    auto q = [](double c) { return int(c * 65535 + 0.5) >> 8; };
    return bt601(q(r), q(g), q(b));
}

inline Yuv sample(const PixelBuffer& b, int x, int y) {
    // Each chroma sample serves a 2x2 block: pixel (5, 3) reads chroma (2, 1).
    return {b.plane(0)[y * b.stride(0) + x], b.plane(1)[(y / 2) * b.stride(1) + x / 2],
            b.plane(2)[(y / 2) * b.stride(2) + x / 2]};
}

inline void expectNear(const PixelBuffer& b, int x, int y, Yuv want, const std::string& where, bool lumaOnly = false) {
    const Yuv got = sample(b, x, y);
    EXPECT_NEAR(got.y, want.y, 2) << where << " at " << x << "," << y;
    if (lumaOnly) return;
    EXPECT_NEAR(got.cb, want.cb, 2) << where << " at " << x << "," << y;
    EXPECT_NEAR(got.cr, want.cr, 2) << where << " at " << x << "," << y;
}

} // namespace veltrik::testing
