#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace veltrik {

// Which panel shape the controller lays its screen out as: its own area as it is, the foldable's
// inner panel or its outer panel.
enum class KivPreset : std::uint8_t { native, inner, outer };

inline constexpr KivPreset allKivPresets[] = {KivPreset::native, KivPreset::inner, KivPreset::outer};

// The case name.
std::string_view rawValue(KivPreset preset);
// Exact, case-sensitive match of a raw value.
std::optional<KivPreset> kivPreset(std::string_view rawValue);

} // namespace veltrik

template <> struct std::hash<veltrik::KivPreset> {
    std::size_t operator()(veltrik::KivPreset preset) const {
        return std::hash<std::string_view>{}(veltrik::rawValue(preset));
    }
};
