#include "platform/ocr/TextRecognizer.hpp"
#include "platform/ocr/testing/RenderedText.hpp"

#include <gtest/gtest.h>

#include <cmath>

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
