#pragma once

#include "core/video/PixelBuffer.hpp"

#include <cstdint>

struct SwsContext;

namespace veltrik {

// Converts packed 32-bit RGB pictures (B, G, R, X in memory: X11 screens, Cairo surfaces) into
// I420 (BT.709, limited range) buffers, scaling on the way. Not thread-safe; reuse one per stream.
class PixelConverter {
public:
    // threads: slices converted in parallel (1: on the calling thread only).
    PixelConverter(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, int threads = 1);
    ~PixelConverter();
    PixelConverter(const PixelConverter&) = delete;
    PixelConverter& operator=(const PixelConverter&) = delete;

    int sourceWidth() const { return sourceWidth_; }
    int sourceHeight() const { return sourceHeight_; }
    // Fills `target`, an i420 buffer of the target size; throws std::invalid_argument otherwise.
    void convert(const std::uint8_t* bgrx, int stride, PixelBuffer& target);

private:
    int sourceWidth_, sourceHeight_, targetWidth_, targetHeight_;
    SwsContext* context_ = nullptr;
};

} // namespace veltrik
