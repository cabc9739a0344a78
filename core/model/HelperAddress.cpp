/*
 * Turns typed text into a host and port, writes them back as text, and converts them to and from
 * JSON. Parsing strips the decoration around the address first, then chooses between bracketed,
 * bare and host:port forms by the brackets and the number of colons.
 */
#include "core/model/HelperAddress.hpp"

#include "core/model/HelperNetwork.hpp"
#include "core/base/NumberParsing.hpp"
#include "core/base/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace veltrik {
namespace {

// Port 0 is refused like unreadable text, so parse fails instead of falling back to the default
// port.
std::optional<std::uint16_t> portNumber(std::string_view text) {
    const auto port = parseUInt16(text);
    if (!port || *port == 0) return std::nullopt;
    return port;
}

} // namespace

std::optional<HelperAddress> HelperAddress::parse(std::string_view text, std::uint16_t defaultPort) {
    text = trimmingWhitespaceAndNewlines(text);
    // The scheme is dropped without being looked at.
    if (const auto scheme = text.find("://"); scheme != std::string_view::npos) text.remove_prefix(scheme + 3);
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty() || text.find(' ') != std::string_view::npos) return std::nullopt;

    std::string_view host;
    std::uint16_t port = defaultPort;
    if (text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // "[fe80::1]:5000" gives host fe80::1, without brackets, and rest ":5000"; an empty rest
        // keeps defaultPort.
        host = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            const auto parsed = portNumber(rest.substr(1));
            if (!parsed) return std::nullopt;
            port = *parsed;
        }
    } else if (std::count(text.begin(), text.end(), ':') != 1) {
        // No port, or an IPv6 address written without brackets: the whole text is the host.
        return HelperAddress{std::string(text), defaultPort};
    } else {
        const auto colon = text.find(':');
        host = text.substr(0, colon);
        const auto parsed = portNumber(text.substr(colon + 1));
        if (!parsed) return std::nullopt;
        port = *parsed;
    }
    // Reached by input such as "[]" or ":5000".
    if (host.empty()) return std::nullopt;
    return HelperAddress{std::string(host), port};
}

std::string HelperAddress::description() const {
    // Without brackets, fe80::1 with port 5000 would read back as one long host.
    std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    if (port != HelperProtocol::defaultPort) {
        // The largest port, 65535, needs five digits, so to_chars cannot run out of room.
        char digits[8];
        const auto end = std::to_chars(digits, digits + sizeof digits, port).ptr;
        text += ':';
        text.append(digits, end);
    }
    return text;
}

bool HelperAddress::isRemote() const { return HelperNetwork::isRemoteHost(host); }

void to_json(nlohmann::json& json, const HelperAddress& address) {
    json = nlohmann::json{{"host", address.host}, {"port", address.port}};
}

void from_json(const nlohmann::json& json, HelperAddress& address) {
    const auto& port = json.at("port");
    std::uint16_t value = 0;
    // The range is checked at full width before narrowing; otherwise 65537 would wrap to 1. Whole
    // floats such as 5000.0 are accepted below.
    if (port.is_number_unsigned() && port.get<std::uint64_t>() <= 65535) {
        value = std::uint16_t(port.get<std::uint64_t>());
    } else if (port.is_number_float() && port.get<double>() >= 0 && port.get<double>() <= 65535 &&
               std::trunc(port.get<double>()) == port.get<double>()) {
        value = std::uint16_t(port.get<double>());
    } else {
        throw nlohmann::json::type_error::create(302, "port is not a 16-bit unsigned number", &json);
    }
    // Both values are read before address is changed, so a throw leaves it as it was.
    address.host = json.at("host").get<std::string>();
    address.port = value;
}

} // namespace veltrik
