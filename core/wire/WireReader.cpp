/*
 * Reads variable-length fields, each a big-endian 32-bit length and then that many bytes, and
 * returns owning copies of them.
 */
#include "core/wire/WireReader.hpp"

#include "core/model/HelperProtocol.hpp"
#include "core/base/Utf8.hpp"

namespace veltrik {

std::span<const std::uint8_t> WireReader::lengthPrefixed() {
    const std::uint32_t length = u32();
    if (std::int64_t(length) > HelperProtocol::maxFrameLength) throw HelperWireError::tooLarge(length);
    const auto* p = take(length);
    // The span points into the body, so callers must copy what they keep beyond it, as text and
    // bytes do.
    return {p, length};
}

std::string WireReader::text() {
    const auto field = lengthPrefixed();
    const std::string_view value(reinterpret_cast<const char*>(field.data()), field.size());
    if (!isValidUtf8(value)) throw HelperWireError::invalid("string is not UTF-8");
    return std::string(value);
}

Bytes WireReader::bytes() {
    const auto field = lengthPrefixed();
    return Bytes(field.begin(), field.end());
}

} // namespace veltrik
