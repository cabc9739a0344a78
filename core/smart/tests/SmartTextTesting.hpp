#pragma once

#include "core/smart/TextRange.hpp"
#include "core/smart/UnicodeText.hpp"

#include <string>
#include <string_view>

namespace veltrik::testing {

inline std::u16string u16(std::string_view utf8) { return unicode::toUtf16(utf8); }

// Where the first occurrence of a piece stands in a text, in UTF-16 units.
inline TextRange rangeOf(std::string_view text, std::string_view piece) {
    const auto t = u16(text), p = u16(piece);
    const auto at = t.find(p);
    return at == std::u16string::npos ? TextRange{-1, 0} : TextRange{std::int64_t(at), std::int64_t(p.size())};
}

// The text of a range, back in UTF-8.
inline std::string textAt(std::u16string_view text, TextRange range) {
    return unicode::toUtf8(text.substr(std::size_t(range.location), std::size_t(range.length)));
}

// Characters that shift UTF-16 offsets, an emoji (two units) and a decomposed "é" (two units), then a
// line feed so that no sentence or paragraph reaches into them.
inline constexpr std::string_view shiftingPrefix = "\xF0\x9F\x98\x80 e\xCC\x81.\n";

} // namespace veltrik::testing
