/*
 * Turns a session offer into JSON and back. Reading goes through small helpers that look up a key,
 * check its type and throw an error naming the key, so an offer is returned only when every
 * required field has decoded.
 */
#include "relay/RelaySessionOffer.hpp"

#include <nlohmann/json.hpp>

namespace veltrik {

namespace {

// The result refers into the object passed in, which must outlive it.
const nlohmann::json& member(const nlohmann::json& object, const char* key) {
    // Checked first, because find on an array or a string would report the key as missing rather
    // than the wrong type.
    if (!object.is_object()) throw RelayDecodingError(std::string("expected an object holding \"") + key + "\"");
    const auto found = object.find(key);
    if (found == object.end()) throw RelayDecodingError(std::string("missing key \"") + key + "\"");
    return *found;
}

std::string string(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    if (!value.is_string()) throw RelayDecodingError(std::string("\"") + key + "\" is not a string");
    return value.get<std::string>();
}

std::uint16_t port(const nlohmann::json& object, const char* key) {
    const auto& value = member(object, key);
    // A whole number (443 or 443.0, as JSON does not tell them apart); "443", 443.5, 65536 and -1 fail.
    if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 65535) return std::uint16_t(value.get<std::uint64_t>());
    // Reached by numbers stored as signed, such as -1 or a value set from an int in code. An
    // unsigned 70000 also gets here and fails the upper bound.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0 && value.get<std::int64_t>() <= 65535)
        return std::uint16_t(value.get<std::int64_t>());
    if (value.is_number_float()) {
        const double d = value.get<double>();
        // The range is tested before the cast, since converting a double outside it is undefined.
        // 443.5 casts to 443, which differs, so it fails.
        if (d >= 0 && d <= 65535 && d == double(std::uint16_t(d))) return std::uint16_t(d);
    }
    throw RelayDecodingError(std::string("\"") + key + "\" is not a port number");
}

} // namespace

RelaySessionOffer RelaySessionOffer::fromJSON(const nlohmann::json& object) {
    RelaySessionOffer offer;
    offer.sid = string(object, "sid");
    offer.ticket = string(object, "ticket");
    // If "relay" is not an object, the first lookup inside it throws.
    const auto& relay = member(object, "relay");
    offer.relay.id = string(relay, "id");
    offer.relay.host = string(relay, "host");
    offer.relay.port = port(relay, "port");
    return offer;
}

nlohmann::json RelaySessionOffer::toJSON() const {
    // Each pair that starts with a string becomes a key and its value, so the nested braces make
    // an object.
    return {{"sid", sid}, {"ticket", ticket}, {"relay", {{"id", relay.id}, {"host", relay.host}, {"port", relay.port}}}};
}

} // namespace veltrik
