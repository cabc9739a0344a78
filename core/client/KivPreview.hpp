#pragma once

#include "core/base/Geometry.hpp"
#include "core/client/KivPreset.hpp"
#include "core/client/KivPreviewFrame.hpp"
#include "core/client/KivPreviewMode.hpp"

#include <optional>

// The outline a tablet draws of the foldable's panel, and the tablet's points per inch from a
// table of known screens.
namespace veltrik::KivPreview {

inline constexpr double defaultCornerRadius = 12.0;
// Room kept free on each side of the outline.
inline constexpr double margin = 12.0;

// The panel's physical size in inches: the outer panel for `outer`, else the inner one.
Size panelInches(KivPreset preset);

// None when the mode is off or a side of the container is not positive and finite.
std::optional<KivPreviewFrame> frame(KivPreviewMode mode, KivPreset preset, std::optional<double> pointsPerInch,
                                     Size container);

// The points per inch of a known screen from its pixel size (either orientation) and pixels per
// point; none for an unknown screen or a scale that is not positive and finite.
std::optional<double> pointsPerInch(double pixelWidth, double pixelHeight, double scale);

} // namespace veltrik::KivPreview
