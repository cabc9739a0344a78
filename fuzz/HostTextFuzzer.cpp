#include "core/model/HelperAddress.hpp"
#include "core/model/HelperNetwork.hpp"
#include "core/model/RemoteHostList.hpp"

#include <cstdlib>
#include <string_view>

// Typed host texts and stored host lists: parsing never crashes, a parsed address always has a
// host, and a decoded list survives being encoded again.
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
    return 0;
}
