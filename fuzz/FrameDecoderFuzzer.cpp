// Feeds the input to a frame decoder as a received byte stream, cut into chunks whose sizes come
// from the input itself, and checks every message it yields.
#include "core/wire/HelperFrameDecoder.hpp"
#include "fuzz/RoundTrip.hpp"

#include <cstdint>

using namespace veltrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the chunk sizes; the rest is the stream.
    std::uint32_t state = 0x9E3779B9u ^ data[0];
    const std::uint8_t* stream = data + 1;
    const std::size_t length = size - 1;
    HelperFrameDecoder decoder;
    std::size_t offset = 0;
    std::size_t received = 0, consumed = 0;
    try {
        while (offset < length) {
            state = state * 1664525u + 1013904223u;
            const std::size_t chunk = std::min<std::size_t>(length - offset, 1 + (state >> 24) % 64);
            decoder.append(stream + offset, chunk);
            offset += chunk;
            received += chunk;
            while (true) {
                const std::size_t before = decoder.buffer().size();
                auto message = decoder.next();
                if (!message) break;
                // A frame is at least its prefix and one body byte.
                if (decoder.buffer().size() + 5 > before) std::abort();
                consumed += before - decoder.buffer().size();
                fuzz::checkRoundTrip(*message);
                // Framed again, it decodes to the same bytes.
                HelperFrameDecoder again;
                again.append(HelperProtocol::frame(*message));
                auto back = again.next();
                if (!back || back->encode() != message->encode() || !again.buffer().empty()) std::abort();
            }
            if (consumed + decoder.buffer().size() != received) std::abort();
        }
    } catch (const HelperWireError&) {
        // A bad frame ends the stream, as it ends a connection.
    }
    return 0;
}
