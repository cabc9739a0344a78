/*
 * Works out new selection ranges in UTF-16 units and the key input for the same nudge. place()
 * puts an end at a given index without knowing the text, while adjust() converts the text, moves
 * one end with step() and limits the result to the text. Both hold the other end still and stop
 * the moving end one unit short of it, so a drag cannot turn the selection around.
 */
#include "core/control/SelectionAdjust.hpp"

#include "core/client/KeyMapping.hpp"
#include "core/model/MacKeyCode.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace veltrik::SelectionAdjust {

namespace {

// Accessibility hands over any 64-bit numbers; their sum must not overflow.
std::int64_t sum(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    // Two numbers overflow only when their signs agree, so the sign of b tells which limit was
    // passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Letters, marks and numbers, or an apostrophe; half of a surrogate pair never is one.
bool isWordUnit(std::uint16_t unit) {
    // Units are tested one at a time, so a letter stored as a surrogate pair separates words.
    if (unit >= 0xD800 && unit <= 0xDFFF) return false;
    if (unit == 0x27 || unit == 0x2019) return true;
    return (U_GET_GC_MASK(UChar32(unit)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

} // namespace

Range place(std::int64_t location, std::int64_t length, HelperSelectionEnd end, std::int64_t index) {
    const std::int64_t s = std::max<std::int64_t>(location, 0);
    if (end == HelperSelectionEnd::end) {
        // With start 5 and index 3 the end becomes 6, leaving one unit selected.
        const std::int64_t newEnd = std::max(sum(s, 1), index);
        return {s, newEnd - s};
    }
    const std::int64_t e = std::max(sum(location, length), s);
    // For an empty selection e - 1 lies before s, so the max lets the start stay at s.
    const std::int64_t newStart = std::min(std::max(e - 1, s), std::max<std::int64_t>(index, 0));
    return {newStart, e - newStart};
}

std::int64_t step(std::int64_t position, bool word, std::int64_t count, bool forward,
                  std::span<const std::uint16_t> units) {
    // Keeps the indexing below inside the span even when count is larger.
    const std::int64_t n = std::min<std::int64_t>(count, std::int64_t(units.size()));
    std::int64_t p = position;
    if (!word) return std::clamp<std::int64_t>(forward ? sum(p, 1) : sum(p, -1), 0, std::max<std::int64_t>(n, 0));
    // First past the separators, then past the word: in "ab cd" position 2 goes to 3 and then to
    // 5.
    if (forward) {
        while (p >= 0 && p < n && !isWordUnit(units[std::size_t(p)])) ++p;
        while (p >= 0 && p < n && isWordUnit(units[std::size_t(p)])) ++p;
        return p;
    }
    if (p < 1) return p;
    // A position past the text looks back at nothing that belongs to a word.
    auto wordBefore = [&](std::int64_t at) { return at - 1 < n && isWordUnit(units[std::size_t(at - 1)]); };
    while (p > 0 && !wordBefore(p)) --p;
    while (p > 0 && wordBefore(p)) --p;
    return p;
}

Range adjust(std::string_view text, std::int64_t location, std::int64_t length, HelperSelectionEnd end, bool word,
             bool forward) {
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
    std::vector<std::uint16_t> units(unicode.getBuffer(), unicode.getBuffer() + unicode.length());
    const std::int64_t n = std::int64_t(units.size());
    const std::int64_t s = std::min(std::max<std::int64_t>(location, 0), n);
    const std::int64_t e = std::min(std::max(sum(location, length), s), n);
    if (end == HelperSelectionEnd::end) {
        // Selecting "cd" in "ab cd" and moving the end back a word gives 3, which s + 1 raises to
        // 4. With s at the end of the text, s + 1 is too far and the outer min returns n.
        const std::int64_t newEnd = std::min(std::max(step(e, word, n, forward, units), s + 1), n);
        return {s, newEnd - s};
    }
    const std::int64_t newStart = std::max<std::int64_t>(std::min(step(s, word, n, forward, units), std::max(e - 1, s)), 0);
    return {newStart, e - newStart};
}

KeyStroke keyStroke(bool backward, bool word) {
    return {backward ? MacKeyCode::leftArrow : MacKeyCode::rightArrow,
            word ? HelperModifiers{HelperModifiers::shift, HelperModifiers::option} : HelperModifiers::shift};
}

std::vector<KeyEvent> keyEvents(bool backward, bool word) {
    const KeyModifierSet modifiers =
        word ? KeyModifierSet{KeyModifier::shift, KeyModifier::option} : KeyModifierSet{KeyModifier::shift};
    return KeyMapping::wrap(backward ? Keysym::left : Keysym::right, modifiers, true);
}

} // namespace veltrik::SelectionAdjust
