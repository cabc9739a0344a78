/*
 * Turns fold modes into text and back; the reading side compares against rawValue, so both
 * directions share one set of names.
 */
#include "core/client/FoldMode.hpp"

namespace veltrik {

std::string_view rawValue(FoldMode mode) {
    switch (mode) {
    case FoldMode::unfolded: return "unfolded";
    case FoldMode::laptopPose: return "laptopPose";
    case FoldMode::closed: return "closed";
    }
    return "";
}

std::optional<FoldMode> foldMode(std::string_view raw) {
    for (auto mode : allFoldModes)
        if (rawValue(mode) == raw) return mode;
    return std::nullopt;
}

} // namespace veltrik
