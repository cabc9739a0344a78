#pragma once

#include "core/model/HelperVideoCodec.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace veltrik {

// The controller's first message on a session.
struct HelperClientHello {
    std::uint16_t protocolVersion = 0;
    std::string deviceName;
    std::vector<HelperVideoCodec> codecs;
    std::uint32_t maxVideoWidth = 0;
    std::uint32_t maxVideoHeight = 0;

    bool operator==(const HelperClientHello&) const = default;
};

// The helper's answer, sent again at every restart of streaming.
struct HelperServerHello {
    std::uint16_t protocolVersion = 0;
    std::string macName;
    std::string helperID;
    double displayWidth = 0;
    double displayHeight = 0;
    std::uint32_t videoWidth = 0;
    std::uint32_t videoHeight = 0;
    HelperVideoCodec codec = HelperVideoCodec::h264;
    std::string capture;

    bool operator==(const HelperServerHello&) const = default;
};

} // namespace veltrik
