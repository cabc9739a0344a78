#include "platform/ocr/TextRecognizer.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <unicode/unistr.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace veltrik {

namespace {

// Screens show text at about this many dots per inch; telling the engine so saves its guess.
constexpr int screenResolution = 96;
// A gap between two words wider than this many line heights splits the line: on screens such a
// gap separates columns, panes or table cells, which the engine may take for one line.
constexpr double columnGap = 1.5;

// The picture as 8-bit grey: the luma plane as it stands, or the luminance of BGRA.
struct GreyImage {
    std::vector<std::uint8_t> owned;
    const std::uint8_t* data = nullptr;
    int stride = 0;
};

GreyImage grey(const PixelBuffer& picture) {
    GreyImage image;
    if (picture.format() != PixelFormat::bgra) {
        image.data = picture.plane(0);
        image.stride = picture.stride(0);
        return image;
    }
    const int w = picture.width(), h = picture.height();
    image.owned.resize(std::size_t(w) * std::size_t(h));
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = picture.plane(0) + std::size_t(y) * std::size_t(picture.stride(0));
        for (int x = 0; x < w; ++x) {
            const std::uint8_t* p = row + 4 * x;
            image.owned[std::size_t(y) * std::size_t(w) + std::size_t(x)] =
                std::uint8_t((p[0] * 18 + p[1] * 183 + p[2] * 55) >> 8); // BT.709 weights
        }
    }
    image.data = image.owned.data();
    image.stride = w;
    return image;
}

Rect boxAt(tesseract::ResultIterator& it, tesseract::PageIteratorLevel level) {
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it.BoundingBox(level, &left, &top, &right, &bottom)) return {};
    return {{double(left), double(top)}, {double(right - left), double(bottom - top)}};
}

std::int64_t utf16Length(const std::string& s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size()))).length();
}

class TesseractRecognizer final : public TextRecognizer {
public:
    std::vector<RecognizedLine> recognize(const PixelBuffer& picture, double minimumHeight) override {
        std::vector<RecognizedLine> lines;
        if (picture.width() <= 0 || picture.height() <= 0) return lines;
        tesseract::TessBaseAPI api;
        if (api.Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) return lines;
        api.SetPageSegMode(tesseract::PSM_AUTO);
        const auto image = grey(picture);
        api.SetImage(image.data, picture.width(), picture.height(), 1, image.stride);
        api.SetSourceResolution(screenResolution);
        if (api.Recognize(nullptr) != 0) return lines;
        std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
        if (!it) return lines;
        std::int64_t units = 0;
        double lineHeight = 0;
        do {
            if (it->Empty(tesseract::RIL_SYMBOL)) continue;
            bool newLine = lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE);
            if (!newLine && it->IsAtBeginningOf(tesseract::RIL_WORD) && !lines.back().glyphs.empty()) {
                const double gap = boxAt(*it, tesseract::RIL_WORD).minX() - lines.back().glyphs.back().box.maxX();
                newLine = gap > columnGap * lineHeight;
                if (!newLine) {
                    lines.back().text += ' ';
                    ++units;
                }
            }
            if (newLine) {
                if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE))
                    lineHeight = boxAt(*it, tesseract::RIL_TEXTLINE).height();
                lines.push_back({"", {}, {}});
                units = 0;
            }
            std::unique_ptr<char[]> symbol(it->GetUTF8Text(tesseract::RIL_SYMBOL));
            if (!symbol) continue;
            const std::string text(symbol.get());
            const auto length = utf16Length(text);
            lines.back().text += text;
            lines.back().glyphs.push_back({{units, length}, boxAt(*it, tesseract::RIL_SYMBOL)});
            units += length;
        } while (it->Next(tesseract::RIL_SYMBOL));
        // Each line's box is that of its characters (a split line has no box of its own).
        for (auto& line : lines) {
            for (std::size_t i = 0; i < line.glyphs.size(); ++i) {
                const Rect& g = line.glyphs[i].box;
                if (i == 0) {
                    line.box = g;
                    continue;
                }
                const double x0 = std::min(line.box.minX(), g.minX()), y0 = std::min(line.box.minY(), g.minY());
                const double x1 = std::max(line.box.maxX(), g.maxX()), y1 = std::max(line.box.maxY(), g.maxY());
                line.box = {{x0, y0}, {x1 - x0, y1 - y0}};
            }
        }
        std::erase_if(lines, [&](const RecognizedLine& line) {
            return line.glyphs.empty() || line.box.height() < minimumHeight;
        });
        return lines;
    }
};

} // namespace

std::shared_ptr<TextRecognizer> TextRecognizer::tesseract() { return std::make_shared<TesseractRecognizer>(); }

} // namespace veltrik
