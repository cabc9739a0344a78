// Close reasons, the peer's and the client's own: texts that come from the network or go into a
// close frame, kept apart from the connection's work.
#include "relay/MacPresenceClient.hpp"

#include "core/base/Utf8.hpp"
#include "core/smart/UnicodeText.hpp"

#include <charconv>

namespace veltrik {

namespace {

constexpr std::uint16_t noStatusReceived = 1005;

std::string decimal(std::int64_t value) {
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

} // namespace

MacPresenceClient::PeerClose MacPresenceClient::peerClose(std::uint16_t frameCode, std::string_view reasonData) {
    PeerClose close;
    close.code = frameCode == 0 ? noStatusReceived : frameCode; // 0: the frame carried no code
    if (isValidUtf8(reasonData)) close.reason = std::string(reasonData);
    close.lossReason = close.reason.empty() ? "close " + decimal(close.code) : close.reason;
    return close;
}

std::string MacPresenceClient::closeReason(std::string_view reason) {
    const auto limit = std::size_t(PresencePolicy::closeReasonBytes);
    // Whole user-perceived characters; a text that is not UTF-8 is cut on bytes, then shortened
    // to a whole sequence.
    std::size_t cut = 0;
    if (isValidUtf8(reason)) {
        int count = 0;
        for (const auto character : unicode::characters(reason)) {
            if (count == PresencePolicy::closeReasonCharacters || cut + character.size() > limit) break;
            cut += character.size();
            ++count;
        }
        if (cut > 0 || reason.empty()) return std::string(reason.substr(0, cut));
    }
    // No character fits whole: keep as many whole code points as fit.
    cut = std::min(reason.size(), limit);
    while (cut > 0 && cut < reason.size() && (std::uint8_t(reason[cut]) & 0xC0) == 0x80) --cut;
    return std::string(reason.substr(0, cut));
}

} // namespace veltrik
