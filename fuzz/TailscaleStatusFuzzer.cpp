#include "core/model/HelperNetwork.hpp"
#include "core/model/TailscaleInfo.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

namespace {

// Lines "<interface> <address>" as the interface list; the chosen address is a Tailscale one of
// the list, from a "utun" interface whenever one has such an address.
void chooseInterface(std::string_view text) {
    std::vector<std::pair<std::string, std::string>> interfaces;
    while (!text.empty()) {
        const auto end = std::min(text.find('\n'), text.size());
        const auto line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        const auto space = line.find(' ');
        if (space == std::string_view::npos) continue;
        interfaces.emplace_back(std::string(line.substr(0, space)), std::string(line.substr(space + 1)));
    }
    const auto chosen = veltrik::TailscaleInfo::addressFromInterfaces(interfaces);
    bool anyTailscale = false, utunTailscale = false;
    for (const auto& [name, address] : interfaces) {
        if (!veltrik::HelperNetwork::isTailscaleIPv4(address)) continue;
        anyTailscale = true;
        utunTailscale |= name.starts_with("utun");
    }
    if (chosen.has_value() != anyTailscale) std::abort();
    if (!chosen) return;
    if (!veltrik::HelperNetwork::isTailscaleIPv4(*chosen)) std::abort();
    const auto from = std::find_if(interfaces.begin(), interfaces.end(), [&](const auto& i) {
        return i.second == *chosen && (!utunTailscale || i.first.starts_with("utun"));
    });
    if (from == interfaces.end()) std::abort();
}

} // namespace

// Any bytes: the reader never throws or crashes, and an address it reports is a Tailscale one;
// read as an interface list, the same bytes pick an address by the interface rule.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto info = veltrik::TailscaleInfo::parse(std::span<const std::uint8_t>(data, size));
    if (info) {
        if (info->ipv4 && !veltrik::HelperNetwork::isTailscaleIPv4(*info->ipv4)) std::abort();
        if (info->dnsName && (info->dnsName->empty() || info->dnsName->back() == '.')) std::abort();
        if (info->summary().empty()) std::abort();
    }
    chooseInterface(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
