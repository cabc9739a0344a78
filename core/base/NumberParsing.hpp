#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrik {

// Whole-text number readers that ignore the process locale (a point is the decimal separator).

// Decimal digits with an optional leading "+", value 0 to 65535.
std::optional<std::uint16_t> parseUInt16(std::string_view text);

// One floating-point number and nothing else: optional sign, decimal or "0x" hexadecimal form,
// exponent, "inf", "infinity", "nan"; no white space. A value outside the range of a double gives
// nothing.
std::optional<double> parseDouble(std::string_view text);

} // namespace veltrik
