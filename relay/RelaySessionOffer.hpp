#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <stdexcept>
#include <string>

namespace veltrik {

// A rendezvous record that does not decode: a required key missing, of the wrong JSON type, or a
// number out of range. The text names the key, never the value.
class RelayDecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

    // "sid", "ticket" and "relay" {"id", "host", "port" a whole number 0-65535} are required with these
    // types; other keys are ignored, so an offer may sit inside a larger message. Throws
    // RelayDecodingError.
    static RelaySessionOffer fromJSON(const nlohmann::json& object);
    nlohmann::json toJSON() const;

    bool operator==(const RelaySessionOffer&) const = default;
};

} // namespace veltrik
