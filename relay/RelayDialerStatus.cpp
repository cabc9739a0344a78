// The relay's status lines, apart from the dial: they are bytes from the network.
#include "relay/RelayDialer.hpp"

#include "core/smart/UnicodeText.hpp"

#include <unicode/unistr.h>

#include <algorithm>

namespace veltrik {

namespace {

std::string decodedLine(const std::uint8_t* begin, const std::uint8_t* end) {
    // Invalid sequences become U+FFFD; nothing is trimmed.
    std::string text;
    icu::UnicodeString::fromUTF8(icu::StringPiece(reinterpret_cast<const char*>(begin), std::int32_t(end - begin)))
        .toUTF8String(text);
    return text;
}

// Adds up the byte sizes of the leading characters, so the cut falls between two characters and
// not inside a UTF-8 sequence. A text with fewer than count characters comes back whole.
std::string firstCharacters(const std::string& text, std::size_t count) {
    std::size_t cut = 0, taken = 0;
    for (const auto character : unicode::characters(text)) {
        if (taken == count) break;
        cut += character.size();
        ++taken;
    }
    return text.substr(0, cut);
}

} // namespace

// An unfinished line stays at the front of the buffer, so the caller appends what arrives next and
// calls again.
RelayDialer::Status RelayDialer::parseStatus(Bytes& buffer) {
    for (;;) {
        const auto feed = std::find(buffer.begin(), buffer.end(), std::uint8_t('\n'));
        if (feed == buffer.end()) {
            // 256 bytes without a line feed still wait for more; 257 throw.
            if (buffer.size() > maxStatusLine) throw RelayError::relayProtocol("status line too long");
            return Status::needMore;
        }
        const std::string line = decodedLine(buffer.data(), buffer.data() + (feed - buffer.begin()));
        // The line was copied out first, and is consumed even when it makes the call throw.
        // "WAIT\nOK\nabc" ends as done with "abc" left.
        buffer.erase(buffer.begin(), feed + 1);
        if (line == "OK") return Status::done;
        if (line == "WAIT") continue;
        // "ERR busy" gives the reason "busy"; a bare "ERR" lacks the space and counts as
        // unexpected.
        if (line.rfind("ERR ", 0) == 0) throw RelayError::relayRefused(line.substr(4));
        throw RelayError::relayProtocol("unexpected " + firstCharacters(line, 40));
    }
}

} // namespace veltrik
