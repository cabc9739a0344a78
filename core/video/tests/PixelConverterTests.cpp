/*
 * Checks the conversion of four-byte B, G, R, X pixels to I420 against BT.601 limited-range values
 * computed here in floating point. Flat two-colour pictures test scaling, orientation and row
 * padding, and detailed pictures test every sample at the original size. A further test compares a
 * partial update of some rows with a full conversion, byte for byte. The tests run with one and
 * with several threads, since the result must not depend on how the work is divided.
 */
#include "core/video/PixelConverter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdint>
#include <vector>

using namespace veltrik;

namespace {

// Plain ints, so that the differences taken below can go negative without wrapping.
struct Yuv { int y, cb, cr; };

// BT.601, limited range, from 8-bit full-range RGB.
Yuv bt601(int r, int g, int b) {
    // The divisors 1.772 and 1.402 are 2 × (1 - 0.114) and 2 × (1 - 0.299), which bring both
    // colour differences into -0.5 to 0.5. Pure red gives Y = 16 + 219 × 0.299 = 81, Cb = 90 and
    // Cr = 128 + 112 = 240.
    const double R = r / 255.0, G = g / 255.0, B = b / 255.0;
    const double Y = 0.299 * R + 0.587 * G + 0.114 * B;
    return {int(std::lround(16 + 219 * Y)), int(std::lround(128 + 224 * (B - Y) / 1.772)),
            int(std::lround(128 + 224 * (R - Y) / 1.402))};
}

// Chroma has half the resolution both ways, so pixel (5, 3) reads chroma sample (2, 1). Each plane
// has its own stride.
Yuv sample(const PixelBuffer& b, int x, int y) {
    return {b.plane(0)[y * b.stride(0) + x], b.plane(1)[(y / 2) * b.stride(1) + x / 2],
            b.plane(2)[(y / 2) * b.stride(2) + x / 2]};
}

void expectNear(Yuv got, Yuv want, const std::string& where) {
    EXPECT_NEAR(got.y, want.y, 2) << where;
    EXPECT_NEAR(got.cb, want.cb, 2) << where;
    EXPECT_NEAR(got.cr, want.cr, 2) << where;
}

} // namespace

// The top half of the source has one colour and the bottom half another, so a flipped, shifted or
// mis-scaled conversion shows as well as wrong coefficients.
TEST(PixelConverter, GivesBt601LimitedRangeAtEverySizeAndThreadCount) {
    struct Colour { int r, g, b; };
    const Colour colours[][2] = {
        {{255, 0, 0}, {0, 0, 255}},
        {{0, 255, 0}, {255, 255, 255}},
        {{0, 0, 0}, {26, 31, 51}},
        {{242, 89, 64}, {77, 217, 128}},
    };
    struct Size2 { int sw, sh, tw, th, threads; };
    const Size2 sizes[] = {
        {64, 48, 64, 48, 1}, {1920, 1080, 1920, 1080, 4}, {1920, 1080, 1280, 720, 1},
        {2560, 1600, 1280, 800, 4}, {100, 60, 2, 2, 1},
    };
    for (const auto& s : sizes) {
        // The converter and the target are reused for all colour pairs of a size, so anything left
        // over from the previous picture would show up in the next one.
        PixelConverter converter(s.sw, s.sh, s.tw, s.th, s.threads);
        PixelBuffer target(PixelFormat::i420, s.tw, s.th);
        // For a width of 64 a row takes 288 bytes instead of 256; code that assumed width × 4
        // would drift further off with each row.
        const int stride = s.sw * 4 + 32; // padded rows, as some sources have
        std::vector<std::uint8_t> source(std::size_t(stride) * s.sh);
        for (const auto& pair : colours) {
            for (int y = 0; y < s.sh; ++y)
                for (int x = 0; x < s.sw; ++x) {
                    const Colour& c = pair[y < s.sh / 2 ? 0 : 1];
                    std::uint8_t* p = &source[std::size_t(y) * stride + std::size_t(x) * 4];
                    p[0] = std::uint8_t(c.b), p[1] = std::uint8_t(c.g), p[2] = std::uint8_t(c.r), p[3] = 0;
                }
            converter.convert(source.data(), stride, target);
            const std::string where = std::to_string(s.sw) + "x" + std::to_string(s.sh) + "->" +
                                      std::to_string(s.tw) + "x" + std::to_string(s.th);
            const Yuv top = bt601(pair[0].r, pair[0].g, pair[0].b), bottom = bt601(pair[1].r, pair[1].g, pair[1].b);
            // A 2×2 target has a single chroma sample for both colours, so neither expected value
            // would hold. That size only has to convert without failing.
            if (s.th >= 4) {
                // The samples lie a quarter of the height from the top and bottom, or in the
                // corners, away from the middle where scaling may blend the two colours. At 720
                // rows that means rows 180 and 540, with the colour change at 360.
                expectNear(sample(target, s.tw / 2, s.th / 4), top, where + " top");
                expectNear(sample(target, 0, 0), top, where + " top left");
                expectNear(sample(target, s.tw - 1, s.th - 1), bottom, where + " bottom right");
                expectNear(sample(target, s.tw / 2, s.th * 3 / 4), bottom, where + " bottom");
            }
        }
    }
}

TEST(PixelConverter, RefusesATargetOfAnotherShape) {
    PixelConverter converter(64, 48, 32, 24);
    std::vector<std::uint8_t> source(64 * 48 * 4);
    // Each target has one thing wrong: the first has the source's size instead of 32×24, the
    // second has the right size but two planes instead of three.
    PixelBuffer wrongSize(PixelFormat::i420, 64, 48), wrongFormat(PixelFormat::nv12, 32, 24);
    EXPECT_THROW(converter.convert(source.data(), 64 * 4, wrongSize), std::invalid_argument);
    EXPECT_THROW(converter.convert(source.data(), 64 * 4, wrongFormat), std::invalid_argument);
    EXPECT_THROW(PixelConverter(0, 48, 32, 24), std::invalid_argument);
}

namespace {

// Compares the visible samples only, because the padding at the end of a row is not part of the
// picture. Both buffers must be I420 of the same size. On a difference, where names the first one
// found; otherwise it is left as it was.
bool samePlanes(const PixelBuffer& a, const PixelBuffer& b, std::string& where) {
    for (int i = 0; i < 3; ++i)
        for (int y = 0; y < a.planeHeight(i); ++y)
            for (int x = 0; x < (i ? a.width() / 2 : a.width()); ++x)
                if (a.plane(i)[y * a.stride(i) + x] != b.plane(i)[y * b.stride(i) + x]) {
                    where = "plane " + std::to_string(i) + " at " + std::to_string(x) + "," + std::to_string(y);
                    return false;
                }
    return true;
}

} // namespace

// A picture brought up to date row band by row band is byte for byte the conversion of the whole
// new picture: at the edges, odd rows, bands too large for the row path and scaled pictures.
TEST(PixelConverter, ConvertingOnlyTheChangedRowsGivesTheWholeConversion) {
    struct Case { int sw, sh, tw, th, first, end; };
    // The rows run from first up to but not including end. Band 101 to 130 starts on an odd row:
    // its first chroma row also covers row 100, which did not change but must still be read. At
    // 3840×2160 to 2560×1440, one target row spans 1.5 source rows, so band edges fall inside
    // target rows.
    const Case cases[] = {
        {640, 480, 640, 480, 0, 3},     {640, 480, 640, 480, 101, 130}, {640, 480, 640, 480, 470, 480},
        {640, 480, 640, 480, 200, 201}, {640, 480, 640, 480, 10, 400},  {640, 480, 320, 240, 50, 60},
        {1920, 1080, 1920, 1080, 517, 540},
        // Screens wider than the stream: only the target rows the change reaches are scaled again.
        {3840, 2160, 2560, 1440, 1000, 1017}, {3840, 2160, 2560, 1440, 0, 5}, {3840, 2160, 2560, 1440, 2150, 2160},
        {3840, 2160, 2560, 1440, 333, 334},   {2880, 1800, 2560, 1600, 901, 930}, {3024, 1964, 2560, 1662, 77, 91},
        {3840, 2160, 1920, 1080, 1201, 1202}, {320, 240, 640, 480, 100, 103},    {640, 480, 320, 240, 0, 480},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.sw) + "x" + std::to_string(c.sh) + " rows " + std::to_string(c.first) +
                                 "-" + std::to_string(c.end);
        const int stride = c.sw * 4;
        std::vector<std::uint8_t> source(std::size_t(stride) * c.sh);
        // With i * 7 alone, the rows of a 640-pixel picture would all be equal, since 2560 × 7 is
        // a multiple of 256, and a row taken from the wrong place would go unnoticed. The other
        // two terms make the rows differ.
        for (std::size_t i = 0; i < source.size(); ++i) source[i] = std::uint8_t(i * 7 + i / 4096 + ((i * i) >> 13));
        for (const int threads : {1, 2}) {
            PixelConverter converter(c.sw, c.sh, c.tw, c.th, threads);
            PixelBuffer updated(PixelFormat::i420, c.tw, c.th), whole(PixelFormat::i420, c.tw, c.th);
            // The partial update needs a complete picture of the old source to start from.
            converter.convert(source.data(), stride, updated);
            // The flip is its own inverse, so the second thread count starts from the changed
            // picture and turns it back into the first one. Each round converts the current source
            // before flipping, so both directions are valid tests.
            for (int y = c.first; y < c.end; ++y)
                for (int x = 0; x < stride; ++x) source[std::size_t(y) * stride + x] ^= std::uint8_t(0x5a + x);
            converter.convertRows(source.data(), stride, updated, c.first, c.end);
            converter.convert(source.data(), stride, whole);
            std::string where;
            EXPECT_TRUE(samePlanes(updated, whole, where))
                << what << ", " << threads << " threads: differs in " << where;
        }
    }
}

namespace {

using Picture = std::vector<std::uint8_t>; // B, G, R, X rows of width × 4 bytes

// Y from each pixel, Cb and Cr from the mean of each 2×2 block, BT.601 limited range, rounded.
Yuv reference601(const Picture& p, int width, int x, int y) {
    // The last argument is the byte offset within the pixel: 2 for red, 1 for green, 0 for blue.
    auto rgb = [&](int px, int py, int c) { return p[(std::size_t(py) * width + px) * 4 + std::size_t(c)] / 255.0; };
    auto luma = [](double r, double g, double b) { return 0.299 * r + 0.587 * g + 0.114 * b; };
    const double Y = luma(rgb(x, y, 2), rgb(x, y, 1), rgb(x, y, 0));
    double r = 0, g = 0, b = 0;
    for (int dy = 0; dy < 2; ++dy)
        for (int dx = 0; dx < 2; ++dx) {
            // Clearing the lowest bit finds the block's top left pixel: (5, 3) belongs to the
            // block from (4, 2) to (5, 3). The width and height must be even, or the block would
            // reach outside the picture.
            const int px = (x & ~1) + dx, py = (y & ~1) + dy;
            r += rgb(px, py, 2) / 4, g += rgb(px, py, 1) / 4, b += rgb(px, py, 0) / 4;
        }
    // Chroma needs the luma of the averaged colour; Y above belongs to the single pixel and would
    // give the four pixels of a block different chroma.
    const double mean = luma(r, g, b);
    return {int(std::lround(16 + 219 * Y)), int(std::lround(128 + 224 * (b - mean) / 1.772)),
            int(std::lround(128 + 224 * (r - mean) / 1.402))};
}

} // namespace

// What the encoder signals (BT.601, limited range) is what the conversion gives, within one step
// of each sample, on pictures like a desktop's: flat colours, gradients, text and the extremes.
TEST(PixelConverter, MatchesTheSignalledMatrixWithinOneStep) {
    // At 256 pixels wide, the grey ramp holds every 8-bit level exactly once per row, and the
    // eight 32-pixel colour bands fill the row.
    constexpr int w = 256, h = 96;
    using Painter = std::function<void(int x, int y, std::uint8_t& r, std::uint8_t& g, std::uint8_t& b)>;
    struct Case { const char* name; Painter paint; };
    auto u8 = [](int v) { return std::uint8_t(std::clamp(v, 0, 255)); };
    const Case cases[] = {
        {"black", [](int, int, auto& r, auto& g, auto& b) { r = g = b = 0; }},
        {"white", [](int, int, auto& r, auto& g, auto& b) { r = g = b = 255; }},
        {"flat colours in bands", [](int x, int, auto& r, auto& g, auto& b) {
             static const std::uint8_t c[][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0},
                                                 {0, 255, 255}, {255, 0, 255}, {26, 31, 51}, {242, 89, 64}};
             const auto& k = c[(x / 32) % 8];
             r = k[0], g = k[1], b = k[2];
         }},
        {"grey ramp", [](int x, int, auto& r, auto& g, auto& b) { r = g = b = std::uint8_t(x); }},
        {"colour gradients", [&](int x, int y, auto& r, auto& g, auto& b) {
             r = u8(x), g = u8(255 - x), b = u8(y * 255 / (h - 1));
         }},
        {"black text on white", [](int x, int y, auto& r, auto& g, auto& b) {
             // Strokes one and two pixels wide at odd places, like glyphs of a small font.
             const bool ink = (x % 7 == 3) || (y % 11 == 5 && x % 13 < 9) || ((x + y) % 17 == 0);
             r = g = b = ink ? 0 : 255;
         }},
        {"coloured text on dark", [](int x, int y, auto& r, auto& g, auto& b) {
             const bool ink = (x % 5 == 1) || (y % 9 == 4 && x % 6 < 4);
             r = ink ? 80 : 30, g = ink ? 250 : 30, b = ink ? 120 : 40;
         }},
        {"extremes alternating per pixel", [](int x, int y, auto& r, auto& g, auto& b) {
             // Every 2×2 block has red in two of its pixels and blue in the other two, so both
             // average to one half. Taking chroma from one pixel instead of the mean would be far
             // off here.
             const bool on = (x + y) % 2 == 0;
             r = on ? 255 : 0, g = (x % 3 == 0) ? 255 : 0, b = on ? 0 : 255;
         }},
    };
    for (const int threads : {1, 3}) {
        PixelConverter converter(w, h, w, h, threads);
        for (const auto& c : cases) {
            Picture p(std::size_t(w) * h * 4);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    std::uint8_t* px = &p[(std::size_t(y) * w + x) * 4];
                    // The painter takes red, green, blue, while the bytes lie in the order blue,
                    // green, red.
                    c.paint(x, y, px[2], px[1], px[0]);
                    px[3] = 0xa5; // never read
                }
            PixelBuffer target(PixelFormat::i420, w, h);
            converter.convert(p.data(), w * 4, target);
            int worst = 0;
            std::string where;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const Yuv got = sample(target, x, y), want = reference601(p, w, x, y);
                    const int d = std::max({std::abs(got.y - want.y), std::abs(got.cb - want.cb), std::abs(got.cr - want.cr)});
                    // Only a larger error replaces the stored one, so the message names the first
                    // pixel with the worst error. Checking once per picture keeps a broken
                    // conversion from printing up to 24,576 failures.
                    if (d > worst)
                        worst = d, where = std::to_string(x) + "," + std::to_string(y) + ": got " + std::to_string(got.y) + " " +
                                           std::to_string(got.cb) + " " + std::to_string(got.cr) + ", want " +
                                           std::to_string(want.y) + " " + std::to_string(want.cb) + " " + std::to_string(want.cr);
                }
            EXPECT_LE(worst, 1) << c.name << " (" << threads << " threads) differs by " << worst << " at " << where;
        }
    }
}
