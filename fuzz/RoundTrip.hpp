#pragma once

#include "core/wire/HelperMessage.hpp"

#include <cstdio>
#include <cstdlib>

namespace veltrik::fuzz {

// Every decoded message must encode, and what it encodes to must decode and encode to the very
// same bytes. Bytes are compared, not messages, since NaN fields never compare equal.
inline void checkRoundTrip(const HelperMessage& message) {
    Bytes first;
    try {
        first = message.encode();
    } catch (const HelperWireError& e) {
        std::fprintf(stderr, "a decoded message does not encode: %s\n", e.what());
        std::abort();
    }
    Bytes second;
    try {
        second = HelperMessage::decode(first).encode();
    } catch (const HelperWireError& e) {
        std::fprintf(stderr, "an encoded message does not decode: %s\n", e.what());
        std::abort();
    }
    if (first != second) {
        std::fprintf(stderr, "encode(decode(encode(m))) differs from encode(m) for type %d\n", int(message.typeCode()));
        std::abort();
    }
}

} // namespace veltrik::fuzz
