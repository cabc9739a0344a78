#pragma once

#include "core/video/PixelBuffer.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

struct SwsContext;

namespace veltrik {

// Converts packed 32-bit RGB pictures (B, G, R, X in memory: X11 screens, Cairo surfaces) into
// I420 (BT.601, limited range, as the encoder signals), scaling on the way. Not thread-safe;
// reuse one per stream.
class PixelConverter {
public:
    // threads: bands converted in parallel (1: on the calling thread only).
    PixelConverter(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, int threads = 1);
    ~PixelConverter();
    PixelConverter(const PixelConverter&) = delete;
    PixelConverter& operator=(const PixelConverter&) = delete;

    int sourceWidth() const { return sourceWidth_; }
    int sourceHeight() const { return sourceHeight_; }
    // Fills `target`, an i420 buffer of the target size; throws std::invalid_argument otherwise.
    void convert(const std::uint8_t* bgrx, int stride, PixelBuffer& target);
    // Converts only the source rows [first, end) into `target`, which must hold the conversion of
    // the same picture as it was before those rows changed. The rows come out exactly as convert()
    // gives them; when scaling, the target rows those source rows reach are made again.
    void convertRows(const std::uint8_t* bgrx, int stride, PixelBuffer& target, int first, int end);
    // The target rows [first, end) a change of the source rows [first, end) reaches (the filter's
    // reach included); an empty range for no change.
    std::pair<int, int> targetRows(int first, int end) const;

private:
    class Workers;
    void checkTarget(const PixelBuffer& target) const;
    // Same-size conversion of the even-aligned rows [first, end).
    void convertBand(const std::uint8_t* bgrx, int stride, PixelBuffer& target, int first, int end);
    // Scaled conversion of the target rows [top, bottom).
    void scale(const std::uint8_t* bgrx, int stride, PixelBuffer& target, int top, int bottom);

    int sourceWidth_, sourceHeight_, targetWidth_, targetHeight_;
    SwsContext* scaler_ = nullptr; // only when the sizes differ
    std::unique_ptr<Workers> workers_;
};

} // namespace veltrik
