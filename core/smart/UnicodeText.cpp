/*
 * Compares, normalises, splits and trims Unicode text, with ICU doing the work that plain byte
 * loops cannot. Several functions settle ASCII input by bytes first and hand ICU only the rest.
 * Equality and canonical forms rest on NFC composition, while word normalisation and character
 * splitting walk grapheme clusters with one break iterator per thread, which has to be given a
 * text before it is moved. When ICU cannot supply a normaliser or iterator, functions return a
 * simpler result instead of reporting an error.
 */
#include "core/smart/UnicodeText.hpp"

#include <algorithm>

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <memory>

namespace veltrik::unicode {

namespace {

bool isAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// U8_NEXT advances i past one sequence and yields a negative code point when that sequence is
// malformed, so the first bad one ends the scan. Empty text counts as well formed.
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

// If ICU fails at either step the text comes back unchanged, so callers get usable text but not
// necessarily composed text.
icu::UnicodeString nfc(const icu::UnicodeString& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return text;
    auto result = normalizer->normalize(text, status);
    return U_SUCCESS(status) ? result : text;
}

icu::UnicodeString nfc(std::string_view s) {
    return nfc(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size()))));
}

// Created on a thread's first call and kept for later ones; if creation failed, that thread keeps
// getting null, so callers check for it. The position and text inside are shared by all users on
// the thread: finish one walk before calling another function that sets a text. The root locale
// keeps boundaries independent of the user's language.
icu::BreakIterator* characterIterator() {
    UErrorCode status = U_ZERO_ERROR;
    thread_local std::unique_ptr<icu::BreakIterator> iterator(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    return iterator.get();
}

bool isAsciiLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Drops everything but letters and digits, so "Don't" becomes "dont" and "--" becomes an empty
// word.
std::string asciiWord(std::string_view s) {
    std::string word;
    for (char c : s)
        if (isAsciiLetterOrDigit(c)) word += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
    return word;
}

// Lowercase, compose, then keep whole letter or number characters.
std::string unicodeWord(icu::UnicodeString text) {
    // Lowercasing comes before composing because it can itself produce combining marks: "İ"
    // becomes "i" plus U+0307.
    text.toLower(icu::Locale::getRoot());
    text = nfc(text);
    std::string word;
    icu::BreakIterator* iterator = characterIterator();
    if (!iterator) return word;
    // The iterator reads this string in place, so it must not change until the loop is done.
    iterator->setText(text);
    std::int32_t start = iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next())
        if (isLetterOrNumber(char32_t(text.char32At(start)))) text.tempSubStringBetween(start, end).toUTF8String(word);
    return word;
}

} // namespace

bool canonicallyEqual(std::string_view a, std::string_view b) {
    if (a == b) return true;
    if (isAscii(a) && isAscii(b)) return false;
    // Conversion would turn malformed bytes into U+FFFD, making the different texts "\xFF" and
    // "\xFE" look equal; they are told apart here instead.
    if (!isWellFormed(a) || !isWellFormed(b)) return false;
    // Two different texts that are both composed already are not equivalent: no conversion needed.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_SUCCESS(status)) {
        const bool composedA = normalizer->isNormalizedUTF8(icu::StringPiece(a.data(), std::int32_t(a.size())), status);
        const bool composedB = normalizer->isNormalizedUTF8(icu::StringPiece(b.data(), std::int32_t(b.size())), status);
        if (U_SUCCESS(status) && composedA && composedB) return false;
    }
    // Reached when at least one side is not composed: "e" plus U+0301 becomes "é" and then equals
    // a precomposed "é".
    return nfc(a) == nfc(b);
}

bool isCanonicalForm(std::string_view utf8) {
    // Below U+0300 (lead bytes under 0xCC) no character composes, decomposes or reorders: most
    // Latin text is settled without asking ICU.
    if (std::all_of(utf8.begin(), utf8.end(), [](char c) { return static_cast<unsigned char>(c) < 0xCC; })) return true;
    // Malformed text reports true so that canonicalForm returns its bytes untouched rather than
    // replacing the bad ones. The ICU failures below answer the same way.
    if (!isWellFormed(utf8)) return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* normalizer = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return true;
    const bool normal = normalizer->isNormalizedUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size())), status);
    return U_FAILURE(status) || normal;
}

std::string canonicalForm(std::string_view utf8) {
    if (isCanonicalForm(utf8)) return std::string(utf8);
    std::string out;
    nfc(utf8).toUTF8String(out);
    return out;
}

std::size_t graphemeCount(std::string_view utf8) {
    if (utf8.empty()) return 0;
    if (isAscii(utf8)) {
        // Only CR LF joins two ASCII characters into one cluster.
        std::size_t count = utf8.size();
        // "a\r\nb" has four bytes and one such pair, giving 3.
        for (std::size_t i = 1; i < utf8.size(); ++i)
            if (utf8[i - 1] == '\r' && utf8[i] == '\n') --count;
        return count;
    }
    icu::BreakIterator* iterator = characterIterator();
    // Without an iterator the count falls back to bytes, which for non-ASCII text is higher than
    // the number of characters.
    if (!iterator) return utf8.size();
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size())));
    iterator->setText(text);
    std::size_t count = 0;
    iterator->first();
    while (iterator->next() != icu::BreakIterator::DONE) ++count;
    return count;
}

bool isWhitespaceOrNewline(char32_t c) {
    // These are control characters, which the category test below would not recognise as
    // separators.
    if (c == 0x09 || (c >= 0x0A && c <= 0x0D) || c == 0x85) return true;
    const auto type = u_charType(UChar32(c));
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

bool isHorizontalWhitespace(char32_t c) { return c == 0x09 || u_charType(UChar32(c)) == U_SPACE_SEPARATOR; }

bool isPunctuation(char32_t c) { return u_ispunct(UChar32(c)) != 0; }

bool isLetterOrNumber(char32_t c) {
    return (U_GET_GC_MASK(UChar32(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

std::u16string toUtf16(std::string_view utf8) {
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size())));
    return std::u16string(text.getBuffer(), std::size_t(text.length()));
}

std::string toUtf8(std::u16string_view utf16) {
    std::string out;
    // The false flag says the data need not be null-terminated; the temporary string aliases the
    // view without copying it.
    icu::UnicodeString(false, utf16.data(), std::int32_t(utf16.size())).toUTF8String(out);
    return out;
}

// Unlike canonicalForm, this replaces malformed sequences with U+FFFD, so distinct malformed texts
// may come out the same.
std::string composed(std::string_view utf8) {
    if (isAscii(utf8)) return std::string(utf8);
    std::string out;
    nfc(utf8).toUTF8String(out);
    return out;
}

std::string_view firstCharacters(std::string_view utf8, std::size_t n) {
    // Keeps the index n - 1 below from wrapping round.
    if (n == 0) return utf8.substr(0, 0);
    const auto chars = characters(utf8);
    if (chars.size() <= n) return utf8;
    const auto& last = chars[n - 1];
    // The pieces are views into utf8, so pointer distance gives the cut in bytes: for "e" plus
    // U+0301 then "a", n = 1 keeps 3 bytes.
    return utf8.substr(0, std::size_t(last.data() + last.size() - utf8.data()));
}

// The returned views point into the caller's text and are valid only as long as it is. Joined in
// order, they give the whole text back.
std::vector<std::string_view> characters(std::string_view utf8) {
    std::vector<std::string_view> out;
    if (isAscii(utf8)) {
        for (std::size_t i = 0; i < utf8.size(); ++i) {
            const std::size_t n = (utf8[i] == '\r' && i + 1 < utf8.size() && utf8[i + 1] == '\n') ? 2 : 1;
            out.push_back(utf8.substr(i, n));
            // Skips the line feed of a CR LF pair; the loop's own increment covers the first byte.
            i += n - 1;
        }
        return out;
    }
    icu::BreakIterator* iterator = characterIterator();
    UErrorCode status = U_ZERO_ERROR;
    // Opening the UTF-8 directly makes the iterator report byte offsets, which substr can use as
    // they are; a UTF-16 copy would give offsets in other units.
    UText* text = utext_openUTF8(nullptr, utf8.data(), std::int64_t(utf8.size()), &status);
    if (!iterator || U_FAILURE(status)) {
        utext_close(text);
        // Falls back to single bytes, which can split a multi-byte character.
        for (std::size_t i = 0; i < utf8.size(); ++i) out.push_back(utf8.substr(i, 1));
        return out;
    }
    iterator->setText(text, status);
    std::int32_t start = iterator->first();
    for (std::int32_t end = iterator->next(); end != icu::BreakIterator::DONE; start = end, end = iterator->next())
        out.push_back(utf8.substr(std::size_t(start), std::size_t(end - start)));
    utext_close(text);
    return out;
}

bool isLetterOrNumberCharacter(std::string_view character) {
    if (character.empty()) return false;
    const auto* p = reinterpret_cast<const std::uint8_t*>(character.data());
    std::int32_t i = 0;
    UChar32 c;
    U8_NEXT(p, i, std::int32_t(character.size()), c);
    // A malformed first sequence gives a negative c and counts as neither letter nor number.
    return c >= 0 && isLetterOrNumber(char32_t(c));
}

std::string normalizedWord(std::string_view utf8) {
    if (isAscii(utf8)) return asciiWord(utf8);
    return unicodeWord(icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), std::int32_t(utf8.size()))));
}

std::string normalizedWord(std::u16string_view utf16) {
    bool ascii = true;
    for (char16_t c : utf16) ascii = ascii && c < 0x80;
    if (ascii) {
        // Every unit is below 0x80 here, so narrowing to char loses nothing.
        std::string narrow(utf16.begin(), utf16.end());
        return asciiWord(narrow);
    }
    return unicodeWord(icu::UnicodeString(utf16.data(), std::int32_t(utf16.size())));
}

// Strips from the front, then from the back, one code point at a time. With punctuation included "
// (hi)! " gives "hi", without it "(hi)!". A malformed sequence is never stripped and stops the
// trimming on its side.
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
        // Stepping back is bounded by begin, so the two passes cannot cross; text that is all
        // strippable has begin equal to n already and yields an empty view.
        U8_PREV(p, begin, previous, c);
        if (!strip(c)) break;
        end = previous;
    }
    return utf8.substr(std::size_t(begin), std::size_t(end - begin));
}

} // namespace veltrik::unicode
