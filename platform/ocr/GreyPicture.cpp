#include "platform/ocr/GreyPicture.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <limits>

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

GreyPicture inkOnWhite(const GreyPicture& grey) {
    const int w = grey.width, h = grey.height;
    GreyPicture out(w, h, 255);
    if (w == 0 || h == 0) return out;
    std::vector<std::uint8_t> background(grey.pixels.size(), 0);
    markRuns(grey, 1, flatRun, background);
    markRuns(grey, 2, flatPatch, background, block);
    markRuns(grey, 0, ruleLength, background);
    markColumns(grey, ruleLength, background);

    // The grey of the nearest background pixel, by two sweeps that carry it (and its distance)
    // from neighbour to neighbour.
    constexpr int far = std::numeric_limits<int>::max() / 2;
    std::vector<int> distance(grey.pixels.size(), far);
    GreyPicture nearest(w, h, 255);
    for (std::size_t i = 0; i < background.size(); ++i)
        if (background[i] == seed) {
            distance[i] = 0;
            nearest.pixels[i] = grey.pixels[i];
        }
    const auto relax = [&](int x, int y, int nx, int ny, int cost) {
        if (nx < 0 || nx >= w || ny < 0 || ny >= h) return;
        const std::size_t i = std::size_t(y) * std::size_t(w) + std::size_t(x);
        const std::size_t n = std::size_t(ny) * std::size_t(w) + std::size_t(nx);
        if (distance[n] + cost < distance[i]) {
            distance[i] = distance[n] + cost;
            nearest.pixels[i] = nearest.pixels[n];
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

    for (std::size_t i = 0; i < grey.pixels.size(); ++i) {
        if (background[i]) continue;
        const int ink = std::abs(int(grey.pixels[i]) - int(nearest.pixels[i]));
        out.pixels[i] = std::uint8_t(255 - std::min(255, ink * 255 / fullInk));
    }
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
