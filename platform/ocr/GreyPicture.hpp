#pragma once

#include "core/video/PixelBuffer.hpp"

#include <cstdint>
#include <vector>

namespace veltrik {

// An 8-bit grey picture, rows packed, for preparing a screen picture for text recognition.
struct GreyPicture {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    GreyPicture() = default;
    GreyPicture(int w, int h, std::uint8_t fill = 0)
        : width(w), height(h), pixels(std::size_t(w) * std::size_t(h), fill) {}
    std::uint8_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
    std::uint8_t& at(int x, int y) { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }

    // The luma plane of a video frame as it stands, or the luminance of BGRA.
    static GreyPicture of(const PixelBuffer& picture);
    // The same, where ink that differs from its background more in colour than in grey (saturated
    // blue, red or green on black) differs from it in grey as much as in colour. Grey on grey, and
    // the background, stay as they are.
    static GreyPicture withColourContrast(const PixelBuffer& picture);
};

// Dark text on white whatever the text's colours: each pixel becomes its difference from the
// background around it, so light text on dark (dark themes, highlighted selections, coloured
// blocks) reads like dark text on light, and flat blocks without text (a block cursor, bars) and
// long straight lines (window borders, rules) turn white. The background of a spot is the nearest
// flat area: a run along the row that is flat over three rows and at least a cell long, a patch
// that is flat over five rows (text strokes are thinner), or a line longer than any stroke; the
// nearest is sought along the columns before the rows, so a highlighted word takes the colour of
// its own box rather than that of the line beside it.
GreyPicture inkOnWhite(const GreyPicture& grey);

// A rectangle of whole pixels.
struct PixelRegion {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const PixelRegion&) const = default;
};

// The smallest region that holds every pixel of the ink that is not white, grown by `margin` on
// each side within the picture; empty for a picture without ink.
PixelRegion inkRegion(const GreyPicture& inkOnWhite, int margin);

// The part of the picture in the region (which lies within it).
GreyPicture cropped(const GreyPicture& grey, const PixelRegion& region);

// The picture's ink on white: inkOnWhite of GreyPicture::withColourContrast, worked out only
// where the picture is not one flat colour (most of a screen with one window is empty); the same
// picture to the pixel.
GreyPicture inkOnWhite(const PixelBuffer& picture);

// Enlarged by a whole factor, by bilinear interpolation between pixel centres.
GreyPicture scaledUp(const GreyPicture& grey, int factor);

// The height, in pixels, of the commonest line of text: the bands of rows that hold dark pixels
// in a column strip, 0 when there are none. Small text is enlarged by this measure.
int typicalTextHeight(const GreyPicture& inkOnWhite);

} // namespace veltrik
