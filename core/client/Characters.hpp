#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

// The single Unicode scalars of a text, or nothing when it is not well-formed UTF-8.
std::vector<char32_t> scalars(std::string_view utf8, bool& wellFormed);

// The one scalar of a character made of exactly one, else U+FFFFFFFF.
char32_t singleScalar(std::string_view character);

// Unicode letters: the L* general categories.
bool isLetter(char32_t c);

// Full Unicode upper-case mapping (root locale); malformed text is returned as it is.
std::string uppercased(std::string_view utf8);

} // namespace veltrik
