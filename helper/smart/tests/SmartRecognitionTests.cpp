#include "helper/smart/SmartSelector.hpp"
#include "helper/smart/tests/SmartFixture.hpp"
#include "platform/ocr/testing/RenderedText.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace veltrik;
using namespace veltrik::smarttest;

namespace {

bool near(const Rect& a, const Rect& b, double tolerance = 3) {
    return std::abs(a.minX() - b.minX()) <= tolerance && std::abs(a.minY() - b.minY()) <= tolerance &&
           std::abs(a.maxX() - b.maxX()) <= tolerance && std::abs(a.maxY() - b.maxY()) <= tolerance;
}

std::vector<std::string> texts(const std::vector<std::vector<OCRWord>>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        std::string joined;
        for (const auto& w : line) joined += (joined.empty() ? "" : " ") + w.text;
        out.push_back(joined);
    }
    return out;
}

struct RecognitionTest : SmartFixture {};

TEST_F(RecognitionTest, RowsThenLeftToRight) {
    // Centres at 0.500, 0.508 and 0.516 of the height: the first two are one row.
    auto frame = std::make_shared<const PixelBuffer>(PixelFormat::bgra, 1000, 1000);
    ocr->setLines({recognizedLine("right", 300, 490), recognizedLine("left", 100, 498),
                   recognizedLine("below", 50, 506), recognizedLine("top", 900, 10)});
    EXPECT_EQ(texts(SmartSelector::recognizeText(*services(), *frame)),
              (std::vector<std::string>{"top", "left", "right", "below"}));
}

TEST_F(RecognitionTest, PunctuationJoinsTheWordButNotItsBox) {
    ocr->setLines({recognizedLine("Hello, world", 0, 0), recognizedLine("said \u201cyes\u201d. ok", 0, 40),
                   recognizedLine(" - ", 0, 80)});
    const auto lines = SmartSelector::recognizeText(*services(), *frame());
    ASSERT_EQ(lines.size(), 2u); // a line without words is left out
    ASSERT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[0][0].text, "Hello,");
    EXPECT_EQ(lines[0][0].rect, (Rect{{0, 0}, {50, 20}}));
    EXPECT_EQ(lines[0][0].lastGlyph, (Rect{{40, 0}, {10, 20}}));
    EXPECT_EQ(lines[0][0].firstGlyph, (Rect{{0, 0}, {10, 20}}));
    // Punctuation opening a token joins its first word, never a word inside the token.
    EXPECT_EQ(texts(lines)[1], "said \u201cyes\u201d. ok");
    // A mark that opens no token (a scroll bar read as "=") stays out.
    ocr->setLines({recognizedLine("tail -f /var/log/syslog.1 | grep (see above) =x", 0, 0)});
    const auto path = SmartSelector::recognizeText(*services(), *frame());
    EXPECT_EQ(texts(path), (std::vector<std::string>{"tail -f /var/ log/ syslog. 1 grep (see above) x"}));
    ASSERT_EQ(path[0].size(), 10u);
    EXPECT_EQ(path[0][2].rect, (Rect{{90, 0}, {30, 20}}));
    EXPECT_EQ(path[0][2].firstGlyph, (Rect{{90, 0}, {10, 20}}));
}

TEST_F(RecognitionTest, OnlyPhrasesWithAFrameAreRecognised) {
    ocr->setLines({recognizedLine("hello there", 0, 0)});
    EXPECT_FALSE(SmartSelector::selectByOCR(*services(), target(SmartTargetKind::lastSentence), frame()));
    EXPECT_FALSE(SmartSelector::selectByOCR(*services(), phrases("hello"), nullptr));
    EXPECT_EQ(ocr->calls(), 0);
    EXPECT_FALSE(SmartSelector::selectByOCR(*services(), phrases("goodbye"), frame()));
    EXPECT_EQ(ocr->calls(), 1);
    std::string longLine;
    for (int i = 0; i < 24; ++i) longLine += "word" + std::to_string(i) + " ";
    ocr->setLines({recognizedLine(longLine, 0, 0)});
    const auto r = SmartSelector::selectByOCR(*services(), phrases("word0 word1 word2", "word22 word23"), frame());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->appName, "screen");
    EXPECT_EQ(r->detail.size(), 60u + 5u + 25u);
}

// Real recognition of text drawn with Cairo.
TEST_F(RecognitionTest, TesseractOnRenderedText) {
    RenderedText page(1000, 300);
    const double y1 = 60;
    const Rect hello = page.extents("Hello", 30, y1);
    page.draw("Hello, wide world", 30, y1);
    // Two columns whose lines share their centres.
    page.draw("Left column", 30, 180);
    page.draw("Right column", 640, 182);
    page.draw("Left again", 30, 240);
    page.draw("Right again", 640, 238);
    auto s = std::make_shared<SmartServices>(*services());
    s->recognizer = TextRecognizer::tesseract();
    const auto lines = SmartSelector::recognizeText(*s, *page.picture());
    EXPECT_EQ(texts(lines), (std::vector<std::string>{"Hello, wide world", "Left column", "Right column", "Left again", "Right again"}));
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines[0].size(), 3u);
    const auto& first = lines[0][0];
    EXPECT_EQ(first.text, "Hello,");
    EXPECT_TRUE(near(first.rect, hello)) << first.rect.minX() << "," << first.rect.minY() << " " << first.rect.width()
                                         << "x" << first.rect.height();
    ASSERT_TRUE(first.lastGlyph);
    EXPECT_TRUE(near(*first.lastGlyph, page.extents("o", 30 + page.advance("Hell"), y1)));
    EXPECT_TRUE(near(lines[0][2].rect, page.extents("world", 30 + page.advance("Hello, wide "), y1)));

    // The drag points of a phrase fall inside its first and last words.
    auto command = phrases("wide world");
    auto r = SmartSelector::selectByOCR(*s, command, page.picture());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->detail, "wide world");
    EXPECT_TRUE(lines[0][1].rect.contains(r->startPoint));
    EXPECT_TRUE(lines[0][2].rect.contains(r->endPoint));
}

} // namespace
