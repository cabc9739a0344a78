#pragma once

#include "core/model/HelperProtocol.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrik {

// A host and port as a user typed them; equality is exact (no normalisation).
struct HelperAddress {
    std::string host;
    std::uint16_t port = HelperProtocol::defaultPort;

    // Parses what a user typed ("mac.local", "[fe80::1]:5000", "scheme://host:port/");
    // defaultPort when the text names no port.
    static std::optional<HelperAddress> parse(std::string_view text,
                                              std::uint16_t defaultPort = HelperProtocol::defaultPort);

    // As a user would type it; the default session port is left out.
    std::string description() const;
    bool isRemote() const;

    bool operator==(const HelperAddress&) const = default;
};

// JSON object {"host", "port"}; both keys required when decoding, other keys ignored. A port that
// is not a whole number from 0 to 65535 throws nlohmann::json::exception.
void to_json(nlohmann::json& json, const HelperAddress& address);
void from_json(const nlohmann::json& json, HelperAddress& address);

} // namespace veltrik

template <> struct std::hash<veltrik::HelperAddress> {
    std::size_t operator()(const veltrik::HelperAddress& a) const {
        return std::hash<std::string>()(a.host) ^ (std::size_t(a.port) * 0x9E3779B97F4A7C15ull);
    }
};
