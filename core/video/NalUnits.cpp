/*
 * Cuts byte streams into NAL units and writes units back in either framing. Both splitters return
 * spans into the caller's buffer without copying, so that buffer must outlive them unchanged,
 * while the append functions copy the unit behind its prefix. The type checks read just the first
 * header byte.
 */
#include "core/video/NalUnits.hpp"

namespace veltrik::NalUnits {

std::vector<Unit> splitAnnexB(std::span<const std::uint8_t> s) {
    std::vector<Unit> units;
    const std::size_t n = s.size();
    // Position just past the start code of the unit being collected, or npos before the first.
    constexpr std::size_t none = std::size_t(-1);
    std::size_t begin = none;
    auto finish = [&](std::size_t end) {
        if (begin == none) return;
        while (end > begin && s[end - 1] == 0) --end; // zero bytes before a start code are padding
        if (end > begin) units.push_back(s.subspan(begin, end - begin));
    };
    std::size_t i = 0;
    while (i + 2 < n) {
        // A byte above 1 cannot belong to a 00 00 01 start code, so none of the three positions
        // that would include it can begin one.
        if (s[i + 2] > 1) {
            i += 3;
        } else if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            // With a four-byte start code, the extra leading zero lands at the end of the previous
            // unit, where finish trims it.
            finish(i);
            i += 3;
            begin = i;
        } else {
            ++i;
        }
    }
    finish(n);
    return units;
}

std::optional<std::vector<Unit>> splitLengthPrefixed(std::span<const std::uint8_t> b) {
    std::vector<Unit> units;
    std::size_t i = 0;
    while (i < b.size()) {
        if (b.size() - i < 4) return std::nullopt;
        const std::uint32_t len = std::uint32_t(b[i]) << 24 | std::uint32_t(b[i + 1]) << 16 |
                                  std::uint32_t(b[i + 2]) << 8 | std::uint32_t(b[i + 3]);
        i += 4;
        // Compared with the bytes left rather than as i + len, so a huge length cannot wrap
        // around.
        if (len == 0 || len > b.size() - i) return std::nullopt;
        units.push_back(b.subspan(i, len));
        i += len;
    }
    return units;
}

void appendLengthPrefixed(Bytes& out, Unit unit) {
    const auto len = std::uint32_t(unit.size());
    out.push_back(std::uint8_t(len >> 24));
    out.push_back(std::uint8_t(len >> 16));
    out.push_back(std::uint8_t(len >> 8));
    out.push_back(std::uint8_t(len));
    out.insert(out.end(), unit.begin(), unit.end());
}

void appendAnnexB(Bytes& out, Unit unit) {
    static constexpr std::uint8_t startCode[] = {0, 0, 0, 1};
    out.insert(out.end(), std::begin(startCode), std::end(startCode));
    out.insert(out.end(), unit.begin(), unit.end());
}

int unitType(HelperVideoCodec codec, Unit unit) {
    if (unit.empty()) return 0;
    // HEVC keeps the type in bits 1 to 6, so 0x40 gives 32; H.264 uses the low five, so 0x67 gives
    // 7.
    return codec == HelperVideoCodec::hevc ? (unit[0] >> 1) & 0x3f : unit[0] & 0x1f;
}

bool isParameterSet(HelperVideoCodec codec, Unit unit) {
    const int t = unitType(codec, unit);
    return codec == HelperVideoCodec::hevc ? (t >= 32 && t <= 34) : (t == 7 || t == 8);
}

} // namespace veltrik::NalUnits
