#pragma once

#include <cstdint>
#include <string>

namespace veltrik {

// The relay that a session offer names.
struct RelayEndpoint {
    std::string id;
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const RelayEndpoint&) const = default;
};

// An invitation from the rendezvous service to meet a controller at a relay.
struct RelaySessionOffer {
    std::string sid;
    std::string ticket;
    RelayEndpoint relay;

    bool operator==(const RelaySessionOffer&) const = default;
};

} // namespace veltrik
