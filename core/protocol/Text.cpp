/*
 * Trims Unicode white space from both ends of UTF-8 text and lowercases text the same way under
 * every locale. Trimming decodes one sequence at a time at either end and stops at the first that
 * is not white space; the result is a view into the caller's bytes and lives no longer than they
 * do. Lowercasing builds a new string, with a byte loop for pure ASCII and ICU for the rest.
 */
#include "core/protocol/Text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>

namespace veltrik {
namespace {

bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the well-formed UTF-8 sequence text[at, at + length); anything else gives U+FFFD, which
// is never white space.
char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
    const auto byte = [&](std::size_t i) { return std::uint8_t(text[at + i]); };
    const std::uint8_t lead = byte(0);
    if (length == 1) return lead < 0x80 ? lead : 0xFFFD;
    std::size_t expected = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 0;
    if (expected != length) return 0xFFFD;
    // The shift leaves the lead byte's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E3
    // 80 80 starts as 3 and becomes 0x3000, a space.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0xFFFD;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    return c;
}

std::size_t sequenceLength(std::uint8_t lead) {
    if (lead < 0xC0) return 1;
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    return 4;
}

} // namespace

std::string_view trimmingWhitespaceAndNewlines(std::string_view text) {
    while (!text.empty()) {
        // The minimum keeps a sequence cut off by the end of the text in bounds; decode then sees
        // the wrong length and trimming stops.
        const std::size_t length = std::min(sequenceLength(std::uint8_t(text[0])), text.size());
        if (!isWhitespaceOrNewline(decode(text, 0, length))) break;
        text.remove_prefix(length);
    }
    while (!text.empty()) {
        // Step back over continuation bytes to the start of the last sequence (at most four).
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (std::uint8_t(text[start]) & 0xC0) == 0x80) --start;
        if (!isWhitespaceOrNewline(decode(text, start, text.size() - start))) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string lowercased(std::string_view text) {
    if (std::all_of(text.begin(), text.end(), [](char c) { return std::uint8_t(c) < 0x80; })) {
        std::string result(text);
        for (char& c : result)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return result;
    }
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
    // The root locale keeps language rules out, such as the Turkish one that turns "I" into a
    // dotless i.
    unicode.toLower(icu::Locale::getRoot());
    std::string result;
    unicode.toUTF8String(result);
    return result;
}

} // namespace veltrik
