#pragma once

#include "core/base/Bytes.hpp"
#include "core/wire/HelperMessage.hpp"

#include <cstddef>
#include <optional>
#include <span>

namespace veltrik {

namespace HelperProtocol {

// The message framed for the byte stream: its body's length as 4 bytes big-endian, then the body.
// Throws HelperWireError when the message cannot be encoded (see HelperMessage::encode) and
// tooLarge(length) when the body is longer than maxFrameLength, which no reader accepts.
Bytes frame(const HelperMessage& message);

} // namespace HelperProtocol

// Cuts a received byte stream into messages. Belongs to one connection and is used on its queue only.
class HelperFrameDecoder {
public:
    // Adds received bytes at the end of the buffer.
    void append(std::span<const std::uint8_t> chunk);
    void append(const void* data, std::size_t size) {
        append(std::span(static_cast<const std::uint8_t*>(data), size));
    }

    // The next complete message, or nothing while the buffer holds no complete frame. Throws
    // HelperWireError: for a bad length (the buffer is left as it was) or for a body that does not
    // decode (that frame has left the buffer).
    std::optional<HelperMessage> next();

    // The length field of the frame next() looked at last (0 before any), so a rejected frame can
    // be reported by its size.
    std::uint32_t lastLength() const { return lastLength_; }

    // The bytes received and not yet consumed.
    std::span<const std::uint8_t> buffer() const { return std::span(storage_).subspan(start_); }

private:
    void compact();

    Bytes storage_;
    std::size_t start_ = 0; // consumed bytes at the front of storage_
    std::uint32_t lastLength_ = 0;
};

} // namespace veltrik
