#pragma once

#include "core/base/Geometry.hpp"
#include "core/video/PixelBuffer.hpp"
#include "core/video/PixelConverter.hpp"

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltrik {

// A BGRA picture (white unless told) with text drawn by Cairo in DejaVu Sans (or the face given;
// black unless told), and where each drawn piece of text ended up.
class RenderedText {
public:
    // Colours as 0xRRGGBB.
    RenderedText(int width, int height, std::uint32_t background = 0xffffff, const char* face = "DejaVu Sans",
                 bool bold = false)
        : picture_(std::make_shared<PixelBuffer>(PixelFormat::bgra, width, height)) {
        surface_ = cairo_image_surface_create_for_data(picture_->plane(0), CAIRO_FORMAT_RGB24, width, height,
                                                       picture_->stride(0));
        cr_ = cairo_create(surface_);
        colour(background);
        cairo_paint(cr_);
        cairo_select_font_face(cr_, face, CAIRO_FONT_SLANT_NORMAL, bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    }
    ~RenderedText() {
        cairo_destroy(cr_);
        cairo_surface_destroy(surface_);
    }
    RenderedText(const RenderedText&) = delete;
    RenderedText& operator=(const RenderedText&) = delete;

    // Draws the text with its baseline at (x, y); returns the ink box of the text.
    Rect draw(const std::string& text, double x, double y, double size = 28, std::uint32_t ink = 0) {
        cairo_set_font_size(cr_, size);
        colour(ink);
        cairo_move_to(cr_, x, y);
        cairo_show_text(cr_, text.c_str());
        cairo_surface_flush(surface_);
        return extents(text, x, y, size);
    }
    // The ink box the text would have at (x, y).
    Rect extents(const std::string& text, double x, double y, double size = 28) {
        cairo_set_font_size(cr_, size);
        cairo_text_extents_t e;
        cairo_text_extents(cr_, text.c_str(), &e);
        return {{x + e.x_bearing, y + e.y_bearing}, {e.width, e.height}};
    }
    // How far the pen moves over the text.
    double advance(const std::string& text, double size = 28) {
        cairo_set_font_size(cr_, size);
        cairo_text_extents_t e;
        cairo_text_extents(cr_, text.c_str(), &e);
        return e.x_advance;
    }
    void fill(const Rect& box, std::uint32_t paint) {
        colour(paint);
        cairo_rectangle(cr_, box.minX(), box.minY(), box.width(), box.height());
        cairo_fill(cr_);
        cairo_surface_flush(surface_);
    }
    PixelBufferRef picture() const { return picture_; }
    // The picture as the streaming capture hands it on: 4:2:0, BT.601 limited range.
    PixelBufferRef videoFrame() const {
        auto frame = std::make_shared<PixelBuffer>(PixelFormat::i420, picture_->width(), picture_->height());
        PixelConverter(picture_->width(), picture_->height(), picture_->width(), picture_->height())
            .convert(picture_->plane(0), picture_->stride(0), *frame);
        return frame;
    }

private:
    void colour(std::uint32_t rgb) {
        cairo_set_source_rgb(cr_, double((rgb >> 16) & 255) / 255, double((rgb >> 8) & 255) / 255, double(rgb & 255) / 255);
    }

    std::shared_ptr<PixelBuffer> picture_;
    cairo_surface_t* surface_ = nullptr;
    cairo_t* cr_ = nullptr;
};

} // namespace veltrik
