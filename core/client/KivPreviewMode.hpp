#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace veltrik {

// Whether the tablet draws the foldable's panel outline, at its real size or scaled to fit.
enum class KivPreviewMode : std::uint8_t { off, trueSize, scaledShape };

inline constexpr KivPreviewMode allKivPreviewModes[] = {KivPreviewMode::off, KivPreviewMode::trueSize,
                                                        KivPreviewMode::scaledShape};

// The case name.
std::string_view rawValue(KivPreviewMode mode);
// Exact, case-sensitive match of a raw value.
std::optional<KivPreviewMode> kivPreviewMode(std::string_view rawValue);
// "Off", "Kiv true size", "Kiv shape, scaled".
std::string_view title(KivPreviewMode mode);

} // namespace veltrik

template <> struct std::hash<veltrik::KivPreviewMode> {
    std::size_t operator()(veltrik::KivPreviewMode mode) const {
        return std::hash<std::string_view>{}(veltrik::rawValue(mode));
    }
};
