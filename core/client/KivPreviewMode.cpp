/*
 * Gives each preview mode a raw name and a display title, and finds a mode by comparing raw names.
 */
#include "core/client/KivPreviewMode.hpp"

namespace veltrik {

std::string_view rawValue(KivPreviewMode mode) {
    switch (mode) {
    case KivPreviewMode::off: return "off";
    case KivPreviewMode::trueSize: return "trueSize";
    case KivPreviewMode::scaledShape: return "scaledShape";
    }
    return "";
}

// Searches the list of modes, so a new mode must be added there as well as to the switch to be
// found.
std::optional<KivPreviewMode> kivPreviewMode(std::string_view raw) {
    for (auto mode : allKivPreviewModes)
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

std::string_view title(KivPreviewMode mode) {
    switch (mode) {
    case KivPreviewMode::off: return "Off";
    case KivPreviewMode::trueSize: return "Kiv true size";
    case KivPreviewMode::scaledShape: return "Kiv shape, scaled";
    }
    return "";
}

} // namespace veltrik
