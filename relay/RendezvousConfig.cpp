/*
 * Turns the base URL that the build passes as a macro into a ready configuration running on system
 * time.
 */
#include "relay/RendezvousConfig.hpp"

#ifndef VELTRIK_RENDEZVOUS_URL
#error "the build passes the rendezvous base URL (empty for none)"
#endif

namespace veltrik {

std::string RendezvousConfig::builtInBaseURL() { return VELTRIK_RENDEZVOUS_URL; }

RendezvousConfig RendezvousConfig::builtIn() {
    return {builtInBaseURL(), [] { return std::chrono::system_clock::now(); }};
}

} // namespace veltrik
