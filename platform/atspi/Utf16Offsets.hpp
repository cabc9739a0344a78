#pragma once

#include <cstdint>
#include <string_view>

namespace veltrik {

// AT-SPI counts text offsets in code points; the helper's records count UTF-16 code units. These
// convert between the two over the element's UTF-8 text, clamping into the text.

// Code points before `codePoints` (clamped into 0…count) as UTF-16 units.
std::int64_t utf16Offset(std::string_view utf8, std::int64_t codePoints);

// The code point offset of a UTF-16 offset (clamped into 0…length); an offset that falls between
// the two halves of a surrogate pair counts as the start of that pair.
std::int64_t codePointOffset(std::string_view utf8, std::int64_t utf16Units);

// Length of the text in UTF-16 units.
std::int64_t utf16Length(std::string_view utf8);

} // namespace veltrik
