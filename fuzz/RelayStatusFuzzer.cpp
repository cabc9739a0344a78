#include "core/base/Utf8.hpp"
#include "relay/RelayDialer.hpp"
#include "relay/RelayError.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

// The relay's answer to the handshake as it arrives: the first byte sets the size of the reads
// (1 to 256), the rest is the stream. The parser never crashes; "OK" leaves exactly the bytes after
// its line; a read that needs more holds no line feed and at most 256 bytes; failures are the
// refusal or the protocol error, with texts of the fixed forms.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using veltrik::RelayDialer;
    using veltrik::RelayError;
    if (size == 0) return 0;
    const std::size_t step = std::size_t(data[0]) + 1;
    const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
    veltrik::Bytes buffer;
    std::size_t fed = 0;
    while (fed < stream.size()) {
        const auto chunk = stream.substr(fed, step);
        buffer.insert(buffer.end(), chunk.begin(), chunk.end());
        fed += chunk.size();
        try {
            if (RelayDialer::parseStatus(buffer) == RelayDialer::Status::done) {
                // The leftover and what was not read yet are the stream after the first "OK" line
                // that follows only "WAIT" lines.
                std::size_t at = 0;
                for (;;) {
                    const auto feed = stream.find('\n', at);
                    if (feed == std::string_view::npos) std::abort();
                    const auto line = stream.substr(at, feed - at);
                    at = feed + 1;
                    if (line == "OK") break;
                    if (line != "WAIT") std::abort();
                }
                const std::string rest(buffer.begin(), buffer.end());
                if (rest + std::string(stream.substr(fed)) != stream.substr(at)) std::abort();
                return 0;
            }
            if (std::find(buffer.begin(), buffer.end(), std::uint8_t('\n')) != buffer.end()) std::abort();
            if (buffer.size() > RelayDialer::maxStatusLine) std::abort();
        } catch (const RelayError& error) {
            if (!veltrik::isValidUtf8(error.text())) std::abort();
            if (error.kind() == RelayError::Kind::relayProtocol) {
                if (error.text() != "status line too long" && error.text().rfind("unexpected ", 0) != 0) std::abort();
            } else if (error.kind() != RelayError::Kind::relayRefused) {
                std::abort();
            }
            return 0;
        }
    }
    return 0;
}
