/*
 * Converts between bytes and hexadecimal text, two digits per byte with the high nibble first;
 * toHex writes lowercase and fromHex reads both cases.
 */
#pragma once

#include "core/base/Bytes.hpp"

#include <string>
#include <string_view>

namespace veltrik::test {

inline Bytes fromHex(std::string_view hex) {
    Bytes out;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return c - 'A' + 10;
    };
    // An unpaired last digit is dropped: "0a1" gives the single byte 0x0a.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(std::uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
    return out;
}

template <class Container>
std::string toHex(const Container& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out.push_back(digits[std::uint8_t(b) >> 4]);
        out.push_back(digits[std::uint8_t(b) & 15]);
    }
    return out;
}

} // namespace veltrik::test
