/*
 * Decodes UTF-8 into code points and maps or classifies characters through ICU. Decoding goes
 * through scalars, whose flag tells an empty text from a malformed one, since both give an empty
 * list.
 */
#include "core/client/Characters.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>

namespace veltrik {

std::vector<char32_t> scalars(std::string_view utf8, bool& wellFormed) {
    std::vector<char32_t> out;
    wellFormed = true;
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    if (utf8.size() > std::size_t(INT32_MAX)) {
        wellFormed = false;
        return out;
    }
    const std::int32_t n = std::int32_t(utf8.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) {
            wellFormed = false;
            // What was decoded before the bad sequence is dropped too, so there is no partial
            // result.
            out.clear();
            return out;
        }
        out.push_back(char32_t(c));
    }
    return out;
}

char32_t singleScalar(std::string_view character) {
    bool ok = false;
    const auto s = scalars(character, ok);
    // The failure value lies above U+10FFFF, so no real scalar equals it and isLetter answers
    // false.
    return ok && s.size() == 1 ? s.front() : char32_t(0xFFFFFFFF);
}

bool isLetter(char32_t c) { return c <= 0x10FFFF && u_isalpha(UChar32(c)) != 0; }

std::string uppercased(std::string_view utf8) {
    bool ok = false;
    // Checked first because fromUTF8 would replace malformed sequences with U+FFFD; this also
    // ensures that the length fits 32 bits below.
    scalars(utf8, ok);
    if (!ok) return std::string(utf8);
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size())));
    text.toUpper(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace veltrik
