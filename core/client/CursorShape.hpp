#pragma once

#include "core/client/CursorAnalysis.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace veltrik::CursorShape {

// Classifier thresholds.
inline constexpr double maxHotspotOffset = 0.15;
inline constexpr double minSymmetry = 0.7;
inline constexpr double minElongation = 3.0;
inline constexpr double angleTolerance = 15.0; // degrees
inline constexpr double maxEndRatio = 0.8;
inline constexpr std::int64_t minOpaquePixels = 12;

// The alpha byte of every pixel of an RGBA picture (4 bytes a pixel, rows top to bottom); empty
// when the size is empty, too large or the bytes are too few.
std::vector<std::uint8_t> alpha(std::span<const std::uint8_t> rgba, std::int64_t width, std::int64_t height);

// Measures the opaque pixels (alpha at least the threshold) of a row-major alpha picture and
// classifies the shape.
CursorAnalysis analyze(std::span<const std::uint8_t> alpha, std::int64_t width, std::int64_t height, std::int64_t hotX,
                       std::int64_t hotY, std::uint8_t threshold);

// A text I-beam: a tall thin stem with serifs at both ends as wide as the shape.
bool isIBeam(std::span<const std::uint8_t> alpha, std::int64_t width, std::int64_t height, std::uint8_t threshold);

} // namespace veltrik::CursorShape
