/*
 * Converts presets to their names and back, using one switch for both directions.
 */
#include "core/client/KivPreset.hpp"

namespace veltrik {

std::string_view rawValue(KivPreset preset) {
    switch (preset) {
    case KivPreset::native: return "native";
    case KivPreset::inner: return "inner";
    case KivPreset::outer: return "outer";
    }
    // Reached only by a value outside the named cases, which the switch leaves unhandled.
    return "";
}

std::optional<KivPreset> kivPreset(std::string_view raw) {
    for (auto preset : allKivPresets)
        if (rawValue(preset) == raw) return preset;
    return std::nullopt;
}

} // namespace veltrik
