#include "core/base/Utf8.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace veltrik {

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        // Skip ASCII eight bytes at a time; most texts on the wire are plain ASCII.
        while (i + 8 <= size) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= size) break;
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        // U8_NEXT works on 32-bit offsets; walk long texts in windows that end on a lead byte.
        const std::size_t window = std::min<std::size_t>(size - i, std::size_t(1) << 30);
        std::int32_t j = 0;
        const std::int32_t n = std::int32_t(window);
        UChar32 c;
        U8_NEXT(p + i, j, n, c);
        if (c < 0) return false;
        i += std::size_t(j);
    }
    return true;
}

} // namespace veltrik
