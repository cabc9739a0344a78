#pragma once

#include "core/base/Bytes.hpp"
#include "core/model/HelperVideoCodec.hpp"

#include <cstdint>
#include <vector>

namespace veltrik {

// One encoded picture with its parameter sets carried beside it. `data` holds NAL units, each
// preceded by a 4-byte big-endian length; each parameter set is one NAL unit without a prefix.
struct HelperVideoFrame {
    bool isKeyframe = false;
    HelperVideoCodec codec = HelperVideoCodec::h264;
    std::uint32_t frameNumber = 0;
    double captureTime = 0; // HostClock seconds
    double sendTime = 0;    // HostClock seconds
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<Bytes> parameterSets;
    Bytes data;

    bool operator==(const HelperVideoFrame&) const = default;
};

} // namespace veltrik
