// Text recognition of the streamed frame and the selection of a phrase found on it.
#include "helper/smart/SmartSelector.hpp"

#include "core/smart/OCRLocator.hpp"
#include "core/smart/UnicodeText.hpp"
#include "helper/smart/SmartServices.hpp"
#include "helper/smart/SmartTexts.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace veltrik {

using namespace unicode;

namespace {

// Text lower than this share of the frame's height is not looked for.
constexpr double minimumTextHeight = 0.008;
// Lines whose centres lie within this share of the frame's height of a row's first line are read
// as one row, left to right.
constexpr double rowTolerance = 0.01;

Rect unite(const Rect& a, const Rect& b) {
    const double x0 = std::min(a.minX(), b.minX()), y0 = std::min(a.minY(), b.minY());
    const double x1 = std::max(a.maxX(), b.maxX()), y1 = std::max(a.maxY(), b.maxY());
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

// The box of the characters of [lo, hi) of the line, when any has one.
std::optional<Rect> boxOf(const RecognizedLine& line, std::int64_t lo, std::int64_t hi) {
    std::optional<Rect> box;
    for (const auto& glyph : line.glyphs)
        if (glyph.range.location < hi && glyph.range.end() > lo) box = box ? unite(*box, glyph.box) : glyph.box;
    return box;
}

bool opensToken(UChar32 c) {
    const auto type = u_charType(c);
    return type == U_START_PUNCTUATION || type == U_INITIAL_PUNCTUATION || (c > 0 && c < 0x80 && std::strchr("\"'`/\\~.-", int(c)));
}

std::vector<OCRWord> wordsOf(const RecognizedLine& line) {
    std::vector<OCRWord> words;
    const auto text = icu::UnicodeString::fromUTF8(icu::StringPiece(line.text.data(), std::int32_t(line.text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return words;
    it->setText(text);
    const std::int32_t n = text.length();
    for (std::int32_t lo = it->first(), hi = it->next(); hi != icu::BreakIterator::DONE; lo = hi, hi = it->next()) {
        if (it->getRuleStatus() == UBRK_WORD_NONE) continue; // spaces and punctuation between words
        auto box = boxOf(line, lo, hi);
        if (!box) continue;
        // Punctuation that opens a blank-delimited token (a path's slash, an option's dash, an
        // opening quote or bracket) belongs to the token's first word, as closing punctuation right
        // after a word belongs to it: a phrase that names every word of a token then names the
        // whole token. Other marks there (a scroll bar read as "=") are left out.
        std::int32_t b = lo;
        while (b > 0 && opensToken(text.char32At(text.moveIndex32(b, -1)))) b = text.moveIndex32(b, -1);
        if (b > 0 && !u_isUWhiteSpace(text.char32At(text.moveIndex32(b, -1)))) b = lo;
        std::int32_t e = hi;
        while (e < n) {
            const UChar32 c = text.char32At(e);
            if (u_isUWhiteSpace(c) || u_isalnum(c)) break;
            e += U16_LENGTH(c);
        }
        std::string word, proper;
        text.tempSubStringBetween(b, e).toUTF8String(word);
        text.tempSubStringBetween(lo, hi).toUTF8String(proper);
        const auto characters = std::int64_t(graphemeCount(proper));
        const std::int32_t afterFirst = text.moveIndex32(lo, 1);
        const std::int32_t beforeLast = text.moveIndex32(hi, -1);
        auto first = OCRWord::acceptGlyph(boxOf(line, lo, afterFirst), characters, *box);
        auto last = OCRWord::acceptGlyph(boxOf(line, beforeLast, hi), characters, *box);
        words.push_back(OCRWord{std::move(word), *box, first, last});
    }
    return words;
}

} // namespace

std::vector<std::vector<OCRWord>> SmartSelector::recognizeText(const SmartServices& services, const PixelBuffer& frame) {
    std::vector<std::vector<OCRWord>> lines;
    if (!services.recognizer || frame.height() <= 0) return lines;
    const double height = frame.height();
    auto recognised = services.recognizer->recognize(frame, minimumTextHeight * height);
    // Rows by centre height, each row left to right: a grouping, so the order is well defined for
    // any set of lines.
    const auto midY = [&](const RecognizedLine& l) { return l.box.center().y / height; };
    std::stable_sort(recognised.begin(), recognised.end(),
                     [&](const RecognizedLine& a, const RecognizedLine& b) { return midY(a) < midY(b); });
    for (std::size_t row = 0; row < recognised.size();) {
        std::size_t next = row + 1;
        while (next < recognised.size() && midY(recognised[next]) - midY(recognised[row]) <= rowTolerance) ++next;
        std::stable_sort(recognised.begin() + std::ptrdiff_t(row), recognised.begin() + std::ptrdiff_t(next),
                         [](const RecognizedLine& a, const RecognizedLine& b) { return a.box.minX() < b.box.minX(); });
        row = next;
    }
    for (const auto& line : recognised)
        if (auto words = wordsOf(line); !words.empty()) lines.push_back(std::move(words));
    return lines;
}

std::optional<SmartSelectResult> SmartSelector::selectByOCR(const SmartServices& services,
                                                            const SmartVoiceCommand& command,
                                                            const PixelBufferRef& frame) {
    if (command.target != SmartTargetKind::phrases || !frame) return std::nullopt;
    const auto lines = recognizeText(services, *frame);
    auto hit = OCRLocator::locate(command.startPhrase, command.endPhrase, command.unit, lines);
    if (!hit) return std::nullopt;
    auto result = SmartTexts::result(SmartSelectResult::Method::ocr, std::string(SmartTexts::screenAppName),
                                     detailText(hit->text));
    result.startPoint = hit->start;
    result.endPoint = hit->end;
    return result;
}

} // namespace veltrik
