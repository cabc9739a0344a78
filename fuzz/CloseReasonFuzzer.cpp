#include "core/base/Utf8.hpp"
#include "core/smart/UnicodeText.hpp"
#include "relay/MacPresenceClient.hpp"

#include <boost/beast/websocket/rfc6455.hpp>

#include <cstdlib>
#include <string_view>

// Close reasons both ways. Ours (any text, a localized error description say) is a prefix of the
// text that fits a close frame, never splits a character of UTF-8 text and keeps at most 120 of
// them. The peer's (the first two bytes are the frame's code, the rest its reason bytes) is kept
// only as UTF-8, and the loss always has a reason.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using veltrik::MacPresenceClient;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const auto ours = MacPresenceClient::closeReason(text);
    if (ours.size() > 123 || text.substr(0, ours.size()) != ours) std::abort();
    if (veltrik::isValidUtf8(text)) {
        if (!veltrik::isValidUtf8(ours)) std::abort();
        std::size_t characters = 0;
        for ([[maybe_unused]] const auto c : veltrik::unicode::characters(ours)) ++characters;
        if (characters > 120) std::abort();
    }
    // What goes into the frame: the websocket layer takes it as it is.
    const boost::beast::websocket::close_reason frame(boost::beast::websocket::close_code::going_away, ours);
    if (std::string_view(frame.reason.data(), frame.reason.size()) != ours) std::abort();

    if (size < 2) return 0;
    const std::uint16_t code = std::uint16_t(data[0] << 8 | data[1]);
    const auto peer = MacPresenceClient::peerClose(code, text.substr(2));
    if (peer.code != (code == 0 ? 1005 : code)) std::abort();
    if (!veltrik::isValidUtf8(peer.reason)) std::abort();
    if (!peer.reason.empty() && peer.reason != text.substr(2)) std::abort();
    if (peer.lossReason.empty()) std::abort();
    return 0;
}
