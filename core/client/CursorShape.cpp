/*
 * Judges from a cursor's alpha values whether it shows a resize arrow, a text I-beam or something
 * else. The alpha function takes the fourth byte of each RGBA pixel; analyze then measures the
 * pixels at or above the threshold and compares the figures with fixed limits. The I-beam test is
 * a separate pass over the rows, and a shape that meets the resize limits overrides its verdict.
 * Buffers are read row by row without padding, and sizes that do not fit the buffer are turned
 * down before a pixel is read.
 */
#include "core/client/CursorShape.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace veltrik::CursorShape {

namespace {

constexpr double pi = 3.141592653589793;

// width × height, or nothing when either is below 1 or the product does not fit.
std::optional<std::int64_t> pixelCount(std::int64_t width, std::int64_t height) {
    if (width < 1 || height < 1) return std::nullopt;
    // Dividing the maximum finds an overflow without performing the multiplication that would
    // cause it.
    if (width > std::numeric_limits<std::int64_t>::max() / height) return std::nullopt;
    return width * height;
}

bool fits(std::span<const std::uint8_t> alpha, std::int64_t width, std::int64_t height) {
    const auto n = pixelCount(width, height);
    return n && std::uint64_t(*n) <= alpha.size();
}

// The opaque extent of one row, both ends included; gaps between them count as filled.
struct Span {
    std::int64_t minX, maxX;
    std::int64_t width() const { return maxX - minX + 1; }
};

} // namespace

std::vector<std::uint8_t> alpha(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height) {
    const auto n = pixelCount(width, height);
    // The division comes first so that the product with 4 bytes per pixel is known to fit.
    if (!n || *n > std::numeric_limits<std::int64_t>::max() / 4 || std::uint64_t(*n) * 4 > rgba.size()) return {};
    std::vector<std::uint8_t> out(static_cast<std::size_t>(*n));
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = rgba[i * 4 + 3];
    return out;
}

bool isIBeam(std::span<const std::uint8_t> alpha, std::int64_t width, std::int64_t height, std::uint8_t threshold) {
    if (!fits(alpha, width, height)) return false;
    std::vector<std::optional<Span>> spans(static_cast<std::size_t>(height));
    std::optional<std::int64_t> top, bottom;
    std::int64_t left = width, right = -1;
    for (std::int64_t y = 0; y < height; ++y) {
        const auto* row = alpha.data() + y * width;
        std::optional<Span> span;
        for (std::int64_t x = 0; x < width; ++x) {
            if (row[x] < threshold) continue;
            if (!span) span = Span{x, x};
            span->maxX = x;
        }
        if (!span) continue;
        spans[std::size_t(y)] = span;
        if (!top) top = y;
        bottom = y;
        left = std::min(left, span->minX);
        right = std::max(right, span->maxX);
    }
    if (!top) return false;
    const std::int64_t h = *bottom - *top + 1;
    const std::int64_t w = right - left + 1;
    const double centre = double(left + right) / 2;
    // At least 14 rows, and no wider than 60% of the height: 20 rows allow a width of 12.
    if (h < 14 || double(h) * 0.6 < double(w)) return false;

    // The middle stretch that must be a thin stem: rows 0 to 19 give h / 3 = 6, so rows 6 to 13
    // are checked.
    const std::int64_t stemFrom = *top + h / 3, stemTo = *bottom - h / 3;
    if (stemFrom > stemTo) return false;
    // A width of 12 allows ceil(4.2) = 5 pixels; narrow shapes are allowed 4.
    const double maxStem = std::max(std::ceil(double(w) * 0.35), 4.0);
    for (std::int64_t y = stemFrom; y <= stemTo; ++y) {
        const auto& span = spans[std::size_t(y)];
        if (!span || double(span->width()) > maxStem) return false;
        // The stem may stray from the centre by a quarter of the width plus half a pixel, 3.5 for
        // a width of 12.
        if (std::abs(double(span->minX + span->maxX) / 2 - centre) > double(w) * 0.25 + 0.5) return false;
    }

    // Rows searched for a serif at each end: 2 for heights up to 23, 3 from 24.
    const std::int64_t e = std::max<std::int64_t>(h, 16) / 8;
    const auto widest = [&](std::int64_t from, std::int64_t to) {
        std::int64_t best = 0;
        for (std::int64_t y = from; y <= to; ++y)
            if (const auto& span = spans[std::size_t(y)]) best = std::max(best, span->width());
        return best;
    };
    // One row near each end must span over half the shape: 7 pixels for a width of 12.
    const double minSerif = std::ceil(double(w) * 0.55);
    if (double(widest(*top, std::min(*top + e - 1, *bottom))) < minSerif) return false;
    if (double(widest(std::max(*bottom + 1 - e, *top), *bottom)) < minSerif) return false;
    // A plain bar one or two pixels wide can pass all the tests above, so it is ruled out here.
    return w > 2;
}

CursorAnalysis analyze(std::span<const std::uint8_t> alpha, std::int64_t width, std::int64_t height, std::int64_t hotX,
                       std::int64_t hotY, std::uint8_t threshold) {
    auto result = CursorAnalysis::empty(width, height, hotX, hotY);
    if (!fits(alpha, width, height)) return result;
    const auto opaque = [&](std::int64_t x, std::int64_t y) { return alpha[std::size_t(y * width + x)] >= threshold; };

    std::int64_t n = 0;
    double sumX = 0, sumY = 0;
    std::int64_t minX = width, maxX = -1, minY = height, maxY = -1;
    for (std::int64_t y = 0; y < height; ++y)
        for (std::int64_t x = 0; x < width; ++x) {
            if (!opaque(x, y)) continue;
            ++n;
            sumX += double(x);
            sumY += double(y);
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
    // Leaves before the divisions by n and by the box size.
    if (n == 0) return result;

    const std::int64_t boxWidth = maxX - minX + 1, boxHeight = maxY - minY + 1;
    result.boxWidth = boxWidth;
    result.boxHeight = boxHeight;
    result.opaquePixels = n;
    // The half pixel aligns the hot spot with pixel centres: for columns 0 to 15 the centre is
    // 7.5, so a hot spot at 8 gives 0 and one at 7 gives 1/16. The worse axis counts.
    result.hotspotOffset =
        std::max(std::abs(double(hotX) - 0.5 - double(minX + maxX) / 2) / double(boxWidth),
                 std::abs(double(hotY) - 0.5 - double(minY + maxY) / 2) / double(boxHeight));

    const double mx = sumX / double(n), my = sumY / double(n);
    std::int64_t symmetric = 0;
    double sxx = 0, syy = 0, sxy = 0;
    for (std::int64_t y = minY; y <= maxY; ++y)
        for (std::int64_t x = minX; x <= maxX; ++x) {
            if (!opaque(x, y)) continue;
            // The mirror of a pixel in the box is also in the box, so no bounds check is needed.
            if (opaque(minX + maxX - x, minY + maxY - y)) ++symmetric;
            const double dx = double(x) - mx, dy = double(y) - my;
            sxx += dx * dx;
            syy += dy * dy;
            sxy += dx * dy;
        }
    const double vx = sxx / double(n), vy = syy / double(n), q = sxy / double(n);
    const double t = vx + vy;
    // From the trace and determinant of the 2 by 2 covariance matrix come its two eigenvalues, the
    // spread along and across the main axis. The floor of 0 keeps rounding from putting a negative
    // number under the root.
    const double d = std::max(t * t / 4 - (vx * vy - q * q), 0.0);
    const double lambda1 = t / 2 + std::sqrt(d);
    // A line one pixel thick has no spread across it; the floor avoids dividing by zero.
    const double lambda2 = std::max(t / 2 - std::sqrt(d), 1e-6);
    result.symmetry = double(symmetric) / double(n);
    result.elongation = lambda1 / lambda2;
    // Equal spread in x and y with positive q gives 90 / 2 = 45 degrees, a shape falling from
    // upper left to lower right because y grows downward.
    result.angle = std::atan2(2 * q, vx - vy) / 2 * 180 / pi;

    // Thickness across the longer side of the box, one entry per column or row.
    const bool alongX = boxWidth >= boxHeight;
    const std::int64_t length = std::max(boxWidth, boxHeight);
    std::vector<std::int64_t> thickness(std::size_t(length), 0);
    for (std::int64_t i = 0; i < length; ++i) {
        std::int64_t lo = -1, hi = -1;
        const std::int64_t across = alongX ? boxHeight : boxWidth;
        for (std::int64_t j = 0; j < across; ++j) {
            const bool on = alongX ? opaque(minX + i, minY + j) : opaque(minX + j, minY + i);
            if (!on) continue;
            if (lo < 0) lo = j;
            hi = j;
        }
        if (lo >= 0) thickness[std::size_t(i)] = hi - lo + 1;
    }
    // An eighth of the length counts as an end, at least one entry: 20 gives 2, anything below 16
    // gives 1.
    const std::size_t k = std::size_t(std::max<std::int64_t>(length, 8) / 8);
    const auto front = *std::max_element(thickness.begin(), thickness.begin() + std::ptrdiff_t(std::min(k, thickness.size())));
    const auto back = *std::max_element(thickness.end() - std::ptrdiff_t(std::min(k, thickness.size())), thickness.end());
    const auto thickest = std::max<std::int64_t>(*std::max_element(thickness.begin(), thickness.end()), 1);
    // Ends 2 thick on a shape 8 thick at most give 0.25; a bar of even thickness gives 1.
    result.endRatio = double(std::max(front, back)) / double(thickest);

    const bool iBeam = isIBeam(alpha, width, height, threshold);
    result.kind = iBeam ? CursorKind::text() : CursorKind::other();
    if (n >= minOpaquePixels && result.hotspotOffset <= maxHotspotOffset && result.symmetry >= minSymmetry &&
        result.elongation >= minElongation) {
        const double a = std::abs(result.angle);
        // Diagonals are tried first and skip the end ratio, as rows and columns cut them at a
        // slant. Otherwise an angle near 0 means horizontal and one near 90 either way means
        // vertical.
        if (std::abs(a - 45) <= angleTolerance)
            result.kind = CursorKind::resize(result.angle > 0 ? ResizeAxis::diagonalNWSE : ResizeAxis::diagonalNESW);
        else if (std::min(a, std::abs(a - 90)) <= angleTolerance && result.endRatio < maxEndRatio)
            result.kind = CursorKind::resize(a <= angleTolerance ? ResizeAxis::horizontal : ResizeAxis::vertical);
    }
    return result;
}

} // namespace veltrik::CursorShape
