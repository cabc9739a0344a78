#pragma once

#include "core/base/Geometry.hpp"
#include "core/smart/TextRange.hpp"
#include "core/video/PixelBuffer.hpp"

#include <memory>
#include <string>
#include <vector>

namespace veltrik {

// One character of a recognised line: where it stands in the line's text and its box.
struct RecognizedGlyph {
    TextRange range; // UTF-16 units of the line's text
    Rect box;        // pixels of the picture, origin at the top left
    bool operator==(const RecognizedGlyph&) const = default;
};

// One recognised line as the engine gives it: the text with single spaces between its words, its
// box and a box for every character that is not a space.
struct RecognizedLine {
    std::string text;
    Rect box;
    std::vector<RecognizedGlyph> glyphs;
    bool operator==(const RecognizedLine&) const = default;
};

// Text recognition over a whole picture. Synchronous; callable from any thread, several calls at
// once (Tesseract's runs them one after another). Every failure gives fewer lines, never an error.
class TextRecognizer {
public:
    virtual ~TextRecognizer() = default;

    // Tesseract with the English model. Engines set up for earlier calls are used again (each by
    // one call at a time); what a call reads does not depend on the calls before it.
    static std::shared_ptr<TextRecognizer> tesseract();

    // The lines in the engine's order; text lower than minimumHeight pixels is left out.
    virtual std::vector<RecognizedLine> recognize(const PixelBuffer& picture, double minimumHeight) = 0;
    // Lets go of what is kept for later calls (the engines set up, each with its model), for a
    // while in which none is expected. Calls in progress keep theirs until they end.
    virtual void releaseIdle() {}
};

} // namespace veltrik
