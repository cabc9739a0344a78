#pragma once

#include <cstddef>
#include <string_view>

namespace veltrik::unicode {

// Text equality as users see it: canonically equivalent texts (say a precomposed "é" and "e" with a
// combining accent) are equal. Byte-equal texts are always equal; a text that is not valid UTF-8
// equals only its own bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view utf8);

// Whitespace and line breaks: the Zs, Zl and Zp categories, tab, line feed to carriage return and U+0085.
bool isWhitespaceOrNewline(char32_t c);
// Punctuation: the P* categories.
bool isPunctuation(char32_t c);

// The text without leading and trailing whitespace and line breaks (and punctuation when asked).
std::string_view trimmed(std::string_view utf8, bool alsoPunctuation);

} // namespace veltrik::unicode
