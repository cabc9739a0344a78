#pragma once

#include "core/base/Bytes.hpp"
#include "core/base/Geometry.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace veltrik {

// Appends primitive fields, big-endian, to a body. Text and byte fields that a reader would reject
// (longer than the frame limit, text not UTF-8) throw HelperWireError instead of being written.
class WireWriter {
public:
    explicit WireWriter(Bytes& out) : out_(out) {}

    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        out_.push_back(std::uint8_t(v >> 8));
        out_.push_back(std::uint8_t(v));
    }
    void u32(std::uint32_t v) {
        const std::uint8_t b[4] = {std::uint8_t(v >> 24), std::uint8_t(v >> 16), std::uint8_t(v >> 8),
                                   std::uint8_t(v)};
        out_.insert(out_.end(), b, b + 4);
    }
    void i32(std::int32_t v) { u32(std::uint32_t(v)); }
    void u64(std::uint64_t v) {
        std::uint8_t b[8];
        for (int i = 7; i >= 0; --i, v >>= 8) b[i] = std::uint8_t(v);
        out_.insert(out_.end(), b, b + 8);
    }
    void f32(float v) { u32(std::bit_cast<std::uint32_t>(v)); }
    void f64(double v) { u64(std::bit_cast<std::uint64_t>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void text(std::string_view v);
    void bytes(std::span<const std::uint8_t> v);
    void rect(const Rect& r) {
        f64(r.origin.x);
        f64(r.origin.y);
        f64(r.size.width);
        f64(r.size.height);
    }
    void optionalRect(const std::optional<Rect>& r) {
        boolean(r.has_value());
        if (r) rect(*r);
    }

private:
    Bytes& out_;
};

} // namespace veltrik
