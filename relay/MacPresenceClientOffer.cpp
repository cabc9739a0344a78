// The offers in the service's check-in messages, kept apart from the connection's work: they are
// text from the network.
#include "relay/MacPresenceClient.hpp"

#include <nlohmann/json.hpp>

namespace veltrik {

std::optional<RelaySessionOffer> MacPresenceClient::parseOffer(std::string_view text) {
    const auto message = nlohmann::json::parse(text, nullptr, false);
    if (message.is_discarded() || !message.is_object()) return std::nullopt;
    const auto type = message.find("type");
    if (type == message.end() || !type->is_string() || type->get_ref<const std::string&>() != "session")
        return std::nullopt;
    try {
        return RelaySessionOffer::fromJSON(message);
    } catch (const RelayDecodingError&) {
        return std::nullopt;
    }
}

} // namespace veltrik
