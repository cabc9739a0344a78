/*
 * Puts a 4-byte length before each outgoing body and cuts received bytes back into messages.
 * append() adds to storage_, and next() reads at start_ and moves it past each frame; compact()
 * later drops the consumed bytes. One chunk may complete several frames, so next() is called until
 * it returns nothing.
 */
#include "core/wire/HelperFrameDecoder.hpp"

#include "core/model/HelperProtocol.hpp"

#include <limits>

namespace veltrik {

Bytes HelperProtocol::frame(const HelperMessage& message) {
    // Holds the place of the length until the body's size is known; 258 becomes 0, 0, 1, 2.
    Bytes out(4, 0);
    message.encode(out);
    const std::size_t length = out.size() - 4;
    if (length > std::size_t(maxFrameLength)) throw HelperWireError::tooLarge(std::int64_t(length));
    out[0] = std::uint8_t(length >> 24);
    out[1] = std::uint8_t(length >> 16);
    out[2] = std::uint8_t(length >> 8);
    out[3] = std::uint8_t(length);
    return out;
}

void HelperFrameDecoder::append(std::span<const std::uint8_t> chunk) {
    storage_.insert(storage_.end(), chunk.begin(), chunk.end());
}

void HelperFrameDecoder::compact() {
    if (start_ == storage_.size()) {
        storage_.clear();
        // Don't keep the memory of one huge frame for the life of the connection.
        if (storage_.capacity() > (std::size_t(4) << 20)) Bytes().swap(storage_);
    } else if (start_ > 0) {
        storage_.erase(storage_.begin(), storage_.begin() + std::ptrdiff_t(start_));
    }
    start_ = 0;
}

std::optional<HelperMessage> HelperFrameDecoder::next() {
    const std::size_t available = storage_.size() - start_;
    if (available < 4) {
        compact();
        return std::nullopt;
    }
    const std::uint8_t* p = storage_.data() + start_;
    const std::uint32_t length =
        (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
    lastLength_ = length;
    // Both length checks throw before start_ moves, so another call meets the same frame again.
    if (length == 0) throw HelperWireError::invalid("empty frame");
    if (std::int64_t(length) > HelperProtocol::maxFrameLength) throw HelperWireError::tooLarge(length);
    if (available - 4 < length) {
        compact();
        return std::nullopt;
    }
    const std::span<const std::uint8_t> body(p + 4, length);
    start_ += 4 + std::size_t(length);
    // The frame has left the buffer whether or not its body decodes.
    struct Compact {
        // body points into storage_, so compaction waits for this destructor, which runs after
        // decode() returns or throws.
        HelperFrameDecoder& decoder;
        ~Compact() {
            if (decoder.start_ == decoder.storage_.size()) decoder.compact();
        }
    } compactWhenDrained{*this};
    return HelperMessage::decode(body);
}

} // namespace veltrik
