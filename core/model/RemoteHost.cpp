/*
 * Gives a saved host its list identity and its JSON form, in which the address is nested through
 * its own conversion.
 */
#include "core/model/RemoteHost.hpp"

#include "core/model/HelperNetwork.hpp"

#include <nlohmann/json.hpp>

namespace veltrik {

std::string RemoteHost::id() const {
    return HelperNetwork::normalizeHost(address.host) + ":" + std::to_string(address.port);
}

void to_json(nlohmann::json& json, const RemoteHost& host) {
    json = nlohmann::json{{"address", host.address}, {"label", host.label}};
}

void from_json(const nlohmann::json& json, RemoteHost& host) {
    // Both keys are required: at() throws when one is missing, which RemoteHostList::decoded turns
    // into an empty list.
    host.address = json.at("address").get<HelperAddress>();
    host.label = json.at("label").get<std::string>();
}

} // namespace veltrik
