#pragma once

#include "core/transport/SecretBytes.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrik::HelperTLS {

// What both ends of a helper connection agree on: TLS 1.2 only, the one pre-shared-key suite
// TLS_PSK_WITH_AES_128_GCM_SHA256 (0x00A8), no certificates, and TCP tuned for interactive video.
// Holds the key; it is wiped when the parameters are dropped and never printed.
struct Parameters {
    SecretBytes psk;
    std::string identity;                        // sent as its raw UTF-8 bytes
    std::uint16_t minimumVersion = 0x0303;       // TLS 1.2
    std::uint16_t maximumVersion = 0x0303;
    std::string cipherList = "PSK-AES128-GCM-SHA256"; // 0x00A8, the only suite offered or accepted
    bool noDelay = true;
    bool keepalive = true;
    int keepaliveIdle = 5;         // seconds
    double connectionTimeout = 8;  // seconds, for reaching the peer (outgoing)
    std::uint8_t trafficClass = 0x88; // DSCP AF41, interactive video
    // Keeps at most this much unsent data in the kernel, so a send completes only once the link
    // takes it and the bytes in flight show a slow or stalled peer at once.
    int notSentLowWater = 128 * 1024;
};

Parameters parameters(std::span<const std::uint8_t> psk, std::string_view identity);

} // namespace veltrik::HelperTLS
