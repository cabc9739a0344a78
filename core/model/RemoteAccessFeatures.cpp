/*
 * Narrows the endpoints a controller may dial and the saved hosts it keeps when Tailscale is not
 * allowed. With Tailscale allowed, candidate building is handed over whole to
 * HelperHostCandidates. Otherwise the lists are filtered here, and the order of what remains is
 * kept.
 */
#include "core/model/RemoteAccessFeatures.hpp"

#include "core/model/HelperHostCandidates.hpp"
#include "core/model/HelperNetwork.hpp"
#include "core/model/RemoteHostList.hpp"

#include <algorithm>

namespace veltrik::RemoteAccessFeatures {

namespace {
constexpr std::int64_t candidateLimit = 6;
} // namespace

std::vector<HelperAddress> dialCandidates(const std::optional<HelperAddress>& primary,
                                          const std::vector<HelperAddress>& listedHosts,
                                          const std::vector<HelperAddress>& extraHosts, bool allowTailscale) {
    if (allowTailscale) {
        // A missing primary still passes a port, the protocol's default one, next to the absent
        // host.
        return HelperHostCandidates::make(primary ? std::optional(primary->host) : std::nullopt,
                                          primary ? primary->port : HelperProtocol::defaultPort, listedHosts,
                                          extraHosts, candidateLimit);
    }
    std::vector<HelperAddress> kept;
    // The primary goes in first, so when a listed host names the same endpoint the primary is the
    // one kept.
    if (primary && !HelperNetwork::isTailscaleHost(primary->host)) kept.push_back(*primary);
    for (const auto& host : listedHosts)
        if (!HelperNetwork::isTailscaleHost(host.host)) kept.push_back(host);

    std::vector<HelperAddress> result;
    for (const auto& entry : kept) {
        if (entry.host.empty()) continue;
        const bool known = std::any_of(result.begin(), result.end(), [&](const HelperAddress& r) {
            return HelperNetwork::sameEndpoint(r.host, r.port, entry.host, entry.port);
        });
        if (!known) result.push_back(entry);
    }
    return result;
}

std::vector<RemoteHost> filteredHosts(const std::vector<RemoteHost>& hosts) {
    std::vector<RemoteHost> kept;
    for (const auto& host : hosts)
        if (!HelperNetwork::isTailscaleHost(host.address.host)) kept.push_back(host);
    // Filtering comes before the cut so that Tailscale entries take up no places: of 8 hosts whose
    // first 3 are Tailscale, 5 remain, while cutting to 6 first would leave 3.
    return RemoteHostList::limited(std::move(kept)).hosts;
}

} // namespace veltrik::RemoteAccessFeatures
