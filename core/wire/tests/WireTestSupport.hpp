/*
 * Helpers for tests that compare wire bytes. Expected bodies come from chained `Raw` calls or from
 * hex text through `hx`, and `cat` joins pieces; `hex` turns bytes back into text for failure
 * messages. `wireErrorOf` runs a callable and hands back the `HelperWireError` it threw, so a test
 * can inspect it.
 */
#pragma once

#include "core/base/Bytes.hpp"
#include "core/wire/HelperWireError.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace veltrik::test {

// Builds bodies byte by byte, independently of the codec's writer (and so able to write what the
// writer refuses, such as text that is not UTF-8).
struct Raw {
    Bytes bytes;

    Raw& u8(std::uint8_t v) {
        bytes.push_back(v);
        return *this;
    }
    // High byte first: `u16(0x0102)` appends 01 02. The wider integers split into halves and end
    // up here, so this line sets the byte order for them all.
    Raw& u16(std::uint16_t v) { return u8(std::uint8_t(v >> 8)).u8(std::uint8_t(v)); }
    Raw& u32(std::uint32_t v) { return u16(std::uint16_t(v >> 16)).u16(std::uint16_t(v)); }
    Raw& u64(std::uint64_t v) { return u32(std::uint32_t(v >> 32)).u32(std::uint32_t(v)); }
    // Copies the bit pattern without converting the value, so 1.0f becomes 3f 80 00 00.
    Raw& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    Raw& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
    Raw& str(std::string_view s) {
        // The prefix counts bytes, not characters: a two-byte UTF-8 letter gets length 2.
        u32(std::uint32_t(s.size()));
        bytes.insert(bytes.end(), s.begin(), s.end());
        return *this;
    }
    Raw& data(const Bytes& b) {
        u32(std::uint32_t(b.size()));
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    Raw& rect(double x, double y, double w, double h) { return f64(x).f64(y).f64(w).f64(h); }
    // Unlike `data`, adds no length prefix.
    Raw& append(const Bytes& b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Refers to the member itself, so the reference must not outlive this `Raw`.
    operator const Bytes&() const { return bytes; }
};

inline std::string hex(const Bytes& b, std::size_t limit = 96) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < b.size() && i < limit; ++i) {
        if (i) s += ' ';
        s += digits[b[i] >> 4];
        s += digits[b[i] & 15];
    }
    if (b.size() > limit) s += " ... (" + std::to_string(b.size()) + " bytes)";
    return s;
}

// "01 0006 0000 0003" -> bytes; spaces are only for the reader's eye.
inline Bytes hx(std::string_view s) {
    Bytes out;
    // -1 means no high digit is waiting; a pair may straddle skipped characters.
    int hi = -1;
    for (char c : s) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) hi = v;
        else {
            out.push_back(std::uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    // Non-fatal: an unpaired last digit is reported and dropped, and the whole bytes are still
    // returned.
    EXPECT_EQ(hi, -1) << "odd number of hex digits in " << s;
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The error `f` throws, or a failed expectation when it throws none.
inline std::optional<HelperWireError> wireErrorOf(const std::function<void()>& f) {
    try {
        f();
    } catch (const HelperWireError& e) {
        return e;
    }
    return std::nullopt;
}

} // namespace veltrik::test

namespace veltrik {
// GoogleTest finds this by argument-dependent lookup, hence `veltrik` and not `veltrik::test`.
inline void PrintTo(const HelperWireError& e, std::ostream* out) { *out << e.what(); }
} // namespace veltrik
