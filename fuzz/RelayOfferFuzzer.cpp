#include "relay/MacPresenceClient.hpp"
#include "relay/RelaySessionOffer.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

// Any text as a check-in message: no crash, and an offer it yields survives its own JSON, alone
// and as a "session" message.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using veltrik::RelaySessionOffer;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto offer = veltrik::MacPresenceClient::parseOffer(text);

    // The record decoder on its own, whatever the message's type.
    const auto value = nlohmann::json::parse(text, nullptr, false);
    std::optional<RelaySessionOffer> decoded;
    if (!value.is_discarded()) {
        try {
            decoded = RelaySessionOffer::fromJSON(value);
        } catch (const veltrik::RelayDecodingError&) {
        }
    }
    if (offer && (!decoded || *decoded != *offer)) std::abort();
    if (!decoded) return 0;
    if (RelaySessionOffer::fromJSON(decoded->toJSON()) != *decoded) std::abort();
    auto message = decoded->toJSON();
    message["type"] = "session";
    if (veltrik::MacPresenceClient::parseOffer(message.dump()) != decoded) std::abort();
    return 0;
}
