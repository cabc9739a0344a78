// Decodes the input as one message body.
#include "core/wire/HelperFrameDecoder.hpp"
#include "fuzz/RoundTrip.hpp"

#include <cstdint>
#include <optional>
#include <string>

using namespace veltrik;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> body(data, size);
    std::optional<HelperMessage> message;
    // The text is kept so that the framed run below can be compared with it. Another type of
    // exception is not caught and ends the run.
    std::optional<std::string> error;
    try {
        message = HelperMessage::decode(body);
    } catch (const HelperWireError& e) {
        error = e.what();
    }
    if (message) fuzz::checkRoundTrip(*message);

    // The same body inside a frame gives the same outcome.
    if (size > 0) {
        HelperFrameDecoder decoder;
        // The body length, high byte first: 300 bytes give 0, 0, 1, 44.
        const std::uint8_t prefix[4] = {std::uint8_t(size >> 24), std::uint8_t(size >> 16), std::uint8_t(size >> 8),
                                        std::uint8_t(size)};
        decoder.append(prefix, 4);
        decoder.append(body);
        std::optional<HelperMessage> framed;
        std::optional<std::string> framedError;
        try {
            framed = decoder.next();
            if (!framed) std::abort(); // a complete frame was there
        } catch (const HelperWireError& e) {
            framedError = e.what();
        }
        // This also catches one side failing while the other succeeds. Past it, a framed message
        // means that message is set too, so the next line can dereference it.
        if (framedError != error) std::abort();
        if (framed && framed->encode() != message->encode()) std::abort();
        // Holds after an error as well: the frame must have left the buffer even if its body did
        // not decode.
        if (!decoder.buffer().empty()) std::abort();
    }
    return 0;
}
