#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrik {

// This machine's Tailscale status, as far as the helper shows and sends it.
struct TailscaleInfo {
    std::optional<std::string> ipv4;         // always inside 100.64.0.0/10
    std::optional<std::string> dnsName;      // without trailing dots
    std::optional<std::string> backendState; // as the tool reports it

    // Reads the JSON that `tailscale status --json` prints. Nothing when it is not JSON or not an
    // object; keys of the wrong type count as missing. Never throws.
    static std::optional<TailscaleInfo> parse(std::span<const std::uint8_t> statusJSON);
    static std::optional<TailscaleInfo> parse(std::string_view statusJSON);

    // The Tailscale address among (interface name, IPv4 address) pairs, preferring a "utun"
    // interface, then this platform's "tailscale" one, over the others.
    static std::optional<std::string> addressFromInterfaces(
        const std::vector<std::pair<std::string, std::string>>& interfaces);

    // One line for the console and the status file.
    std::string summary() const;

    bool operator==(const TailscaleInfo&) const = default;
};

} // namespace veltrik
