#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace veltrik {

// The text without Unicode white space and line breaks at either end (U+0009 to U+000D, U+0085
// and the other White_Space characters). Works on UTF-8; a malformed sequence is kept.
std::string_view trimmingWhitespaceAndNewlines(std::string_view text);

// The text in double quotes for a log line or a description, with quotes, backslashes and control
// characters escaped ("\n", "\u{1b}").
std::string quoted(std::string_view text);

// Text fit to print or log: control characters dropped (C0, DEL, C1, line and paragraph
// separators, bidirectional embeddings, overrides and isolates), each malformed UTF-8 sequence
// replaced by U+FFFD, at most `maxCharacters` characters kept.
std::string printableText(std::string_view text, std::size_t maxCharacters = std::string_view::npos);

// Full Unicode lowercase mapping of UTF-8 text (root locale); ASCII text is mapped without ICU.
std::string lowercased(std::string_view text);

} // namespace veltrik
