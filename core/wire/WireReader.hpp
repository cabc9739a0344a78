#pragma once

#include "core/base/Bytes.hpp"
#include "core/base/Geometry.hpp"
#include "core/wire/HelperWireError.hpp"

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace veltrik {

// The reader's cursor over one message body. Every read that needs more bytes than remain throws
// truncated; text and byte fields longer than the frame limit throw tooLarge before their bytes
// are looked for.
class WireReader {
public:
    explicit WireReader(std::span<const std::uint8_t> body) : body_(body) {}

    std::int64_t offset() const { return std::int64_t(offset_); }
    std::size_t remaining() const { return body_.size() - offset_; }
    bool atEnd() const { return offset_ == body_.size(); }

    std::uint8_t u8() { return *take(1); }
    std::uint16_t u16() {
        const auto* p = take(2);
        return std::uint16_t((p[0] << 8) | p[1]);
    }
    std::uint32_t u32() {
        const auto* p = take(4);
        return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    }
    std::int32_t i32() { return std::int32_t(u32()); }
    std::uint64_t u64() {
        const auto* p = take(8);
        std::uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
        return v;
    }
    float f32() { return std::bit_cast<float>(u32()); }
    double f64() { return std::bit_cast<double>(u64()); }
    // Any byte other than 0 is true.
    bool boolean() { return u8() != 0; }
    std::string text();
    Bytes bytes();
    Rect rect() {
        Rect r;
        r.origin.x = f64();
        r.origin.y = f64();
        r.size.width = f64();
        r.size.height = f64();
        return r;
    }
    std::optional<Rect> optionalRect() {
        if (!boolean()) return std::nullopt;
        return rect();
    }

private:
    const std::uint8_t* take(std::size_t n) {
        if (remaining() < n) throw HelperWireError::truncated();
        const auto* p = body_.data() + offset_;
        offset_ += n;
        return p;
    }
    std::span<const std::uint8_t> lengthPrefixed();

    std::span<const std::uint8_t> body_;
    std::size_t offset_ = 0;
};

} // namespace veltrik
