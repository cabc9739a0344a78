/*
 * Builds the ordered list of endpoints to try and maps between session and relay ports. Order is
 * priority: the first copy of an endpoint keeps its place, and the limit cuts from the end.
 */
#include "core/model/HelperHostCandidates.hpp"

#include "core/model/HelperNetwork.hpp"

#include <algorithm>

namespace veltrik::HelperHostCandidates {

std::vector<HelperAddress> make(const std::optional<std::string>& host, std::uint16_t port,
                                const std::vector<HelperAddress>& primary,
                                const std::vector<HelperAddress>& secondary, std::int64_t limit) {
    std::vector<HelperAddress> list;
    // Reads list as filled so far, so the order of the calls below decides which duplicate stays.
    const auto append = [&list](const std::optional<std::string>& h, std::uint16_t p) {
        if (!h || h->empty()) return;
        const bool known = std::any_of(list.begin(), list.end(), [&](const HelperAddress& entry) {
            return HelperNetwork::sameEndpoint(entry.host, entry.port, *h, p);
        });
        if (!known) list.push_back(HelperAddress{*h, p});
    };
    const auto appendAll = [&append](const std::vector<HelperAddress>& addresses) {
        for (const auto& a : addresses) append(a.host, a.port);
    };

    // A missing host takes the next branch, where append ignores it and the secondary addresses
    // remain.
    if (primary.empty() && host && !HelperNetwork::isRemoteHost(*host)) {
        appendAll(secondary);
        append(host, port);
    } else if (primary.empty()) {
        append(host, port);
        appendAll(secondary);
    } else {
        append(host, port);
        appendAll(primary);
        appendAll(secondary);
    }
    // The limit is raised to at least 1 before the cast, since a negative value would turn into a
    // huge unsigned count.
    const std::size_t count = std::size_t(std::max<std::int64_t>(limit, 1));
    if (list.size() > count) list.resize(count);
    return list;
}

std::vector<HelperAddress> withRelayPorts(const std::vector<HelperAddress>& addresses) {
    std::vector<HelperAddress> result;
    result.reserve(addresses.size() * 2);
    for (const auto& address : addresses) {
        // The relay entry goes in first so that it is tried before the direct one: one remote
        // address on the default port becomes two entries.
        if (address.port == HelperProtocol::defaultPort && address.isRemote())
            result.push_back(HelperAddress{address.host, relayPort});
        result.push_back(address);
    }
    return result;
}

HelperAddress sessionAddress(std::string_view host, std::uint16_t port) {
    // Ports other than the relay's pass through unchanged.
    return HelperAddress{std::string(host), port == relayPort ? HelperProtocol::defaultPort : port};
}

} // namespace veltrik::HelperHostCandidates
