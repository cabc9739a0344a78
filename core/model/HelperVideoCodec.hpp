/*
 * Lists the video codecs and turns a raw byte into one; 0, 3 or any other unlisted byte gives
 * nothing, so no undeclared enum value comes out of the conversion.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace veltrik {

enum class HelperVideoCodec : std::uint8_t { h264 = 1, hevc = 2 };

inline constexpr HelperVideoCodec allHelperVideoCodecs[] = {HelperVideoCodec::h264, HelperVideoCodec::hevc};

inline std::optional<HelperVideoCodec> helperVideoCodec(std::uint8_t raw) {
    if (raw == 1) return HelperVideoCodec::h264;
    if (raw == 2) return HelperVideoCodec::hevc;
    return std::nullopt;
}

// The case name ("h264", "hevc").
inline std::string_view caseName(HelperVideoCodec codec) { return codec == HelperVideoCodec::hevc ? "hevc" : "h264"; }

} // namespace veltrik
