#pragma once

#include "core/base/Geometry.hpp"

// The foldable's two panels: pixels, pixels per inch, diagonals in inches and aspects
// (width / height).
namespace veltrik::KivMetrics {

inline constexpr Size innerPixels{2670, 1878};
inline constexpr double innerPPI = 430;
inline constexpr Size outerPixels{1398, 2034};
inline constexpr double outerPPI = 460;
inline constexpr double innerDiagonal = 7.6;
inline constexpr double innerAspect = 2670.0 / 1878.0;
inline constexpr double outerDiagonal = 5.4;
inline constexpr double outerAspect = 1398.0 / 2034.0;
inline constexpr Size innerInches{innerPixels.width / innerPPI, innerPixels.height / innerPPI};
inline constexpr Size outerInches{outerPixels.width / outerPPI, outerPixels.height / outerPPI};
// The share of the closed phone's height that holds the controls.
inline constexpr double controlsShare = 0.18;

} // namespace veltrik::KivMetrics
