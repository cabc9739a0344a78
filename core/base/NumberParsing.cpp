/*
 * Reads a whole text as one number with std::from_chars. Both readers strip the sign themselves,
 * since from_chars refuses a leading plus, and accept a result only if the conversion used up
 * every character.
 */
#include "core/base/NumberParsing.hpp"

#include <cctype>
#include <charconv>
#include <system_error>

namespace veltrik {

std::optional<std::uint16_t> parseUInt16(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
    std::uint16_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 65536 fails with a range error and "12a" stops at the letter; both give nothing.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> parseDouble(std::string_view text) {
    bool negative = false;
    if (text.starts_with('+') || text.starts_with('-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    auto format = std::chars_format::general;
    if (text.starts_with("0x") || text.starts_with("0X")) {
        // from_chars does not know the prefix: "0x1p4" must reach it as "1p4", which gives 16.
        format = std::chars_format::hex;
        text.remove_prefix(2);
    }
    // from_chars takes a sign of its own; a second one is not part of the number.
    if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
    // Without this test "0xinf" would pass, since from_chars reads inf and nan in hex format too.
    if (format == std::chars_format::hex && !std::isxdigit(static_cast<unsigned char>(text.front())) &&
        text.front() != '.')
        return std::nullopt;
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, format);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return negative ? -value : value;
}

} // namespace veltrik
