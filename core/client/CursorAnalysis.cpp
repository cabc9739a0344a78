/*
 * Provides the blank result a cursor measurement starts from and writes a finished one as a log
 * line. Decimals go through std::to_chars, which ignores the locale.
 */
#include "core/client/CursorAnalysis.hpp"

#include "core/client/ResizeAxis.hpp"

#include <charconv>

namespace veltrik {

namespace {

std::string fixed(double v, int precision) {
    char buffer[64];
    const auto r = std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, precision);
    if (r.ec != std::errc()) return "nan";
    return std::string(buffer, r.ptr);
}

std::string kindText(const CursorKind& kind) {
    // The resize case is settled here, so the line below only has to tell text from other.
    if (const auto axis = kind.resizeAxis()) return "resize " + std::string(symbol(*axis));
    return std::holds_alternative<CursorKind::Text>(kind.value) ? "text" : "other";
}

} // namespace

CursorAnalysis CursorAnalysis::empty(std::int64_t width, std::int64_t height, std::int64_t hotX, std::int64_t hotY) {
    // Fields not set here keep their defaults, among them kind Other and zero opaque pixels, so a
    // measurement that stops early does not read as an arrow.
    CursorAnalysis a;
    a.width = width;
    a.height = height;
    a.hotX = hotX;
    a.hotY = hotY;
    return a;
}

std::string CursorAnalysis::summary() const {
    using std::to_string;
    return to_string(width) + "x" + to_string(height) + " hot " + to_string(hotX) + "," + to_string(hotY) + " box " +
           to_string(boxWidth) + "x" + to_string(boxHeight) + " off " + fixed(hotspotOffset, 2) + " sym " +
           fixed(symmetry, 2) + " elong " + fixed(elongation, 1) + " ang " + fixed(angle, 0) + " end " +
           fixed(endRatio, 2) + " \u2192 " + kindText(kind);
}

} // namespace veltrik
