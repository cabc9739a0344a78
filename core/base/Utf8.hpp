#pragma once

#include <string_view>

namespace veltrik {

// Well-formed UTF-8 as Unicode defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF, no cut sequences. NUL is a character like any other.
bool isValidUtf8(std::string_view bytes);

} // namespace veltrik
