/*
 * Extracts the machine's Tailscale address, DNS name and backend state from status JSON, or finds
 * the address among network interfaces. Both parse overloads run through parseBytes and parseJSON,
 * where a missing or mistyped key leaves its field absent instead of failing the whole parse. The
 * summary is then built from whichever fields are present.
 */
#include "core/model/TailscaleInfo.hpp"

#include "core/model/HelperNetwork.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace veltrik {
namespace {

using Json = nlohmann::json;

// The value of key when object is an object holding it, else null.
const Json* member(const Json* object, const char* key) {
    // Accepting null lets lookups be chained: a missing "Self" can be passed straight in and its
    // keys simply come back as missing.
    if (!object || !object->is_object()) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

// An empty array passes, since all_of holds for no elements. One entry that is not a string
// rejects the whole array.
bool isTextArray(const Json* value) {
    return value && value->is_array() &&
           std::all_of(value->begin(), value->end(), [](const Json& v) { return v.is_string(); });
}

std::optional<TailscaleInfo> parseJSON(const Json& root) {
    if (!root.is_object()) return std::nullopt;
    const Json* self = member(&root, "Self");
    if (self && !self->is_object()) self = nullptr;

    TailscaleInfo info;
    const Json* addresses = nullptr;
    // The top-level list is used only when the one in "Self" is missing or malformed. An empty or
    // address-free list in "Self" still wins and leaves ipv4 absent.
    if (isTextArray(member(self, "TailscaleIPs")))
        addresses = member(self, "TailscaleIPs");
    else if (isTextArray(member(&root, "TailscaleIPs")))
        addresses = member(&root, "TailscaleIPs");
    if (addresses) {
        for (const auto& entry : *addresses) {
            // get_ref throws on another type, so this relies on isTextArray having checked each
            // entry.
            const auto& text = entry.get_ref<const std::string&>();
            if (HelperNetwork::isTailscaleIPv4(text)) {
                info.ipv4 = text;
                break;
            }
        }
    }

    if (const Json* name = member(self, "DNSName"); name && name->is_string()) {
        std::string text = name->get<std::string>();
        while (!text.empty() && text.back() == '.') text.pop_back();
        // A name made only of dots ends up empty and counts as missing, while "box.net." becomes
        // "box.net".
        if (!text.empty()) info.dnsName = std::move(text);
    }
    if (const Json* state = member(&root, "BackendState"); state && state->is_string())
        info.backendState = state->get<std::string>();
    return info;
}

template <typename Iterator> std::optional<TailscaleInfo> parseBytes(Iterator begin, Iterator end) {
    // With exceptions off, malformed input yields a discarded value, which has to be tested before
    // the root is used.
    const Json root = Json::parse(begin, end, nullptr, /*allow_exceptions=*/false);
    if (root.is_discarded()) return std::nullopt;
    return parseJSON(root);
}

} // namespace

std::optional<TailscaleInfo> TailscaleInfo::parse(std::span<const std::uint8_t> statusJSON) {
    return parseBytes(statusJSON.begin(), statusJSON.end());
}

std::optional<TailscaleInfo> TailscaleInfo::parse(std::string_view statusJSON) {
    return parseBytes(statusJSON.begin(), statusJSON.end());
}

std::optional<std::string> TailscaleInfo::addressFromInterfaces(
    const std::vector<std::pair<std::string, std::string>>& interfaces) {
    // A "utun" interface wins over the Linux "tailscale" one, which wins over any other.
    const std::pair<std::string, std::string>* first = nullptr;
    const std::pair<std::string, std::string>* linuxTunnel = nullptr;
    for (const auto& entry : interfaces) {
        if (!HelperNetwork::isTailscaleIPv4(entry.second)) continue;
        // The best match ends the search at once. With matching addresses on eth0, tailscale0 and
        // utun3, in that order, the first two are only remembered and utun3 is returned.
        if (entry.first.starts_with("utun")) return entry.second;
        if (!linuxTunnel && entry.first.starts_with("tailscale")) linuxTunnel = &entry;
        if (!first) first = &entry;
    }
    if (linuxTunnel) return linuxTunnel->second;
    if (!first) return std::nullopt;
    return first->second;
}

std::string TailscaleInfo::summary() const {
    // The backend state appears only when there is neither an address nor a name; with either of
    // them it is left out of the line.
    if (!ipv4 && !dnsName) {
        if (!backendState) return "Tailscale not running";
        return "Tailscale " + *backendState + ", no address";
    }
    std::string text = "Tailscale";
    if (ipv4) text += " " + *ipv4;
    if (dnsName) text += " " + *dnsName;
    return text;
}

} // namespace veltrik
