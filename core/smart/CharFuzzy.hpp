#pragma once

#include <cstdint>
#include <string_view>

namespace veltrik {

// Tolerant comparison of single words, over user-perceived characters (canonically equivalent
// characters are equal).
namespace CharFuzzy {

// Levenshtein edit distance.
std::int64_t distance(std::string_view a, std::string_view b);
// 1 - distance / the larger character count; 1.0 for two empty words.
double similarity(std::string_view a, std::string_view b);
// Whether two words count as the same word: words under 4 characters must be equal, longer ones
// may differ in a quarter of their characters.
bool similar(std::string_view a, std::string_view b);

} // namespace CharFuzzy

} // namespace veltrik
