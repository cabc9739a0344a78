#include "platform/ocr/GreyPicture.hpp"
#include "platform/ocr/TextRecognizer.hpp"
#include "platform/ocr/testing/RenderedText.hpp"
#include "core/video/PixelConverter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <memory>
#include <thread>

using namespace veltrik;

namespace {

bool near(const Rect& a, const Rect& b, double tolerance) {
    return std::abs(a.minX() - b.minX()) <= tolerance && std::abs(a.minY() - b.minY()) <= tolerance &&
           std::abs(a.maxX() - b.maxX()) <= tolerance && std::abs(a.maxY() - b.maxY()) <= tolerance;
}

TEST(TesseractRecognizer, LinesGlyphsAndBoxes) {
    RenderedText page(800, 200);
    const Rect ink = page.draw("Quick brown foxes", 40, 80);
    const auto lines = TextRecognizer::tesseract()->recognize(*page.picture(), 4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Quick brown foxes");
    EXPECT_TRUE(near(lines[0].box, ink, 3)) << lines[0].box.minX() << " " << lines[0].box.minY();
    ASSERT_EQ(lines[0].glyphs.size(), 15u); // every character but the spaces
    EXPECT_EQ(lines[0].glyphs[5].range, (TextRange{6, 1}));
    const Rect b = page.extents("b", 40 + page.advance("Quick "), 80);
    EXPECT_TRUE(near(lines[0].glyphs[5].box, b, 3));
    // Text lower than the minimum height is left out; a blank picture has none.
    EXPECT_TRUE(TextRecognizer::tesseract()->recognize(*page.picture(), 60).empty());
    RenderedText blank(320, 120);
    EXPECT_TRUE(TextRecognizer::tesseract()->recognize(*blank.picture(), 1).empty());
    // The minimum is the text's height, not its ink's: a line without descenders is as high as one
    // with them, and both are read with a minimum between their inks' heights.
    RenderedText rows(800, 240);
    const Rect low = rows.draw("the river bank", 40, 80);
    const Rect tall = rows.draw("purple quietly", 40, 160);
    ASSERT_LT(low.height() + 4, tall.height());
    std::vector<std::string> read;
    for (const auto& line : TextRecognizer::tesseract()->recognize(*rows.picture(), (low.height() + tall.height()) / 2))
        read.push_back(line.text);
    EXPECT_EQ(read, (std::vector<std::string>{"the river bank", "purple quietly"}));
}

// One recognizer read from several threads at once, as the planner and the selector may: each
// call reads its own picture as a call alone does, whichever engine it gets.
TEST(TesseractRecognizer, CallsAtOnceEachReadTheirOwnPicture) {
    const std::vector<std::string> texts = {"Quick brown foxes", "Seven purple elephants", "Report the budget"};
    std::vector<std::unique_ptr<RenderedText>> pages;
    for (const auto& text : texts) {
        pages.push_back(std::make_unique<RenderedText>(640, 120));
        pages.back()->draw(text, 30, 70);
    }
    const auto recognizer = TextRecognizer::tesseract();
    std::vector<std::vector<std::string>> read(texts.size());
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < texts.size(); ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 2; ++round)
                for (const auto& line : recognizer->recognize(*pages[t]->picture(), 4)) read[t].push_back(line.text);
        });
    for (auto& thread : threads) thread.join();
    for (std::size_t t = 0; t < texts.size(); ++t) EXPECT_EQ(read[t], (std::vector<std::string>{texts[t], texts[t]}));
}

TEST(TesseractRecognizer, ReadsTheLumaOfVideoFrames) {
    RenderedText page(640, 120);
    page.draw("Plain words here", 20, 70);
    // The same picture as the encoder's 4:2:0 input: the luma plane is the grey picture.
    auto frame = std::make_shared<PixelBuffer>(PixelFormat::nv12, 640, 120);
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 640; ++x)
            frame->plane(0)[y * frame->stride(0) + x] = page.picture()->plane(0)[y * page.picture()->stride(0) + 4 * x];
    const auto lines = TextRecognizer::tesseract()->recognize(*frame, 4);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Plain words here");
}

} // namespace

namespace {

using namespace std::string_literals;

// Screen states that used to hide text from the engine, each drawn in DejaVu Sans with the line's
// words where a terminal or an editor would put them.
struct Screen {
    const char* name;
    std::uint32_t background, ink;
    double size;                 // pixels
    bool highlight;              // "elephant dances" white on black, as a selection shows it
    bool blockUnder;             // a solid block (a cursor) right under the line's start
    bool bold = false;
    bool videoFrame = false;     // given as the streaming capture hands it on, not as drawn
};

TEST(TesseractRecognizer, ReadsTextWhateverItsColoursAndSize) {
    const Screen screens[] = {
        {"dark on light", 0xffffff, 0x000000, 20, false, false},
        {"light on dark", 0x1e1e1e, 0xd4d4d4, 20, false, false},
        {"highlighted words", 0xffffff, 0x000000, 20, true, false},
        {"highlighted words, dark theme", 0x1e1e1e, 0xd4d4d4, 20, true, false},
        {"light on a coloured block", 0x2060c0, 0xffffff, 20, false, false},
        {"small text", 0xffffff, 0x000000, 11, false, false},
        {"small light text on dark", 0x000000, 0xc0c0c0, 11, false, false},
        {"small text above a block", 0xffffff, 0x000000, 11, false, true},
        // Saturated dark colours on black, as terminals' palettes draw blue, red and green: bright
        // enough to read, but little lighter than black.
        {"dark blue on black", 0x000000, 0x0000aa, 20, false, false},
        {"dark blue on black, video frame", 0x000000, 0x0000aa, 20, false, false, false, true},
        {"bold blue on black, video frame", 0x000000, 0x0000ff, 20, false, false, true, true},
        {"small bold dark blue on black, video frame", 0x000000, 0x0000aa, 11, false, false, true, true},
        {"small dark red on black, video frame", 0x000000, 0x8b0000, 11, false, false, false, true},
        {"small dark green on black, video frame", 0x000000, 0x006400, 11, false, false, false, true},
        {"small light text on dark, video frame", 0x000000, 0xc0c0c0, 11, false, false, false, true},
    };
    for (const auto& s : screens) {
        SCOPED_TRACE(s.name);
        RenderedText page(900, 160, s.background, "DejaVu Sans", s.bold);
        const double x = 40, y = 80;
        const Rect whole = page.extents("purple elephant dances quietly", x, y, s.size);
        page.draw("purple ", x, y, s.size, s.ink);
        const double at = x + page.advance("purple ", s.size);
        if (s.highlight) {
            const double width = page.advance("elephant dances", s.size);
            page.fill({{at, y - s.size}, {width, s.size * 1.25}}, s.ink);
            page.draw("elephant dances", at, y, s.size, s.background);
        } else {
            page.draw("elephant dances", at, y, s.size, s.ink);
        }
        page.draw(" quietly", at + page.advance("elephant dances", s.size), y, s.size, s.ink);
        if (s.blockUnder) page.fill({{x, y + s.size * 0.3}, {s.size * 0.6, s.size * 1.2}}, s.ink);

        const auto lines = TextRecognizer::tesseract()->recognize(s.videoFrame ? *page.videoFrame() : *page.picture(), 4);
        EXPECT_EQ(lines.size(), 1u); // every row told, not only the first that fails
        if (lines.size() != 1) continue;
        EXPECT_EQ(lines[0].text, "purple elephant dances quietly");
        // Boxes are in the picture's own pixels, however the engine was given the picture.
        EXPECT_TRUE(near(lines[0].box, whole, 3)) << lines[0].box.minX() << " " << lines[0].box.minY() << " "
                                                  << lines[0].box.width() << " " << lines[0].box.height();
    }
}

// Terminal text, drawn as a terminal draws it (each character at the start of its cell, the cells
// a whole number of pixels wide), and once as one run of the font's own advances, as an editor
// draws it: the character boxes are the cells, to the last one of a word and its punctuation,
// where a drag that selects the word must end. A terminal selects by cell, and a glyph's ink lies
// a pixel or two inside its cell, more or less by the letter.
TEST(TesseractRecognizer, FixedPitchCharacterBoxesAreTheCells) {
    struct Row {
        double size; // pixels
        std::uint32_t background, ink;
        bool oneRun = false;
    };
    const Row rows[] = {{13, 0xffffff, 0x000000}, {15, 0x000000, 0xd0d0d0}, {17, 0xffffff, 0x202020},
                        {22, 0x1e1e1e, 0xd4d4d4}, {22, 0xffffff, 0x000000, true}};
    const std::string text = "while the keeper counts seven apples.";
    for (const auto& row : rows) {
        SCOPED_TRACE(row.size);
        RenderedText page(900, 120, row.background, "DejaVu Sans Mono");
        const double x = 31, y = 60;
        const double advance = page.advance("x", row.size);
        const double cell = row.oneRun ? advance : std::round(advance);
        if (row.oneRun)
            page.draw(text, x, y, row.size, row.ink);
        else
            for (std::size_t i = 0; i < text.size(); ++i)
                page.draw(text.substr(i, 1), x + cell * double(i), y, row.size, row.ink);
        const auto lines = TextRecognizer::tesseract()->recognize(*page.picture(), 4);
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].text, text);
        double worst = 0;
        for (const auto& glyph : lines[0].glyphs) {
            const double start = x + cell * double(glyph.range.location);
            worst = std::max({worst, std::abs(glyph.box.minX() - start), std::abs(glyph.box.maxX() - start - cell)});
        }
        std::cout << "[ figure   ] " << row.size << " px" << (row.oneRun ? " in one run" : "") << ", cell " << cell
                  << ": cell edges off by " << worst << " px at most\n";
        EXPECT_LE(worst, cell / 8);
    }
}

TEST(GreyPicture, InkOnWhiteKeepsTextAndDropsFlatAreas) {
    // A light line, a dark band with light text, and a solid block: all text dark, all flat areas
    // white, whatever their grey.
    RenderedText page(400, 200);
    page.draw("light", 20, 40, 20);
    page.fill({{0, 80}, {400, 60}}, 0x202020);
    page.draw("dark", 20, 120, 20, 0xe0e0e0);
    page.fill({{300, 20}, {12, 24}}, 0x000000);
    const auto ink = inkOnWhite(GreyPicture::of(*page.picture()));
    ASSERT_EQ(ink.width, 400);
    ASSERT_EQ(ink.height, 200);
    const auto darkest = [&](int x0, int y0, int x1, int y1) {
        int least = 255;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) least = std::min(least, int(ink.at(x, y)));
        return least;
    };
    EXPECT_LT(darkest(20, 20, 80, 45), 64);   // "light", dark on white
    EXPECT_LT(darkest(20, 100, 80, 125), 64); // "dark", now dark on white
    EXPECT_EQ(darkest(200, 85, 400, 135), 255); // the dark band where it has no text
    EXPECT_EQ(darkest(300, 20, 312, 44), 255);  // the block
    EXPECT_EQ(darkest(100, 150, 400, 200), 255);

    // Text lines of about 15 pixels measure so; a blank picture has none.
    RenderedText lines(300, 200);
    for (int i = 0; i < 5; ++i) lines.draw("Alpha bytes quip", 10, 30 + 30 * i, 15);
    const int height = typicalTextHeight(inkOnWhite(GreyPicture::of(*lines.picture())));
    EXPECT_GE(height, 13);
    EXPECT_LE(height, 18);
    EXPECT_EQ(typicalTextHeight(inkOnWhite(GreyPicture::of(*RenderedText(100, 100).picture()))), 0);

    // Enlarging keeps flat areas as they are and places pixels by their centres.
    GreyPicture two(2, 1);
    two.at(0, 0) = 0;
    two.at(1, 0) = 200;
    const auto big = scaledUp(two, 2);
    ASSERT_EQ(big.width, 4);
    ASSERT_EQ(big.height, 2);
    EXPECT_EQ(big.at(0, 0), 0);
    EXPECT_EQ(big.at(1, 1), 50);
    EXPECT_EQ(big.at(2, 0), 150);
    EXPECT_EQ(big.at(3, 1), 200);
}

// A screen is worked out only where it is not one flat colour, and comes out as the whole of it
// would: a window with text, a rule and a coloured bar at odd places on a flat desktop.
TEST(GreyPicture, InkOfTheVariedPartIsThatOfTheWhole) {
    RenderedText page(1001, 601, 0x202020);
    page.fill({{333, 211}, {401, 157}}, 0xf0f0f0);
    page.draw("Window text", 351, 261, 18, 0x101010);
    page.fill({{333, 301}, {401, 1}}, 0x808080);
    page.fill({{351, 321}, {120, 19}}, 0x2060c0);
    page.draw("dark blue", 361, 355, 14, 0x0000aa);
    for (const bool video : {false, true}) {
        SCOPED_TRACE(video ? "video frame" : "as drawn");
        // 4:2:0 frames have even sizes: the same screen, a column and a row less.
        const auto picture = video ? [&] {
            auto frame = std::make_shared<PixelBuffer>(PixelFormat::i420, 1000, 600);
            PixelConverter(1000, 600, 1000, 600).convert(page.picture()->plane(0), page.picture()->stride(0), *frame);
            return PixelBufferRef(frame);
        }()
                                   : page.picture();
        const auto whole = inkOnWhite(GreyPicture::withColourContrast(*picture));
        const auto part = inkOnWhite(*picture);
        ASSERT_EQ(part.width, whole.width);
        ASSERT_EQ(part.height, whole.height);
        EXPECT_TRUE(part.pixels == whole.pixels);
        const auto ink = inkRegion(part, 10);
        EXPECT_GT(ink.x, 333 - 12);
        EXPECT_LT(ink.x, 351);
        EXPECT_GT(ink.y, 211 - 12);
        EXPECT_LT(ink.y + ink.height, 368 + 12);
    }
    // A picture of one colour has no ink at all.
    RenderedText flat(640, 480, 0x3050a0);
    const auto none = inkOnWhite(*flat.picture());
    EXPECT_EQ(inkRegion(none, 10), PixelRegion{});
    EXPECT_EQ(std::count(none.pixels.begin(), none.pixels.end(), 255), 640 * 480);
}

// Colour counts where it differs more than grey does: saturated dark ink on black gets the
// contrast of its colour, while grey text, grey backgrounds and colourful backgrounds without ink
// keep their greys exactly, as drawn and as the capture converts them.
TEST(GreyPicture, ColourContrastRaisesOnlySaturatedInk) {
    RenderedText page(640, 240, 0x000000);
    page.fill({{0, 0}, {320, 80}}, 0xffffff);
    page.draw("grey", 20, 50, 24, 0x606060);
    page.fill({{320, 0}, {320, 80}}, 0x2060c0);
    page.draw("white", 340, 50, 24, 0xffffff);
    page.draw("blue", 20, 130, 24, 0x0000aa);
    page.draw("red", 20, 200, 24, 0x8b0000);
    page.fill({{400, 100}, {160, 100}}, 0x00aa00);
    for (const bool video : {false, true}) {
        SCOPED_TRACE(video ? "video frame" : "as drawn");
        const auto picture = video ? page.videoFrame() : page.picture();
        const auto grey = GreyPicture::of(*picture), contrast = GreyPicture::withColourContrast(*picture);
        ASSERT_EQ(contrast.width, grey.width);
        ASSERT_EQ(contrast.height, grey.height);
        const auto same = [&](int x0, int y0, int x1, int y1) {
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x)
                    if (contrast.at(x, y) != grey.at(x, y)) return false;
            return true;
        };
        const auto largest = [&](const GreyPicture& g, int x0, int y0, int x1, int y1) {
            int most = 0;
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) most = std::max(most, std::abs(g.at(x, y) - g.at(x0, y0)));
            return most;
        };
        EXPECT_TRUE(same(0, 0, 640, 80));     // grey on white, white on a coloured block
        EXPECT_TRUE(same(380, 90, 640, 240)); // a green block, black around it
        // In grey alone the blue is a few steps from black and the red a fifth of the way to white.
        EXPECT_LT(largest(grey, 0, 90, 200, 150), 24);
        EXPECT_GE(largest(contrast, 0, 90, 200, 150), 80);
        EXPECT_LT(largest(grey, 0, 160, 200, 220), 45);
        EXPECT_GE(largest(contrast, 0, 160, 200, 220), 80);
        // And it reads like grey ink: dark on white.
        const auto ink = inkOnWhite(contrast);
        int darkest = 255;
        for (int y = 100; y < 140; ++y)
            for (int x = 20; x < 90; ++x) darkest = std::min(darkest, int(ink.at(x, y)));
        EXPECT_LT(darkest, 100);
    }
}

} // namespace
