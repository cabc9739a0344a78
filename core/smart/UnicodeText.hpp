#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik::unicode {

// Text equality as users see it: canonically equivalent texts (say a precomposed "é" and "e" with a
// combining accent) are equal. Byte-equal texts are always equal; a text that is not valid UTF-8
// equals only its own bytes.
bool canonicallyEqual(std::string_view a, std::string_view b);
// The form in which canonically equivalent texts are byte-equal and no others are: NFC for valid
// UTF-8, the bytes as they stand otherwise. Comparing these forms is `canonicallyEqual`.
std::string canonicalForm(std::string_view utf8);
// Whether a text is in its canonical form already (always for ASCII).
bool isCanonicalForm(std::string_view utf8);

// Number of user-perceived characters (extended grapheme clusters).
std::size_t graphemeCount(std::string_view utf8);

// The predicates below take code points; handed a UTF-16 unit, a surrogate is none of them.

// Whitespace and line breaks: the Zs, Zl and Zp categories, tab, line feed to carriage return and U+0085.
bool isWhitespaceOrNewline(char32_t c);
// Whitespace that does not break a line: tab and the Zs category.
bool isHorizontalWhitespace(char32_t c);
// Punctuation: the P* categories.
bool isPunctuation(char32_t c);
// Letters and numbers: the L* and N* categories.
bool isLetterOrNumber(char32_t c);

// UTF-8 and UTF-16 forms of one text; a malformed sequence becomes U+FFFD.
std::u16string toUtf16(std::string_view utf8);
std::string toUtf8(std::u16string_view utf16);

// The canonical composed form (NFC): canonically equivalent texts become byte-equal.
std::string composed(std::string_view utf8);

// The user-perceived characters (extended grapheme clusters) of a text, as they stand in it.
std::vector<std::string_view> characters(std::string_view utf8);
// The text's first n user-perceived characters (all of it when it has fewer).
std::string_view firstCharacters(std::string_view utf8, std::size_t n);

// Whether a user-perceived character is a letter or a number, judged by its first code point (so a
// letter keeps its combining accents).
bool isLetterOrNumberCharacter(std::string_view character);

// A word as word lists compare it: full lowercase, in NFC, keeping only the characters that are
// letters or numbers. Canonically equivalent words give the same bytes.
std::string normalizedWord(std::string_view utf8);
std::string normalizedWord(std::u16string_view utf16);

// The text without leading and trailing whitespace and line breaks (and punctuation when asked).
std::string_view trimmed(std::string_view utf8, bool alsoPunctuation);

} // namespace veltrik::unicode
