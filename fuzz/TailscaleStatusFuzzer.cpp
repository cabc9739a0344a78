#include "core/model/HelperNetwork.hpp"
#include "core/model/TailscaleInfo.hpp"

#include <cstdlib>

// Any bytes: the reader never throws or crashes, and an address it reports is a Tailscale one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto info = veltrik::TailscaleInfo::parse(std::span<const std::uint8_t>(data, size));
    if (info) {
        if (info->ipv4 && !veltrik::HelperNetwork::isTailscaleIPv4(*info->ipv4)) std::abort();
        if (info->dnsName && (info->dnsName->empty() || info->dnsName->back() == '.')) std::abort();
        (void)info->summary();
    }
    return 0;
}
