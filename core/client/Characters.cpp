#include "core/client/Characters.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <climits>
#include <cstdint>
#include <memory>

namespace veltrik {

namespace {

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

} // namespace

std::vector<std::string_view> characters(std::string_view utf8) {
    std::vector<std::string_view> out;
    if (utf8.empty()) return out;
    if (utf8.size() > std::size_t(INT32_MAX)) return {utf8};
    if (isAscii(utf8)) {
        // Only CR LF joins two ASCII characters into one.
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            const std::size_t n = (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ? 2 : 1;
            out.push_back(utf8.substr(i, n));
            i += n - 1;
        }
        return out;
    }
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // Indices of a UTF-8 UText are byte offsets into the original text.
    UText* text = utext_openUTF8(nullptr, utf8.data(), std::int64_t(utf8.size()), &status);
    if (!iterator || U_FAILURE(status)) {
        if (text) utext_close(text);
        out.push_back(utf8);
        return out;
    }
    iterator->setText(text, status);
    std::int32_t start = iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; end = iterator->next()) {
        out.push_back(utf8.substr(std::size_t(start), std::size_t(end - start)));
        start = end;
    }
    // The iterator keeps a reference to the UText; detach it before closing.
    iterator->setText(icu::UnicodeString());
    utext_close(text);
    if (out.empty()) out.push_back(utf8);
    return out;
}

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
    return ok && s.size() == 1 ? s.front() : char32_t(0xFFFFFFFF);
}

bool isLetter(char32_t c) { return c <= 0x10FFFF && u_isalpha(UChar32(c)) != 0; }

std::string uppercased(std::string_view utf8) {
    bool ok = false;
    scalars(utf8, ok);
    if (!ok) return std::string(utf8);
    auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size())));
    text.toUpper(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace veltrik
