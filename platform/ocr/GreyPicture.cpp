#include "platform/ocr/GreyPicture.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace veltrik {

namespace {

// Neighbours whose grey differs by at most this belong to the same flat area.
constexpr int flatTolerance = 10;
// Flat areas: a run along the row at least this long and flat over three rows, or at least
// `flatPatch` long and flat over five rows.
constexpr int flatRun = 8;
constexpr int flatPatch = 4;
// Lines along a row or a column at least this long are rules, borders or frames, never text: they
// are background too (text touching a window border would read as "|" or "l").
constexpr int ruleLength = 48;
// Seeking the nearest flat area, a step along the row costs this many steps along the column.
constexpr int rowStepCost = 2;
// A difference of this much from the background, or more, is full black ink.
constexpr int fullInk = 128;
// What a pixel of the background is: a flat area whose grey the pixels around it are measured
// against, or only a flat block (as small as a cursor), white itself but no measure for the ink
// beside it: a descender touching a block cursor of its own colour would vanish.
constexpr std::uint8_t seed = 1, block = 2;

// Whether each pixel is flat with the `reach` pixels above and below it.
std::vector<std::uint8_t> flatOverRows(const GreyPicture& g, int reach) {
    std::vector<std::uint8_t> flat(g.pixels.size(), reach == 0);
    for (int y = reach; y + reach < g.height; ++y)
        for (int x = 0; x < g.width; ++x) {
            const int v = g.at(x, y);
            bool same = true;
            for (int d = 1; d <= reach && same; ++d)
                same = std::abs(g.at(x, y - d) - v) <= flatTolerance && std::abs(g.at(x, y + d) - v) <= flatTolerance;
            flat[std::size_t(y) * std::size_t(g.width) + std::size_t(x)] = same;
        }
    return flat;
}

// Marks the runs along each row of pixels flat with the `reach` rows above and below them, flat
// among themselves and at least `length` long, with those rows: the whole flat area, its edges too.
void markRuns(const GreyPicture& g, int reach, int length, std::vector<std::uint8_t>& background,
              std::uint8_t mark = seed) {
    const auto flat = flatOverRows(g, reach);
    for (int y = 0; y < g.height; ++y) {
        const std::size_t row = std::size_t(y) * std::size_t(g.width);
        int x = 0;
        while (x < g.width) {
            if (!flat[row + std::size_t(x)]) {
                ++x;
                continue;
            }
            const int start = x, v = g.at(x, y);
            while (x < g.width && flat[row + std::size_t(x)] && std::abs(g.at(x, y) - v) <= flatTolerance) ++x;
            if (x - start < length) continue;
            for (int r = std::max(0, y - reach); r <= std::min(g.height - 1, y + reach); ++r)
                for (int k = start; k < x; ++k) {
                    auto& b = background[std::size_t(r) * std::size_t(g.width) + std::size_t(k)];
                    if (b != seed) b = mark;
                }
        }
    }
}

// Marks the flat runs down each column at least `length` long.
void markColumns(const GreyPicture& g, int length, std::vector<std::uint8_t>& background) {
    for (int x = 0; x < g.width; ++x) {
        int y = 0;
        while (y < g.height) {
            const int start = y, v = g.at(x, y);
            while (y < g.height && std::abs(g.at(x, y) - v) <= flatTolerance) ++y;
            if (y - start >= length)
                for (int k = start; k < y; ++k) background[std::size_t(k) * std::size_t(g.width) + std::size_t(x)] = seed;
        }
    }
}

constexpr int far = std::numeric_limits<int>::max() / 2;

// Carries each seed's value (distance 0) to the pixels nearest it, by sweeps from neighbour to
// neighbour; a step along the row costs `rowStepCost` steps along the column.
template <typename T>
void carryNearest(int w, int h, std::vector<int>& distance, std::vector<T>& value) {
    const auto relax = [&](int x, int y, int nx, int ny, int cost) {
        if (nx < 0 || nx >= w || ny < 0 || ny >= h) return;
        const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
        const std::size_t n = std::size_t(ny) * std::size_t(w) + std::size_t(nx);
        if (distance[n] + cost < distance[i]) {
            distance[i] = distance[n] + cost;
            value[i] = value[n];
        }
    };
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            relax(x, y, x, y - 1, 1);
            relax(x, y, x - 1, y, rowStepCost);
            relax(x, y, x - 1, y - 1, rowStepCost + 1);
            relax(x, y, x + 1, y - 1, rowStepCost + 1);
        }
    for (int y = h - 1; y >= 0; --y)
        for (int x = w - 1; x >= 0; --x) {
            relax(x, y, x, y + 1, 1);
            relax(x, y, x + 1, y, rowStepCost);
            relax(x, y, x + 1, y + 1, rowStepCost + 1);
            relax(x, y, x - 1, y + 1, rowStepCost + 1);
        }
    // A second round in both directions lets the nearest background turn corners (up, then
    // along the row, then down).
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            relax(x, y, x, y - 1, 1);
            relax(x, y, x - 1, y, rowStepCost);
        }
    for (int y = h - 1; y >= 0; --y)
        for (int x = w - 1; x >= 0; --x) {
            relax(x, y, x, y + 1, 1);
            relax(x, y, x + 1, y, rowStepCost);
        }
}

// A picture's colour at half its resolution, one sample per 2x2 block of pixels as 4:2:0 video
// carries colour: the mean grey and the two colour differences (blue less grey, red less grey;
// 128 for none), and how the three give back red, green and blue differences:
// red = lumaScale·grey + crToRed·cr, green = lumaScale·grey − cbToGreen·cb − crToGreen·cr,
// blue = lumaScale·grey + cbToBlue·cb.
struct ColourBlocks {
    int width = 0, height = 0;
    std::vector<std::uint8_t> grey, cb, cr;
    // Whether the block's pixels are alike in grey: only then is its colour each pixel's own (a
    // block across an edge holds the colours of both sides).
    std::vector<std::uint8_t> even;
    double lumaScale = 1, crToRed = 0, cbToGreen = 0, crToGreen = 0, cbToBlue = 0;

    std::size_t at(int x, int y) const { return std::size_t(y) * std::size_t(width) + std::size_t(x); }
};

ColourBlocks colourBlocks(const PixelBuffer& picture, const GreyPicture& grey) {
    ColourBlocks c;
    const int w = grey.width, h = grey.height;
    c.width = (w + 1) / 2;
    c.height = (h + 1) / 2;
    const std::size_t n = std::size_t(c.width) * std::size_t(c.height);
    c.grey.resize(n);
    c.cb.resize(n);
    c.cr.resize(n);
    c.even.resize(n);
    const bool video = picture.format() != PixelFormat::bgra;
    if (video) {
        // BT.601, limited range, as the capture converts.
        c.lumaScale = 255.0 / 219;
        c.crToRed = 1.596;
        c.cbToGreen = 0.392;
        c.crToGreen = 0.813;
        c.cbToBlue = 2.017;
    } else {
        // The differences that go with the grey of GreyPicture::of (BT.709 weights, full range).
        c.crToRed = 1.5748;
        c.cbToGreen = 0.1873;
        c.crToGreen = 0.4681;
        c.cbToBlue = 1.8556;
    }
    const bool interleaved = picture.format() == PixelFormat::nv12;
    for (int by = 0; by < c.height; ++by)
        for (int bx = 0; bx < c.width; ++bx) {
            int sum = 0, count = 0, r = 0, b = 0, least = 255, most = 0;
            for (int y = 2 * by; y < std::min(h, 2 * by + 2); ++y)
                for (int x = 2 * bx; x < std::min(w, 2 * bx + 2); ++x) {
                    const int v = grey.at(x, y);
                    sum += v;
                    ++count;
                    least = std::min(least, v);
                    most = std::max(most, v);
                    if (video) continue;
                    const std::uint8_t* p = picture.plane(0) + std::size_t(y) * std::size_t(picture.stride(0)) + 4 * std::size_t(x);
                    b += p[0];
                    r += p[2];
                }
            const std::size_t i = c.at(bx, by);
            c.grey[i] = std::uint8_t((sum + count / 2) / count);
            c.even[i] = most - least <= flatTolerance;
            if (video) {
                const std::uint8_t* u = picture.plane(1) + std::size_t(by) * std::size_t(picture.stride(1));
                c.cb[i] = interleaved ? u[2 * bx] : u[bx];
                c.cr[i] = interleaved ? u[2 * bx + 1] : picture.plane(2)[std::size_t(by) * std::size_t(picture.stride(2)) + std::size_t(bx)];
                continue;
            }
            const double mean = double(sum) / count;
            c.cb[i] = std::uint8_t(std::clamp(128 + (double(b) / count - mean) / c.cbToBlue, 0.0, 255.0) + 0.5);
            c.cr[i] = std::uint8_t(std::clamp(128 + (double(r) / count - mean) / c.crToRed, 0.0, 255.0) + 0.5);
        }
    return c;
}

// A colour counts where it differs from its background at least this many times as much as its
// grey does (white on a blue bar differs 1.3 times as much, and reads well as it is); and the
// most a block's contrast is raised.
constexpr double leastGain = 1.5;
constexpr double largestGain = 8;
constexpr int gainUnit = 16;

// The background as for the grey alone (runs along the row flat over three rows and a cell long),
// but stricter: all the greys of a run lie within the tolerance of each other (not only of its
// first), and blocks of even grey are alike in colour too; dark blue on black is nearly black
// in grey alone. Only to measure colours against.
std::vector<std::uint8_t> colourSeeds(const GreyPicture& g, const ColourBlocks& c) {
    const int w = g.width, h = g.height;
    const auto alike = [&](std::size_t a, std::size_t b) {
        return a == b || !c.even[a] || !c.even[b] ||
               (std::abs(c.cb[a] - c.cb[b]) <= flatTolerance && std::abs(c.cr[a] - c.cr[b]) <= flatTolerance);
    };
    std::vector<std::uint8_t> seeds(g.pixels.size(), 0);
    const std::size_t n = std::size_t(w);
    std::vector<std::uint8_t> low(n), high(n), flat(n);
    for (int y = 1; y + 1 < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int above = g.at(x, y - 1), here = g.at(x, y), below = g.at(x, y + 1);
            low[std::size_t(x)] = std::uint8_t(std::min({above, here, below}));
            high[std::size_t(x)] = std::uint8_t(std::max({above, here, below}));
            const std::size_t b = c.at(x / 2, y / 2);
            flat[std::size_t(x)] = high[std::size_t(x)] - low[std::size_t(x)] <= flatTolerance &&
                                   alike(c.at(x / 2, (y - 1) / 2), b) && alike(c.at(x / 2, (y + 1) / 2), b);
        }
        int x = 0;
        while (x < w) {
            if (!flat[std::size_t(x)]) {
                ++x;
                continue;
            }
            const int start = x;
            int least = low[std::size_t(x)], most = high[std::size_t(x)];
            while (x < w && flat[std::size_t(x)]) {
                const int l = std::min(least, int(low[std::size_t(x)])), m = std::max(most, int(high[std::size_t(x)]));
                if (m - l > flatTolerance || !alike(c.at(x / 2, y / 2), c.at(start / 2, y / 2))) break;
                least = l;
                most = m;
                ++x;
            }
            if (x - start < flatRun) continue;
            for (int r = y - 1; r <= y + 1; ++r)
                std::fill_n(seeds.begin() + std::ptrdiff_t(std::size_t(r) * std::size_t(w) + std::size_t(start)), x - start, seed);
        }
    }
    return seeds;
}

// How much each block's difference in grey from its background is raised: by how much more its
// colour differs (the largest of the red, green and blue differences) than its grey does.
// `backgroundGrey` is what each block is measured against.
std::vector<int> colourGains(const GreyPicture& grey, const ColourBlocks& c, const std::vector<std::uint8_t>& flat,
                             std::vector<std::uint8_t>& backgroundGrey) {
    const int bw = c.width, bh = c.height;
    // The background's colour is that of the nearest block wholly in it, as a block that holds
    // some ink shares its colour with the ink.
    std::vector<int> distance(c.grey.size(), far);
    std::vector<std::uint32_t> nearest(c.grey.size(), 0xff8080);
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            bool clean = true;
            for (int y = 2 * by; y < std::min(grey.height, 2 * by + 2) && clean; ++y)
                for (int x = 2 * bx; x < std::min(grey.width, 2 * bx + 2) && clean; ++x)
                    clean = flat[std::size_t(y) * std::size_t(grey.width) + std::size_t(x)] == seed;
            if (!clean) continue;
            const std::size_t i = c.at(bx, by);
            distance[i] = 0;
            nearest[i] = std::uint32_t(c.grey[i]) << 16 | std::uint32_t(c.cb[i]) << 8 | c.cr[i];
        }
    carryNearest(bw, bh, distance, nearest);

    std::vector<int> gains(c.grey.size(), 0);
    backgroundGrey.resize(c.grey.size());
    for (std::size_t i = 0; i < gains.size(); ++i) {
        backgroundGrey[i] = std::uint8_t(nearest[i] >> 16);
        const double dy = c.lumaScale * (int(c.grey[i]) - int(nearest[i] >> 16));
        if (std::abs(dy) < 2) continue;
        const double dcb = int(c.cb[i]) - int((nearest[i] >> 8) & 255), dcr = int(c.cr[i]) - int(nearest[i] & 255);
        const double red = dy + c.crToRed * dcr, blue = dy + c.cbToBlue * dcb;
        const double green = dy - c.cbToGreen * dcb - c.crToGreen * dcr;
        const double difference = std::max({std::abs(red), std::abs(green), std::abs(blue)});
        const double gain = difference / std::abs(dy);
        gains[i] = gain < leastGain ? gainUnit : int(std::min(gain, largestGain) * gainUnit);
    }
    // A block at the edge of a stroke, too faint to measure, takes the largest gain beside it: its
    // pixels are the stroke's colour too.
    std::vector<int> filled = gains;
    for (int by = 0; by < bh; ++by)
        for (int bx = 0; bx < bw; ++bx) {
            int& g = filled[c.at(bx, by)];
            if (g) continue;
            for (int y = std::max(0, by - 1); y <= std::min(bh - 1, by + 1); ++y)
                for (int x = std::max(0, bx - 1); x <= std::min(bw - 1, bx + 1); ++x) g = std::max(g, gains[c.at(x, y)]);
            if (!g) g = gainUnit;
        }
    return filled;
}

// Whether any two pixels differ in colour, not only in grey (a screen of black on white has no
// colour to count).
bool coloured(const PixelBuffer& picture) {
    if (picture.format() == PixelFormat::bgra) {
        for (int y = 0; y < picture.height(); ++y) {
            const std::uint8_t* p = picture.plane(0) + std::size_t(y) * std::size_t(picture.stride(0));
            for (int x = 0; x < picture.width(); ++x, p += 4)
                if (p[0] != p[1] || p[1] != p[2]) return true;
        }
        return false;
    }
    const std::uint8_t first = picture.plane(1)[0];
    for (int plane = 1; plane < picture.planeCount(); ++plane) {
        const auto columns = std::size_t(picture.width() / 2) * std::size_t(picture.format() == PixelFormat::nv12 ? 2 : 1);
        for (int y = 0; y < picture.planeHeight(plane); ++y) {
            const std::uint8_t* row = picture.plane(plane) + std::size_t(y) * std::size_t(picture.stride(plane));
            if (std::any_of(row, row + columns, [&](std::uint8_t v) { return v != first; })) return true;
        }
    }
    return false;
}

} // namespace

GreyPicture GreyPicture::of(const PixelBuffer& picture) {
    const int w = picture.width(), h = picture.height();
    GreyPicture grey(w, h);
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = picture.plane(0) + std::size_t(y) * std::size_t(picture.stride(0));
        std::uint8_t* out = grey.pixels.data() + std::size_t(y) * std::size_t(w);
        if (picture.format() != PixelFormat::bgra) {
            std::copy_n(row, w, out);
            continue;
        }
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = row + 4 * x;
            out[x] = std::uint8_t((p[0] * 18 + p[1] * 183 + p[2] * 55) >> 8); // BT.709 weights
        }
    }
    return grey;
}

GreyPicture GreyPicture::withColourContrast(const PixelBuffer& picture) {
    GreyPicture grey = of(picture);
    if (grey.width == 0 || grey.height == 0 || !coloured(picture)) return grey;
    const auto blocks = colourBlocks(picture, grey);
    const auto flat = colourSeeds(grey, blocks);
    std::vector<std::uint8_t> background;
    const auto gains = colourGains(grey, blocks, flat, background);
    // Flat areas stay as they are: a block across the edge between two of them differs in colour
    // from either, but holds no ink.
    for (int y = 0; y < grey.height; ++y)
        for (int x = 0; x < grey.width; ++x) {
            const std::size_t b = blocks.at(x / 2, y / 2);
            if (gains[b] == gainUnit || flat[std::size_t(y) * std::size_t(grey.width) + std::size_t(x)]) continue;
            const int base = background[b];
            auto& v = grey.at(x, y);
            v = std::uint8_t(std::clamp(base + (int(v) - base) * gains[b] / gainUnit, 0, 255));
        }
    return grey;
}

GreyPicture inkOnWhite(const GreyPicture& grey) {
    const int w = grey.width, h = grey.height;
    GreyPicture out(w, h, 255);
    if (w == 0 || h == 0) return out;
    std::vector<std::uint8_t> background(grey.pixels.size(), 0);
    markRuns(grey, 1, flatRun, background);
    markRuns(grey, 2, flatPatch, background, block);
    markRuns(grey, 0, ruleLength, background);
    markColumns(grey, ruleLength, background);

    // The grey of the nearest background pixel.
    std::vector<int> distance(grey.pixels.size(), far);
    std::vector<std::uint8_t> nearest(grey.pixels.size(), 255);
    for (std::size_t i = 0; i < background.size(); ++i)
        if (background[i] == seed) {
            distance[i] = 0;
            nearest[i] = grey.pixels[i];
        }
    carryNearest(w, h, distance, nearest);

    for (std::size_t i = 0; i < grey.pixels.size(); ++i) {
        if (background[i]) continue;
        const int ink = std::abs(int(grey.pixels[i]) - int(nearest[i]));
        out.pixels[i] = std::uint8_t(255 - std::min(255, ink * 255 / fullInk));
    }
    return out;
}

namespace {

// Around the part of a picture that is not one flat colour, this much of the flat colour is
// worked out with it: more than a rule is long, so everything that is background in the whole
// picture is background in the part, and nearest to the same background.
constexpr int flatMargin = 64;

// How a plane of a picture samples it: pixels to a sample across and down, bytes to a sample.
struct Sampling {
    int across, down, bytes;
};

Sampling samplingOf(const PixelBuffer& picture, int plane) {
    if (picture.format() == PixelFormat::bgra) return {1, 1, 4};
    if (plane == 0) return {1, 1, 1};
    return {2, 2, picture.format() == PixelFormat::nv12 ? 2 : 1};
}

// The smallest region, with even edges, outside which every sample of every plane is like the
// samples to its right and below it, grown by `margin`; empty for a picture of one colour.
PixelRegion variedRegion(const PixelBuffer& picture, int margin) {
    int x0 = picture.width(), y0 = picture.height(), x1 = -1, y1 = -1;
    for (int plane = 0; plane < picture.planeCount(); ++plane) {
        // Plain names, not a structured binding: the lambda below uses them, which clang 14 refuses.
        const Sampling sampling = samplingOf(picture, plane);
        const int across = sampling.across, down = sampling.down, bytes = sampling.bytes;
        const int columns = picture.width() / across, rows = picture.planeHeight(plane);
        const auto stride = std::size_t(picture.stride(plane));
        for (int y = 0; y < rows; ++y) {
            const std::uint8_t* row = picture.plane(plane) + std::size_t(y) * stride;
            const std::uint8_t* next = y + 1 < rows ? row + stride : nullptr;
            const auto varied = [&](int x) {
                const std::uint8_t* p = row + std::size_t(x) * std::size_t(bytes);
                return (x + 1 < columns && !std::equal(p, p + bytes, p + bytes)) ||
                       (next && !std::equal(p, p + bytes, next + std::size_t(x) * std::size_t(bytes)));
            };
            // Most rows of a mostly empty screen are one colour, as the row below is.
            const auto bytesOfRow = std::size_t(columns) * std::size_t(bytes);
            if ((!next || std::memcmp(row, next, bytesOfRow) == 0) &&
                std::memcmp(row, row + bytes, bytesOfRow - std::size_t(bytes)) == 0)
                continue;
            int first = 0;
            while (first < columns && !varied(first)) ++first;
            if (first == columns) continue;
            int last = columns - 1;
            while (!varied(last)) --last;
            x0 = std::min(x0, first * across);
            x1 = std::max(x1, last * across + across - 1);
            y0 = std::min(y0, y * down);
            y1 = std::max(y1, y * down + down - 1);
        }
    }
    if (x1 < 0) return {};
    // Even edges keep 2x2 blocks of 4:2:0 colour whole.
    x0 = std::max(0, x0 - margin) & ~1;
    y0 = std::max(0, y0 - margin) & ~1;
    x1 = std::min(picture.width(), (x1 + margin + 2) & ~1);
    y1 = std::min(picture.height(), (y1 + margin + 2) & ~1);
    return {x0, y0, x1 - x0, y1 - y0};
}

std::unique_ptr<PixelBuffer> partOf(const PixelBuffer& picture, const PixelRegion& r) {
    auto part = std::make_unique<PixelBuffer>(picture.format(), r.width, r.height);
    for (int plane = 0; plane < picture.planeCount(); ++plane) {
        const auto [across, down, bytes] = samplingOf(picture, plane);
        const auto length = std::size_t(r.width / across) * std::size_t(bytes);
        for (int y = 0; y < r.height / down; ++y)
            std::copy_n(picture.plane(plane) + std::size_t(r.y / down + y) * std::size_t(picture.stride(plane)) +
                            std::size_t(r.x / across) * std::size_t(bytes),
                        length, part->plane(plane) + std::size_t(y) * std::size_t(part->stride(plane)));
    }
    return part;
}

} // namespace

GreyPicture inkOnWhite(const PixelBuffer& picture) {
    const int w = picture.width(), h = picture.height();
    const PixelRegion region = variedRegion(picture, flatMargin);
    if (region == PixelRegion{0, 0, w, h}) return inkOnWhite(GreyPicture::withColourContrast(picture));
    GreyPicture out(w, h, 255);
    if (region.width == 0) return out;
    const GreyPicture ink = inkOnWhite(GreyPicture::withColourContrast(*partOf(picture, region)));
    for (int y = 0; y < region.height; ++y)
        std::copy_n(ink.pixels.data() + std::size_t(y) * std::size_t(region.width), region.width,
                    out.pixels.data() + std::size_t(region.y + y) * std::size_t(w) + std::size_t(region.x));
    return out;
}

PixelRegion inkRegion(const GreyPicture& ink, int margin) {
    int x0 = ink.width, y0 = ink.height, x1 = -1, y1 = -1;
    for (int y = 0; y < ink.height; ++y) {
        const std::uint8_t* row = ink.pixels.data() + std::size_t(y) * std::size_t(ink.width);
        const auto first = std::find_if(row, row + ink.width, [](std::uint8_t v) { return v != 255; });
        if (first == row + ink.width) continue;
        const auto last = std::find_if(std::make_reverse_iterator(row + ink.width), std::make_reverse_iterator(first),
                                       [](std::uint8_t v) { return v != 255; });
        x0 = std::min(x0, int(first - row));
        x1 = std::max(x1, int(last.base() - row) - 1);
        y0 = std::min(y0, y);
        y1 = y;
    }
    if (x1 < 0) return {};
    x0 = std::max(0, x0 - margin);
    y0 = std::max(0, y0 - margin);
    x1 = std::min(ink.width - 1, x1 + margin);
    y1 = std::min(ink.height - 1, y1 + margin);
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

GreyPicture cropped(const GreyPicture& grey, const PixelRegion& r) {
    GreyPicture out(r.width, r.height);
    for (int y = 0; y < r.height; ++y)
        std::copy_n(grey.pixels.data() + std::size_t(r.y + y) * std::size_t(grey.width) + std::size_t(r.x), r.width,
                    out.pixels.data() + std::size_t(y) * std::size_t(r.width));
    return out;
}

GreyPicture scaledUp(const GreyPicture& grey, int factor) {
    if (factor <= 1) return grey;
    const int w = grey.width * factor, h = grey.height * factor;
    GreyPicture out(w, h);
    // Source coordinate of each target column: the centre of the target pixel, in source pixels.
    std::vector<int> x0(std::size_t{0} + std::size_t(w)), x1(x0), fx(x0);
    for (int x = 0; x < w; ++x) {
        const int pos = std::max(0, (2 * x + 1) * 128 / factor - 128); // 1/256 pixel
        x0[std::size_t(x)] = std::min(pos >> 8, grey.width - 1);
        x1[std::size_t(x)] = std::min(x0[std::size_t(x)] + 1, grey.width - 1);
        fx[std::size_t(x)] = pos & 255;
    }
    for (int y = 0; y < h; ++y) {
        const int pos = std::max(0, (2 * y + 1) * 128 / factor - 128);
        const int y0 = std::min(pos >> 8, grey.height - 1), y1 = std::min(y0 + 1, grey.height - 1), fy = pos & 255;
        for (int x = 0; x < w; ++x) {
            const std::size_t i = std::size_t(x);
            const int top = grey.at(x0[i], y0) * (256 - fx[i]) + grey.at(x1[i], y0) * fx[i];
            const int bottom = grey.at(x0[i], y1) * (256 - fx[i]) + grey.at(x1[i], y1) * fx[i];
            out.at(x, y) = std::uint8_t((top * (256 - fy) + bottom * fy + (1 << 15)) >> 16);
        }
    }
    return out;
}

int typicalTextHeight(const GreyPicture& ink) {
    constexpr int strip = 64, dark = 128, lowest = 4, highest = 120;
    std::array<int, highest + 2> bands{};
    for (int x0 = 0; x0 < ink.width; x0 += strip) {
        const int x1 = std::min(ink.width, x0 + strip);
        int run = 0;
        for (int y = 0; y <= ink.height; ++y) {
            bool any = false;
            for (int x = x0; y < ink.height && x < x1 && !any; ++x) any = ink.at(x, y) < dark;
            if (any) {
                ++run;
                continue;
            }
            if (run >= lowest && run <= highest) ++bands[std::size_t(run)];
            run = 0;
        }
    }
    int best = 0, bestCount = 0;
    for (int hgt = lowest; hgt <= highest; ++hgt) {
        const int count = bands[std::size_t(hgt - 1)] + bands[std::size_t(hgt)] + bands[std::size_t(hgt + 1)];
        if (count > bestCount) {
            best = hgt;
            bestCount = count;
        }
    }
    return best;
}

} // namespace veltrik
