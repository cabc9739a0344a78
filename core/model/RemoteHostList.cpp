/*
 * Keeps the saved hosts in one vector whose order carries the recency: remember puts an entry at
 * the front, add puts it at the end. Lookups go through one endpoint predicate, so labels never
 * decide whether two entries match. The list is stored as JSON bytes, and encoding or decoding
 * problems reported by the JSON library become an empty result instead of an exception.
 */
#include "core/model/RemoteHostList.hpp"

#include "core/model/HelperNetwork.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace veltrik {
namespace {

// The returned predicate holds a view of host, not a copy, so it must be used while the caller's
// text is still alive.
auto sameEndpointAs(std::string_view host, std::uint16_t port) {
    return [host, port](const RemoteHost& entry) {
        return HelperNetwork::sameEndpoint(entry.address.host, entry.address.port, host, port);
    };
}

} // namespace

RemoteHostList RemoteHostList::limited(std::vector<RemoteHost> hosts) {
    if (hosts.size() > maxHosts) hosts.resize(maxHosts);
    return RemoteHostList{std::move(hosts)};
}

void RemoteHostList::add(std::string_view host, std::uint16_t port, std::string_view label) {
    if (hosts.size() >= maxHosts || std::any_of(hosts.begin(), hosts.end(), sameEndpointAs(host, port))) return;
    hosts.push_back(RemoteHost{{std::string(host), port}, std::string(label)});
}

void RemoteHostList::remember(std::string_view host, std::uint16_t port, std::string_view label) {
    std::string chosen(label);
    if (const auto found = std::find_if(hosts.begin(), hosts.end(), sameEndpointAs(host, port));
        found != hosts.end()) {
        // The saved label has to be copied before the erase below destroys the entry.
        if (chosen.empty()) chosen = found->label;
        hosts.erase(found);
    }
    HelperAddress address{std::string(host), port};
    // Reached with an empty label only when the endpoint is new or its saved label was empty too.
    if (chosen.empty()) chosen = address.description();
    hosts.insert(hosts.begin(), RemoteHost{std::move(address), std::move(chosen)});
    // A new endpoint in a full list makes 7 entries, and the last one, the least recently used,
    // drops off.
    if (hosts.size() > maxHosts) hosts.resize(maxHosts);
}

void RemoteHostList::remove(std::string_view host, std::uint16_t port) {
    std::erase_if(hosts, sameEndpointAs(host, port));
}

std::vector<HelperAddress> RemoteHostList::addresses() const {
    std::vector<HelperAddress> result;
    result.reserve(hosts.size());
    for (const auto& entry : hosts) result.push_back(entry.address);
    return result;
}

std::optional<Bytes> RemoteHostList::jsonData() const {
    try {
        // dump() throws on text that is not valid UTF-8, which is why encoding sits inside the try
        // block.
        const std::string text = nlohmann::json{{"hosts", hosts}}.dump();
        return Bytes(text.begin(), text.end());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

RemoteHostList RemoteHostList::decoded(const std::optional<Bytes>& data) {
    if (!data) return {};
    try {
        const auto json = nlohmann::json::parse(data->begin(), data->end());
        return RemoteHostList{json.at("hosts").get<std::vector<RemoteHost>>()};
    } catch (const nlohmann::json::exception&) {
        return {};
    }
}

} // namespace veltrik
