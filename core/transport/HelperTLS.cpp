/*
 * Copies a key and identity into a parameter set whose other settings keep their defaults.
 */
#include "core/transport/HelperTLS.hpp"

namespace veltrik::HelperTLS {

Parameters parameters(std::span<const std::uint8_t> psk, std::string_view identity) {
    Parameters p;
    p.psk.assign(psk.begin(), psk.end());
    p.identity = std::string(identity);
    return p;
}

} // namespace veltrik::HelperTLS
