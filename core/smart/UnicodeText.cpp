#include "core/smart/UnicodeText.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace veltrik::unicode {

namespace {

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

bool isWellFormed(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    const std::int32_t n = std::int32_t(s.size());
    for (std::int32_t i = 0; i < n;) {
        UChar32 c;
        U8_NEXT(p, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

icu::UnicodeString nfc(std::string_view s) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size())));
    if (U_FAILURE(status)) return text;
    auto result = normalizer->normalize(text, status);
    return U_SUCCESS(status) ? result : text;
}

} // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAscii(a) && isAscii(b)) return false;
    if (!isWellFormed(a) || !isWellFormed(b)) return false;
    return nfc(a) == nfc(b);
}

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    if (isAscii(utf8)) {
        // Only CR LF joins two ASCII characters into one cluster.
        std::size_t count = utf8.size();
        for (std::size_t i = 1; i < utf8.size(); ++i)
            if (utf8[i - 1] == '\r' && utf8[i] == '\n') --count;
        return count;
    }
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (!iterator) return utf8.size();
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size())));
    iterator->setText(text);
    std::size_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

bool isWhitespaceOrNewline(char32_t c) {
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(UChar32(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isPunctuation(char32_t c) { return u_ispunct(UChar32(c)) != 0; }

std::string_view trimmed(std::string_view utf8, bool alsoPunctuation) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const std::int32_t n = std::int32_t(utf8.size());
    auto strip = [&](UChar32 c) {
        return c >= 0 && (isWhitespaceOrNewline(char32_t(c)) || (alsoPunctuation && isPunctuation(char32_t(c))));
    };
    std::int32_t begin = 0;
    while (begin < n) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(p, next, n, c);
        if (!strip(c)) break;
        begin = next;
    }
    std::int32_t end = n;
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(p, begin, previous, c);
        if (!strip(c)) break;
        end = previous;
    }
    return utf8.substr(std::size_t(begin), std::size_t(end - begin));
}

} // namespace veltrik::unicode
