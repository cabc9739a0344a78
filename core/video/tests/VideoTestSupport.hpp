/*
 * Gives the video tests repeatable I420 pictures, a quality measure and the plumbing around an
 * encoder. encodeMoving() draws pictures, passes them to the encoder and gathers the results
 * through an OutputSink, whose mutex guards the list shared with the encoder's thread.
 * videoFrame() then turns an output into what a decoder takes, and psnr() compares two pictures.
 * Sizes are expected to be even, since the chroma planes are handled as half the width and height.
 */
#pragma once

#include "core/model/HelperVideoFrame.hpp"
#include "core/video/HelperVideoEncoder.hpp"
#include "core/video/PixelBuffer.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace veltrik::testing {

inline std::uint8_t clampByte(int v) { return std::uint8_t(v < 0 ? 0 : v > 255 ? 255 : v); }

// A screen-like moving picture in I420: a soft gradient, a square sliding across, a band of fine
// stripes (text-like detail) and a coloured disc; every frame differs from the one before.
inline std::shared_ptr<PixelBuffer> movingPicture(int w, int h, int frame) {
    auto b = std::make_shared<PixelBuffer>(PixelFormat::i420, w, h);
    const int sq = std::max(8, h / 5);
    // For 1280x720 the square is 144 wide and jumps back to the left after 1136 pixels of travel.
    // The max keeps the modulus above zero when the picture is no wider than the square.
    const int sx = (frame * 7) % std::max(1, w - sq), sy = h / 3 + int(std::lround(h / 8.0 * std::sin(frame / 9.0)));
    // The disc drifts left 3 pixels a frame over half the width, so w must be at least 2.
    const int cx = w - w / 4 - (frame * 3) % (w / 2), cy = h - h / 4;
    const int r = std::max(4, h / 8);
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = b->plane(0) + std::size_t(y) * b->stride(0);
        for (int x = 0; x < w; ++x) {
            // Fine texture panning left by 2 pixels a frame, like scrolled content.
            const unsigned tx = unsigned(x + 2 * frame), ty = unsigned(y);
            // Unsigned arithmetic wraps on overflow, which keeps the hash well defined and
            // repeatable.
            const unsigned hash = (tx * 2654435761u) ^ (ty * 2246822519u) ^ ((tx >> 3) * 3266489917u);
            // The texture adds -24 to 23, so at 1280x720 the sum runs from 16 to at most 241.
            int v = 40 + (x * 120) / w + (y * 60) / h + int((hash >> 13) % 48) - 24;
            // The later tests win: the square covers the stripes, and the disc covers both.
            if (y > h / 10 && y < h / 10 + h / 12) v = ((x + frame) / 2) % 2 ? 220 : 30; // stripes
            if (x >= sx && x < sx + sq && y >= sy && y < sy + sq) v = 200;
            if ((x - cx) * (x - cx) + (y - cy) * (y - cy) < r * r) v = 90;
            row[x] = clampByte(v);
        }
    }
    for (int y = 0; y < h / 2; ++y) {
        std::uint8_t* u = b->plane(1) + std::size_t(y) * b->stride(1);
        std::uint8_t* v = b->plane(2) + std::size_t(y) * b->stride(2);
        for (int x = 0; x < w / 2; ++x) {
            // Shapes are tested in luma coordinates, so their colour lies over their brightness.
            const int px = 2 * x, py = 2 * y;
            const bool disc = (px - cx) * (px - cx) + (py - cy) * (py - cy) < r * r;
            const bool square = px >= sx && px < sx + sq && py >= sy && py < sy + sq;
            // x stops at w / 2, so the ramp adds at most 19 and u runs from 118 to 137 at a width
            // of 1280.
            u[x] = disc ? 200 : square ? 90 : clampByte(128 + (x * 40) / w - 10);
            v[x] = disc ? 60 : square ? 170 : clampByte(128 + (y * 40) / h - 10);
        }
    }
    return b;
}

// Random noise, which no encoder can compress: frame sizes then follow the bitrate.
inline std::shared_ptr<PixelBuffer> noisePicture(int w, int h, unsigned seed) {
    auto b = std::make_shared<PixelBuffer>(PixelFormat::i420, w, h);
    // The same seed gives the same picture.
    std::mt19937 rng(seed);
    for (int i = 0; i < 3; ++i)
        for (int y = 0; y < b->planeHeight(i); ++y) {
            std::uint8_t* row = b->plane(i) + std::size_t(y) * b->stride(i);
            // The remainder is 0 to 219, so samples lie between 16 and 235.
            for (int x = 0; x < (i ? w / 2 : w); ++x) row[x] = std::uint8_t(16 + rng() % 220);
        }
    return b;
}

inline std::shared_ptr<PixelBuffer> solidI420(int w, int h, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    auto b = std::make_shared<PixelBuffer>(PixelFormat::i420, w, h);
    const std::uint8_t values[3] = {y, u, v};
    // Whole strides are filled, including any padding after the visible samples.
    for (int i = 0; i < 3; ++i)
        for (int r = 0; r < b->planeHeight(i); ++r) std::memset(b->plane(i) + std::size_t(r) * b->stride(i), values[i], std::size_t(b->stride(i)));
    return b;
}

// PSNR in dB over all three planes of two I420 pictures of the same size.
inline double psnr(const PixelBuffer& a, const PixelBuffer& b) {
    double sum = 0;
    std::size_t count = 0;
    for (int i = 0; i < 3; ++i) {
        // Padding is left out of the comparison.
        const int pw = i ? a.width() / 2 : a.width();
        for (int y = 0; y < a.planeHeight(i); ++y) {
            const std::uint8_t* ra = a.plane(i) + std::size_t(y) * a.stride(i);
            const std::uint8_t* rb = b.plane(i) + std::size_t(y) * b.stride(i);
            for (int x = 0; x < pw; ++x) {
                const double d = double(ra[x]) - double(rb[x]);
                sum += d * d;
            }
            count += std::size_t(pw);
        }
    }
    // Errors are pooled over all samples, so luma, with four times the samples of either chroma
    // plane, has two thirds of the weight.
    const double mse = sum / double(count);
    return mse == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Collects an encoder's outputs from its thread.
class OutputSink {
public:
    HelperVideoEncoder::FrameHandler handler() {
        // The handler keeps a pointer to this sink, so the sink must outlive its use by the
        // encoder.
        return [this](HelperVideoEncoder::Output out) {
            std::lock_guard lock(mutex_);
            outputs_.push_back(std::move(out));
        };
    }
    std::vector<HelperVideoEncoder::Output> outputs() const {
        // Returns a copy made under the lock, so the caller can read it while more outputs arrive.
        std::lock_guard lock(mutex_);
        return outputs_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<HelperVideoEncoder::Output> outputs_;
};

inline HelperVideoFrame videoFrame(const HelperVideoEncoder::Output& out, HelperVideoCodec codec, int w, int h) {
    HelperVideoFrame f;
    f.isKeyframe = out.isKeyframe;
    f.codec = codec;
    f.captureTime = out.captureTime;
    f.width = std::uint32_t(w);
    f.height = std::uint32_t(h);
    f.parameterSets = out.parameterSets;
    f.data = out.data;
    return f;
}

// Encodes `count` moving pictures one at a time (waiting for each), `spacing` seconds apart.
inline std::vector<HelperVideoEncoder::Output> encodeMoving(HelperVideoEncoder& encoder, int count, double spacing,
                                                           int firstFrame = 0) {
    OutputSink sink;
    encoder.setOnFrame(sink.handler());
    for (int i = 0; i < count; ++i) {
        // Times follow the overall frame number, so a later call with a matching firstFrame
        // continues the clock.
        encoder.encode(movingPicture(encoder.width, encoder.height, firstFrame + i), 100.0 + (firstFrame + i) * spacing);
        encoder.flush();
    }
    // The sink is local to this function, so the handler must be detached before it goes away.
    encoder.setOnFrame(nullptr);
    return sink.outputs();
}

} // namespace veltrik::testing
