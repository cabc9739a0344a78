/*
 * Judges host texts by their spelling alone, without any name lookup. The host tests first reduce
 * the text to one normal form, then try the Tailscale forms, the IPv4 ranges, the IPv6 prefixes
 * and last the plain names. The dotted-quad parser does not normalise, so the host tests do that
 * before calling it.
 */
#include "core/model/HelperNetwork.hpp"

#include "core/base/Text.hpp"

namespace veltrik {

namespace HelperNetwork {

std::string normalizeHost(std::string_view host) {
    std::string h = lowercased(trimmingWhitespaceAndNewlines(host));
    // Brackets go before the zone: "[fe80::1%en0]" becomes "fe80::1%en0", then "fe80::1". Cutting
    // at the zone first would lose the closing bracket and leave the opening one.
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    if (const auto zone = h.find('%'); zone != std::string::npos) h.resize(zone);
    while (!h.empty() && h.back() == '.') h.pop_back();
    return h;
}

std::optional<std::array<int, 4>> ipv4Octets(std::string_view text) {
    std::array<int, 4> octets{};
    std::size_t index = 0;
    while (true) {
        const std::size_t dot = text.find('.');
        const std::string_view piece = text.substr(0, dot);
        // Checked before the store below, so a fifth piece never writes past the array; three
        // digits keep value at 999 or less.
        if (index == 4 || piece.empty() || piece.size() > 3) return std::nullopt;
        int value = 0;
        for (char c : piece) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + (c - '0');
        }
        if (value > 255) return std::nullopt;
        octets[index++] = value;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (index != 4) return std::nullopt;
    return octets;
}

bool isTailscaleIPv4(std::string_view text) {
    const auto octets = ipv4Octets(text);
    // The mask keeps the top two bits of the second octet, so 64 to 127 pass: 100 gives 64, while
    // 128 gives 128.
    return octets && (*octets)[0] == 100 && ((*octets)[1] & 0xC0) == 0x40;
}

bool isTailscaleHost(std::string_view host) {
    const std::string h = normalizeHost(host);
    return isTailscaleIPv4(h) || h.starts_with(tailscaleIPv6Prefix) || h.ends_with(tailscaleHostSuffix);
}

bool isRemoteHost(std::string_view host) {
    const std::string h = normalizeHost(host);
    if (h.empty()) return false;
    // Must precede the IPv6 test, because the Tailscale prefix begins with "fd", which counts as
    // local there.
    if (isTailscaleHost(h)) return true;
    constexpr std::string_view mappedPrefix = "::ffff:";
    if (h.starts_with(mappedPrefix)) {
        const std::string_view rest = std::string_view(h).substr(mappedPrefix.size());
        if (ipv4Octets(rest)) return isRemoteHost(rest);
    }
    if (const auto octets = ipv4Octets(h)) {
        const int a = (*octets)[0], b = (*octets)[1];
        if (a < 169) return a != 10 && a != 127;
        if (a == 169) return b != 254;
        if (a == 172) return !(b >= 16 && b <= 31);
        if (a == 192) return b != 168;
        return true;
    }
    if (h.find(':') != std::string::npos) {
        const bool local = h == "::1" || h.starts_with("fe8") || h.starts_with("fe9") || h.starts_with("fea") ||
                           h.starts_with("feb") || h.starts_with("fc") || h.starts_with("fd");
        return !local;
    }
    if (h.ends_with(".local")) return false;
    // A bare name without a dot counts as local.
    return h.find('.') != std::string::npos;
}

bool sameEndpoint(std::string_view hostA, std::uint16_t portA, std::string_view hostB, std::uint16_t portB) {
    return portA == portB && normalizeHost(hostA) == normalizeHost(hostB);
}

} // namespace HelperNetwork
} // namespace veltrik
