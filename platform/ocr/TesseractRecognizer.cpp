#include "platform/ocr/TextRecognizer.hpp"

#include "platform/ocr/GreyPicture.hpp"

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <unicode/unistr.h>

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace veltrik {

namespace {

// Screens show text at about this many dots per inch; telling the engine so saves its guess.
constexpr int screenResolution = 96;
// A gap between two words wider than this many line heights splits the line: on screens such a
// gap separates columns, panes or table cells, which the engine may take for one line.
constexpr double columnGap = 1.5;

// Where the engine's picture lies in the picture given: a part of it from `origin` on, enlarged
// by `scale`.
struct Placement {
    int scale = 1;
    Point origin;
};

// A box of the engine's picture, in the pixels of the picture given.
Rect boxAt(tesseract::ResultIterator& it, tesseract::PageIteratorLevel level, const Placement& placement) {
    int left = 0, top = 0, right = 0, bottom = 0;
    if (!it.BoundingBox(level, &left, &top, &right, &bottom)) return {};
    const double s = placement.scale;
    return {{placement.origin.x + left / s, placement.origin.y + top / s}, {(right - left) / s, (bottom - top) / s}};
}

// White kept round the ink handed to the engine, in pixels of the picture given.
constexpr int inkMargin = 32;

// Text lines lower than `smallText` pixels are enlarged by a whole factor (2 or 3) to about
// `readableHeight`, where the engine reads them best; larger text gains nothing for the time.
constexpr int smallText = 16;
constexpr int readableHeight = 24;
constexpr int largest = 3;

int scaleFor(const GreyPicture& ink) {
    const int height = typicalTextHeight(ink);
    if (height <= 0 || height >= smallText) return 1;
    return std::clamp((readableHeight + height - 1) / height, 2, largest);
}

// One word of a recognised line: its characters (a run of the line's glyphs) and the engine's
// word box, which is drawn round the ink.
struct WordGlyphs {
    std::span<RecognizedGlyph> glyphs;
    Rect box;
};

// The engine's character boxes come from its line recogniser and are often squeezed or shifted by
// a good part of a character, the more so in the last characters of a word; its word boxes hold.
// A line of fixed-width text (a terminal's), told by words that all start on one character pitch
// and span their length in characters of it, gets its character boxes from that grid instead: the
// ends of a drag over terminal text depend on them. Other lines keep the engine's boxes.
//
// The boxes are the character cells themselves, not the ink in them: a terminal selects by cell,
// and a glyph's ink sits a pixel or two inside its cell, by an amount that differs from letter to
// letter. The grid is fitted to the middles of the words' ink, which lie where the middles of
// their cells do whatever the letters at their ends.
void mendFixedPitch(std::span<WordGlyphs> words) {
    constexpr std::size_t fewestWords = 4;
    constexpr double startSlack = 0.3, lengthSlack = 0.8;
    // Words that start this many cells apart at least fix the pitch as well as the grid's origin.
    constexpr double spreadForPitch = 8;
    if (words.size() < fewestWords) return;
    std::vector<double> pitches;
    for (const auto& w : words)
        if (!w.glyphs.empty()) pitches.push_back(w.box.width() / double(w.glyphs.size()));
    if (pitches.size() < words.size()) return;
    std::nth_element(pitches.begin(), pitches.begin() + std::ptrdiff_t(pitches.size() / 2), pitches.end());
    double pitch = pitches[pitches.size() / 2];
    if (pitch <= 1) return;
    // The pitch from the word starts, each a whole number of characters after the first, nearest
    // first: each start refines the pitch the next is counted in.
    double span = 0, cells = 0;
    for (const auto& w : words) {
        const double offset = w.box.minX() - words[0].box.minX();
        if (offset <= 0) continue;
        span += offset;
        cells += std::round(offset / pitch);
        if (cells > 0) pitch = span / cells;
    }
    std::vector<double> firstCell;
    for (const auto& w : words) {
        const double offset = (w.box.minX() - words[0].box.minX()) / pitch;
        const double length = w.box.width() / pitch, count = double(w.glyphs.size());
        if (std::abs(offset - std::round(offset)) > startSlack || length > count + startSlack ||
            length < count - lengthSlack)
            return;
        firstCell.push_back(std::round(offset));
    }
    // Least squares: the middle of word w's ink at origin + pitch × (its first cell + its length / 2).
    const double n = double(words.size());
    double sx = 0, sy = 0, sxx = 0, sxy = 0, lowest = firstCell.front(), highest = firstCell.front();
    for (std::size_t i = 0; i < words.size(); ++i) {
        const double at = firstCell[i] + double(words[i].glyphs.size()) / 2;
        const double middle = words[i].box.minX() + words[i].box.width() / 2;
        sx += at;
        sy += middle;
        sxx += at * at;
        sxy += at * middle;
        lowest = std::min(lowest, firstCell[i]);
        highest = std::max(highest, firstCell[i]);
    }
    const double spread = n * sxx - sx * sx;
    if (highest - lowest >= spreadForPitch && spread > 0) {
        const double fitted = (n * sxy - sx * sy) / spread;
        // Only a refinement: a fit far from the starts' pitch means words the grid does not explain.
        if (std::abs(fitted - pitch) < 0.1 * pitch) pitch = fitted;
    }
    const double origin = (sy - pitch * sx) / n;
    for (std::size_t w = 0; w < words.size(); ++w)
        for (std::size_t i = 0; i < words[w].glyphs.size(); ++i)
            words[w].glyphs[i].box = {{origin + pitch * (firstCell[w] + double(i)), words[w].box.minY()},
                                      {pitch, words[w].box.height()}};
}

std::int64_t utf16Length(const std::string& s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), std::int32_t(s.size()))).length();
}

class TesseractRecognizer final : public TextRecognizer {
public:
    ~TesseractRecognizer() override {
        {
            std::lock_guard hold(jobsLock_);
            stopping_ = true;
        }
        jobsReady_.notify_one();
        if (engineThread_.joinable()) engineThread_.join();
    }

    // On the one thread that runs the engine: the engine starts worker threads of its own for each
    // thread that calls it, which stay with that thread, as does what that thread's calls leave in
    // its heap; through one thread they are there once, however many threads ask.
    std::vector<RecognizedLine> recognize(const PixelBuffer& picture, double minimumHeight) override {
        std::packaged_task<std::vector<RecognizedLine>()> job([&] { return recognizeHere(picture, minimumHeight); });
        auto result = job.get_future();
        {
            std::lock_guard hold(jobsLock_);
            if (!engineThread_.joinable()) engineThread_ = std::thread([this] { runJobs(); });
            jobs_.push_back(std::move(job));
        }
        jobsReady_.notify_one();
        return result.get();
    }

    void releaseIdle() override {
        std::vector<std::unique_ptr<tesseract::TessBaseAPI>> idle;
        {
            std::lock_guard hold(mutex_);
            idle.swap(idle_);
        }
        idle.clear();
        // The word lists the engines shared stay cached until asked; those still in use stay.
        tesseract::TessBaseAPI::ClearPersistentCache();
    }

private:
    void runJobs() {
        pthread_setname_np(pthread_self(), "veltrik.ocr");
        std::unique_lock hold(jobsLock_);
        for (;;) {
            jobsReady_.wait(hold, [&] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return; // stopping, with every call answered
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            hold.unlock();
            job();
            hold.lock();
        }
    }

    std::vector<RecognizedLine> recognizeHere(const PixelBuffer& picture, double minimumHeight) {
        std::vector<RecognizedLine> lines;
        if (picture.width() <= 0 || picture.height() <= 0) return lines;
        // Dark on white whatever the screen's colours, enlarged when its text is small: the
        // engine's own thresholding then works, and boxes are divided back by the factor. Only
        // the part that holds ink goes to the engine, whose time grows with the picture's size
        // (most of a screen is often empty), and boxes are moved back by its place.
        GreyPicture image = inkOnWhite(picture);
        const PixelRegion region = inkRegion(image, inkMargin);
        if (region.width == 0) return lines;
        image = cropped(image, region);
        const Placement placement{scaleFor(image), {double(region.x), double(region.y)}};
        image = scaledUp(image, placement.scale);
        Lease lease(*this);
        if (!lease.engine) return lines;
        tesseract::TessBaseAPI& api = *lease.engine;
        api.SetImage(image.pixels.data(), image.width, image.height, 1, image.width);
        api.SetSourceResolution(screenResolution * placement.scale);
        if (api.Recognize(nullptr) != 0) return lines;
        std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
        if (!it) return lines;
        std::int64_t units = 0;
        double lineHeight = 0;
        struct WordStart {
            std::size_t line, glyph;
            Rect box;
        };
        std::vector<WordStart> words;
        // Each line's text height: its row's from the engine (the height of its letters with
        // ascenders and descenders, whichever letters it holds), never less than its ink's.
        std::vector<double> textHeights;
        double rowHeight = 0;
        do {
            if (it->Empty(tesseract::RIL_SYMBOL)) continue;
            bool newLine = lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE);
            if (!newLine && it->IsAtBeginningOf(tesseract::RIL_WORD) && !lines.back().glyphs.empty()) {
                const double gap = boxAt(*it, tesseract::RIL_WORD, placement).minX() - lines.back().glyphs.back().box.maxX();
                newLine = gap > columnGap * lineHeight;
                if (!newLine) {
                    lines.back().text += ' ';
                    ++units;
                }
            }
            if (newLine) {
                if (lines.empty() || it->IsAtBeginningOf(tesseract::RIL_TEXTLINE)) {
                    lineHeight = boxAt(*it, tesseract::RIL_TEXTLINE, placement).height();
                    float height = 0, descenders = 0, ascenders = 0;
                    it->RowAttributes(&height, &descenders, &ascenders);
                    rowHeight = std::isfinite(height) && std::isfinite(descenders)
                                    ? double(height - std::min(descenders, 0.0f)) / placement.scale
                                    : 0;
                }
                lines.push_back({"", {}, {}});
                textHeights.push_back(rowHeight);
                units = 0;
            }
            if (it->IsAtBeginningOf(tesseract::RIL_WORD))
                words.push_back({lines.size() - 1, lines.back().glyphs.size(), boxAt(*it, tesseract::RIL_WORD, placement)});
            std::unique_ptr<char[]> symbol(it->GetUTF8Text(tesseract::RIL_SYMBOL));
            if (!symbol) continue;
            const std::string text(symbol.get());
            const auto length = utf16Length(text);
            lines.back().text += text;
            lines.back().glyphs.push_back({{units, length}, boxAt(*it, tesseract::RIL_SYMBOL, placement)});
            units += length;
        } while (it->Next(tesseract::RIL_SYMBOL));
        for (std::size_t w = 0; w < words.size();) {
            auto& glyphs = lines[words[w].line].glyphs;
            std::vector<WordGlyphs> line;
            for (; w < words.size() && &lines[words[w].line].glyphs == &glyphs; ++w) {
                const bool nextOnLine = w + 1 < words.size() && words[w + 1].line == words[w].line;
                const std::size_t end = nextOnLine ? words[w + 1].glyph : glyphs.size();
                line.push_back({std::span(glyphs).subspan(words[w].glyph, end - words[w].glyph), words[w].box});
            }
            mendFixedPitch(line);
        }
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
        // Text lower than the minimum is left out by the height of its row, not of its ink: a line
        // without descenders ("the river bank") is as high as one with them.
        std::vector<RecognizedLine> kept;
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (!lines[i].glyphs.empty() && std::max(lines[i].box.height(), textHeights[i]) >= minimumHeight)
                kept.push_back(std::move(lines[i]));
        lines = std::move(kept);
        return lines;
    }

    // An engine for one call: one an earlier call left, or a new one (setting one up loads the
    // model, which takes about as long as reading a terminal's screen); given back afterwards,
    // cleared of its picture and results.
    struct Lease {
        explicit Lease(TesseractRecognizer& owner) : owner(owner) {
            {
                std::lock_guard hold(owner.mutex_);
                if (!owner.idle_.empty()) {
                    engine = std::move(owner.idle_.back());
                    owner.idle_.pop_back();
                    return;
                }
            }
            engine = std::make_unique<tesseract::TessBaseAPI>();
            if (engine->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0) {
                engine.reset();
                return;
            }
            engine->SetPageSegMode(tesseract::PSM_AUTO);
        }
        ~Lease() {
            if (!engine) return;
            engine->Clear();
            std::lock_guard hold(owner.mutex_);
            if (owner.idle_.size() < keptEngines) owner.idle_.push_back(std::move(engine));
        }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;

        TesseractRecognizer& owner;
        std::unique_ptr<tesseract::TessBaseAPI> engine;
    };
    // Engines kept between calls: calls run one at a time, so one (it holds its model, 18 MB).
    static constexpr std::size_t keptEngines = 1;

    std::mutex mutex_;
    std::vector<std::unique_ptr<tesseract::TessBaseAPI>> idle_;

    std::mutex jobsLock_; // guards the three below
    std::deque<std::packaged_task<std::vector<RecognizedLine>()>> jobs_;
    bool stopping_ = false;
    std::thread engineThread_;
    std::condition_variable jobsReady_;
};

} // namespace

std::shared_ptr<TextRecognizer> TextRecognizer::tesseract() { return std::make_shared<TesseractRecognizer>(); }

} // namespace veltrik
