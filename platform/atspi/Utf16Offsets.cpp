/*
 * Converts text offsets by decoding the UTF-8 from its start on each call, so the cost grows with
 * the offset. The three functions share one walk and differ in when their step ends it: at a count
 * of code points, at a count of units, or at the end of the text.
 */
#include "platform/atspi/Utf16Offsets.hpp"

#include <unicode/utf8.h>

namespace veltrik {

namespace {

// Walks code points; `step` gets each one's UTF-16 width and returns false to stop.
template <class Step> void walk(std::string_view utf8, Step step) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::int32_t n = std::int32_t(utf8.size());
    std::int32_t i = 0;
    while (i < n) {
        UChar32 c = 0;
        U8_NEXT(s, i, n, c);
        // A malformed byte counts as one replacement character.
        const int width = c >= 0x10000 ? 2 : 1;
        if (!step(width)) return;
    }
}

} // namespace

std::int64_t utf16Offset(std::string_view utf8, std::int64_t codePoints) {
    std::int64_t units = 0, seen = 0;
    if (codePoints <= 0) return 0;
    walk(utf8, [&](int width) {
        units += width;
        return ++seen < codePoints;
    });
    return units;
}

std::int64_t codePointOffset(std::string_view utf8, std::int64_t utf16Units) {
    std::int64_t units = 0, points = 0;
    if (utf16Units <= 0) return 0;
    walk(utf8, [&](int width) {
        // Tested before adding, so a pair is counted whole or not at all: for one emoji and
        // utf16Units 1, 0 + 2 > 1 stops with 0 points.
        if (units + width > utf16Units) return false;
        units += width;
        ++points;
        return units < utf16Units;
    });
    return points;
}

std::int64_t utf16Length(std::string_view utf8) {
    std::int64_t units = 0;
    walk(utf8, [&](int width) {
        units += width;
        return true;
    });
    return units;
}

} // namespace veltrik
