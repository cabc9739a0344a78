/*
 * Trims, quotes, filters and lowercases UTF-8 text for comparison and output. Trimming and
 * filtering walk whole code points with ICU's macros, so a multi-byte character is never split.
 * Quoting works on single bytes, and lowercasing converts to UTF-16 only when a byte outside ASCII
 * turns up.
 */
#include "core/base/Text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>

namespace veltrik {

namespace {

bool isControl(UChar32 cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
    // U8_NEXT and U8_PREV give a negative code point for a malformed sequence, which is kept.
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    // ICU's macros index with signed 32-bit offsets, hence the cap.
    const auto length = std::int32_t(std::min<std::size_t>(text.size(), INT32_MAX));
    std::int32_t begin = 0;
    while (begin < length) {
        // The macro advances a trial offset; begin follows only once the character has proved to
        // be white space.
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, length, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        // Steps back over one character but not past begin, so the two scans cannot cross.
        U8_PREV(p, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    // A view into the caller's bytes, valid only as long as they are.
    return text.substr(std::size_t(begin), std::size_t(end - begin));
}

std::string quoted(std::string_view text) {
    std::string out = "\"";
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative and fall into
    // the control range below.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u{";
                out += hex[c >> 4];
                out += hex[c & 15];
                out += '}';
            } else {
                // Bytes from 0x80 up pass unchanged, which keeps multi-byte characters whole.
                out += char(c);
            }
        }
    }
    return out + "\"";
}

std::string printableText(std::string_view text, std::size_t maxCharacters) {
    std::string out;
    out.reserve(std::min(text.size(), maxCharacters));
    std::size_t characters = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = std::int32_t(std::min<std::size_t>(text.size(), INT32_MAX));
    // Dropped control characters do not count towards the limit; replacement characters do.
    for (std::int32_t i = 0; i < length && characters < maxCharacters;) {
        const std::int32_t start = i;
        UChar32 cp;
        U8_NEXT(p, i, length, cp);
        if (cp < 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD for a malformed sequence
            ++characters;
        } else if (!isControl(cp)) {
            out.append(text.substr(std::size_t(start), std::size_t(i - start)));
            ++characters;
        }
    }
    return out;
}

std::string lowercased(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return std::uint8_t(c) < 0x80; })) {
        std::string result(text);
        for (char& c : result)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return result;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

} // namespace veltrik
