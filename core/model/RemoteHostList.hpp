#pragma once

#include "core/base/Bytes.hpp"
#include "core/model/RemoteHost.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrik {

// The controller's saved hosts, most recently used first. Endpoints compare by port and
// normalised host; labels play no part in that.
struct RemoteHostList {
    std::vector<RemoteHost> hosts;

    static constexpr std::size_t maxHosts = 6;

    // The first maxHosts of the given hosts.
    static RemoteHostList limited(std::vector<RemoteHost> hosts);

    // Appends unless the endpoint is saved already or the list holds maxHosts or more.
    void add(std::string_view host, std::uint16_t port, std::string_view label);
    // Moves the endpoint to the front; an empty label keeps the saved one, else the description.
    void remember(std::string_view host, std::uint16_t port, std::string_view label);
    // Removes every entry with that endpoint.
    void remove(std::string_view host, std::uint16_t port);
    std::vector<HelperAddress> addresses() const;

    // {"hosts": [...]}; nothing when encoding fails (a text that is not UTF-8).
    std::optional<Bytes> jsonData() const;
    // The empty list when the bytes are absent or do not decode; kept as stored, however long.
    static RemoteHostList decoded(const std::optional<Bytes>& data);

    bool operator==(const RemoteHostList&) const = default;
};

} // namespace veltrik
