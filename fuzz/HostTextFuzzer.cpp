#include "core/model/HelperAddress.hpp"
#include "core/model/HelperNetwork.hpp"
#include "core/model/RemoteHostList.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

namespace {

using veltrik::HelperAddress;
using veltrik::RemoteHostList;

bool holds(const RemoteHostList& list, const HelperAddress& a) {
    return std::any_of(list.hosts.begin(), list.hosts.end(), [&](const auto& e) {
        return veltrik::HelperNetwork::sameEndpoint(e.address.host, e.address.port, a.host, a.port);
    });
}

// Each line "<op><host text>[\t<label>]" edits the list: '+' adds, '*' remembers, '-' removes.
// A few dozen edits reach every rule; more only slow the search down.
void edit(RemoteHostList list, std::string_view script) {
    for (int edits = 0; !script.empty() && edits < 32; ++edits) {
        const auto end = std::min(script.find('\n'), script.size());
        std::string_view line = script.substr(0, end);
        script.remove_prefix(std::min(end + 1, script.size()));
        if (line.size() < 2) continue;
        const char op = line.front();
        line.remove_prefix(1);
        std::string_view label;
        if (const auto tab = line.find('\t'); tab != std::string_view::npos) {
            label = line.substr(tab + 1);
            line = line.substr(0, tab);
        }
        const auto address = HelperAddress::parse(line);
        if (!address) continue;
        const auto before = list.hosts.size();
        switch (op) {
        case '+':
            list.add(address->host, address->port, label);
            if (list.hosts.size() > std::max(before, RemoteHostList::maxHosts) || !(holds(list, *address) || before >= RemoteHostList::maxHosts)) std::abort();
            break;
        case '*':
            list.remember(address->host, address->port, label);
            if (list.hosts.empty() || list.hosts.front().address != *address || list.hosts.size() > std::max(before, RemoteHostList::maxHosts))
                std::abort();
            if (list.hosts.front().label.empty()) std::abort();
            break;
        case '-':
            list.remove(address->host, address->port);
            if (holds(list, *address)) std::abort();
            break;
        default: continue;
        }
        if (list.addresses().size() != list.hosts.size()) std::abort();
        if (const auto encoded = list.jsonData(); encoded && RemoteHostList::decoded(encoded) != list) std::abort();
    }
}

} // namespace

// Typed host texts and stored host lists: parsing never crashes, a parsed address always has a
// host, a decoded list survives being encoded again, and edits keep the list's rules.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto address = veltrik::HelperAddress::parse(text)) {
        if (address->host.empty()) std::abort();
        (void)address->description();
        (void)address->isRemote();
    }
    (void)veltrik::HelperNetwork::isRemoteHost(text);
    (void)veltrik::HelperNetwork::isTailscaleHost(text);
    const auto list = veltrik::RemoteHostList::decoded(veltrik::Bytes(data, data + size));
    if (const auto encoded = list.jsonData(); encoded && veltrik::RemoteHostList::decoded(encoded) != list) std::abort();
    // The stored list, or up to the first blank line a limited list of nothing, then the edits.
    const auto split = text.find("\n\n");
    const auto stored = split == std::string_view::npos ? list
                                                         : RemoteHostList::decoded(veltrik::Bytes(data, data + split));
    edit(RemoteHostList::limited(stored.hosts), split == std::string_view::npos ? text : text.substr(split + 2));
    return 0;
}
