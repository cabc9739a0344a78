#pragma once

#include "core/base/Bytes.hpp"
#include "core/model/HelperVideoCodec.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace veltrik {

// Conversions between the two ways NAL units are laid out: Annex B byte streams (start codes),
// as libavcodec reads and writes them, and 4-byte big-endian length prefixes, as the wire carries
// them.
namespace NalUnits {

using Unit = std::span<const std::uint8_t>;

// The units of an Annex B stream, without their start codes and trailing zero bytes. Bytes before
// the first start code are skipped.
std::vector<Unit> splitAnnexB(std::span<const std::uint8_t> stream);

// The units of a length-prefixed buffer; nothing when a length runs past the end or is 0.
std::optional<std::vector<Unit>> splitLengthPrefixed(std::span<const std::uint8_t> buffer);

void appendLengthPrefixed(Bytes& out, Unit unit);
void appendAnnexB(Bytes& out, Unit unit);

// The NAL unit type of a unit's header (0 for an empty unit).
int unitType(HelperVideoCodec codec, Unit unit);
// Sequence/picture parameter sets, and for HEVC the video parameter set.
bool isParameterSet(HelperVideoCodec codec, Unit unit);

} // namespace NalUnits
} // namespace veltrik
