/*
 * Writes variable-length fields as a 32-bit length and then the raw bytes; the checks run first,
 * so a refused field leaves the output as it was.
 */
#include "core/wire/WireWriter.hpp"

#include "core/wire/HelperWireError.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/base/Utf8.hpp"

namespace veltrik {

void WireWriter::text(std::string_view v) {
    if (std::int64_t(v.size()) > HelperProtocol::maxFrameLength) throw HelperWireError::tooLarge(std::int64_t(v.size()));
    if (!isValidUtf8(v)) throw HelperWireError::invalid("string is not UTF-8");
    u32(std::uint32_t(v.size()));
    out_.insert(out_.end(), v.begin(), v.end());
}

void WireWriter::bytes(std::span<const std::uint8_t> v) {
    if (std::int64_t(v.size()) > HelperProtocol::maxFrameLength) throw HelperWireError::tooLarge(std::int64_t(v.size()));
    // The limit checked above is far below 2^32, so the cast loses nothing.
    u32(std::uint32_t(v.size()));
    out_.insert(out_.end(), v.begin(), v.end());
}

} // namespace veltrik
