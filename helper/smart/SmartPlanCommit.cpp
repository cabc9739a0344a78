// Selecting a confirmed plan in its app, reading the selection back and correcting its ends.
#include "helper/smart/DesktopSmartPlanner.hpp"

#include "core/smart/SelectionCheck.hpp"
#include "core/smart/UnicodeText.hpp"
#include "helper/control/InputInjector.hpp"
#include "helper/smart/SmartTexts.hpp"
#include "platform/atspi/AccessibilityStringValue.hpp"
#include "platform/atspi/TextInputRoles.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <variant>

namespace veltrik {

using namespace unicode;

namespace {

using namespace std::chrono_literals;
using Method = SmartSelectResult::Method;
using Stored = DesktopSmartPlanner::Stored;

constexpr std::uint16_t leftArrow = 123, rightArrow = 124, cKey = 8, shiftKey = 56;
constexpr auto readBackWait = 200ms;
constexpr auto clipboardPoll = 20ms;
constexpr int clipboardPolls = 40;
constexpr auto keyPause = 4ms;
constexpr int correctionRounds = 2;
constexpr std::int64_t keyLimit = 3000;
// Corrections never press more than the selection's length and this many keys per run.
constexpr std::int64_t keyMargin = 16;
constexpr std::size_t logCut = 80;
// A terminal's selection is corrected by dragging again with the ends moved by whole cells, by at
// most this many: a grid read from the screen is off by less than one, and a selection further off
// is not where the drag was.
constexpr std::int64_t furthestCorrection = 3;
// A press this long after the last release is never taken for a double or triple click, which
// terminals take for selecting words or lines (their double-click times are 200 to 500 ms).
constexpr auto clicksApart = 600ms;

std::string cut(const std::string& text) { return std::string(firstCharacters(text, logCut)); }

HelperInputEvent key(std::uint16_t code, bool down, HelperModifiers modifiers = {}) {
    return {HelperInputEvent::Key{code, down, modifiers}};
}

// A recognised word's text as the punctuation before the word proper, the word proper and the
// punctuation after it, in characters.
struct WordParts {
    std::size_t leading = 0, proper = 0, trailing = 0;
};

WordParts partsOf(const OCRWord& word) {
    const auto all = characters(word.text);
    WordParts parts;
    while (parts.trailing < all.size() && !isLetterOrNumberCharacter(all[all.size() - 1 - parts.trailing]))
        ++parts.trailing;
    while (parts.leading + parts.trailing < all.size() && !isLetterOrNumberCharacter(all[parts.leading]))
        ++parts.leading;
    parts.proper = all.size() - parts.leading - parts.trailing;
    return parts;
}

// A terminal selects whole character cells, by a rule of its own: some take a cell once the
// pointer has passed its middle, some only the cells before the pointer's, some the pointer's cell
// too. A drag that starts a quarter of a cell into the first character and ends a quarter of a cell
// past the last one (its trailing punctuation included) selects the text by the first two rules;
// the read-back corrects the rest. The cells are the word's character boxes where recognition
// found a character grid, else its box shared out among its characters.
double cellWidth(const OCRWord& word, const std::optional<Rect>& glyph) {
    if (glyph && glyph->width() > 0) return glyph->width();
    return word.rect.width() / double(std::max<std::size_t>(partsOf(word).proper, 1));
}

// The start of a word's selection, `leading` characters of punctuation before the word proper.
Point atTextStart(const OCRWord& word, std::size_t leading) {
    Point p = word.startPoint();
    p.x -= cellWidth(word, word.firstGlyph) * double(leading);
    return p;
}

Point pastTextEnd(const OCRWord& word, std::size_t trailing) {
    const double cell = cellWidth(word, word.lastGlyph);
    const double edge = word.lastGlyph && word.lastGlyph->width() > 0 ? word.lastGlyph->maxX() : word.rect.maxX();
    return {edge + cell * (double(trailing) + 0.25), word.rect.minY() + 0.5 * word.rect.height()};
}

bool endsWithLineBreak(std::string_view text) { return !text.empty() && (text.back() == '\n' || text.back() == '\r'); }

// Sends a script of input events and releases, however the script ends (a failed send included),
// the Shift key and the mouse button it left pressed: nothing stays held after a commit.
class InputScript {
public:
    explicit InputScript(InputInjector& injector) : injector_(injector) {}
    InputScript(const InputScript&) = delete;
    InputScript& operator=(const InputScript&) = delete;
    ~InputScript() {
        try {
            if (buttonDown_) injector_.handle({HelperInputEvent::MouseButton{HelperMouseButton::left, false, at_.x, at_.y}});
            if (shiftDown_) injector_.handle(key(shiftKey, false));
        } catch (...) {
            // The injector is gone; so are the keys it held.
        }
    }

    // Noted before it is sent: a send that fails may still have pressed it.
    void send(const HelperInputEvent& event) {
        if (const auto* k = std::get_if<HelperInputEvent::Key>(&event.value); k && k->code == shiftKey)
            shiftDown_ = k->isDown;
        if (const auto* b = std::get_if<HelperInputEvent::MouseButton>(&event.value);
            b && b->button == HelperMouseButton::left) {
            buttonDown_ = b->isDown;
            at_ = {b->x, b->y};
        }
        injector_.handle(event);
    }

private:
    InputInjector& injector_;
    bool shiftDown_ = false;
    bool buttonDown_ = false;
    Point at_;
};

struct Commit {
    std::shared_ptr<const SmartServices> services;
    std::function<void(std::string_view)> log;
    std::function<std::pair<PixelBufferRef, HelperDisplayMapping>()> currentPicture;
    Stored record;
    std::shared_ptr<InputInjector> injector;
    std::string expected;
    // The punctuation before the first word and after the last that the selection leaves out.
    std::pair<std::int64_t, std::int64_t> leftOut;
    // The text the selection must be, as the app holds it where the plan knows (its accessible
    // text), else the plan's words.
    std::string planned;
    // The words the user said, when the plan's range is committed as planned: a plan that lacks
    // one of them is not the phrase asked for.
    std::string spoken;

    void say(const std::string& line) const {
        if (log) log(line);
    }

    // Input goes only to the app the plan was made in: anything else in front now would receive
    // clicks and keys meant for another text.
    bool planAppInFront() const {
        const auto pid = record.frontPid > 0 ? record.frontPid : clickedPid;
        return pid > 0 && services->frontmostPid() == pid;
    }
    // Where the plan knew no program, the one the click on its words brought forward.
    mutable std::int32_t clickedPid = 0;

    // Why clicks at a screen-image plan's words would not land in the text it found, if they
    // would not: another window over the words (or another app in front, where the plan knew no
    // window), the helper's own window there, or nothing to tell.
    std::optional<SmartSelectResult> misplaced(Point video) const {
        if (record.frontWindow) {
            if (windowUnder(video) != record.frontWindow) return SmartTexts::failure(SmartTexts::previewExpired);
            if (record.frontPid == services->ownPid)
                return SmartTexts::failure(SmartTexts::helperWindowOverText, record.plan.appName);
            return std::nullopt;
        }
        if (record.frontPid <= 0) {
            if (wordsStillShown()) return std::nullopt;
            return SmartTexts::failure(SmartTexts::noWindowForText, record.plan.appName);
        }
        if (!planAppInFront()) return SmartTexts::failure(SmartTexts::previewExpired);
        return std::nullopt;
    }

    // Whether the stream's picture now shows the plan's words as the plan's picture did, at the
    // same place in the same pixels: a caret blinking among them is allowed for.
    bool wordsStillShown() const {
        const auto& was = record.wordsPicture;
        if (was.pixels.empty() || !currentPicture) return false;
        const auto [frame, mapping] = currentPicture();
        if (!frame || mapping != record.wordsMapping) return false;
        const auto& r = record.wordsRegion;
        if (r.x + r.width > frame->width() || r.y + r.height > frame->height()) return false;
        const auto now = cropped(GreyPicture::of(*frame), r);
        std::size_t differing = 0;
        for (std::size_t i = 0; i < was.pixels.size() && i < now.pixels.size(); ++i)
            if (std::abs(int(was.pixels[i]) - int(now.pixels[i])) > 40) ++differing;
        return now.pixels.size() == was.pixels.size() && differing * 50 <= was.pixels.size();
    }

    bool setSelectedRange(const Element& element, std::int64_t a, std::int64_t b) const {
        const auto& s = *services;
        if (record.app) s.raise(record.app->pid, record.window);
        s.accessibility->focus(element);
        return s.accessibility->setSelectedRange(element, {a, b - a});
    }

    // A terminal's selection is what it put in the primary selection (what a middle click pastes);
    // its accessible text, where it has one, is not kept in step with it.
    std::optional<std::string> terminalSelection() const {
        const auto& s = *services;
        if (!s.clipboard) return std::nullopt;
        auto primary = s.clipboard->primaryText();
        if (primary && primary->empty()) return std::nullopt;
        return primary;
    }

    std::optional<std::string> readSelection() const {
        const auto& s = *services;
        auto& ax = *s.accessibility;
        auto focused = s.focusedElement();
        if (focused) {
            auto value = accessibilityStringValue(ax, *focused);
            auto range = ax.selectedRange(*focused);
            if (value && range && range->length > 0) {
                const auto text = toUtf16(*value);
                const auto from = std::clamp<std::int64_t>(range->location, 0, std::int64_t(text.size()));
                const auto to = std::clamp<std::int64_t>(range->end(), from, std::int64_t(text.size()));
                auto selected = toUtf8(std::u16string_view(text).substr(std::size_t(from), std::size_t(to - from)));
                if (!selected.empty()) return selected;
            }
        }
        if (!injector) return std::nullopt;
        // The primary selection holds what was just selected, without touching the clipboard.
        if (s.clipboard)
            if (auto primary = s.clipboard->primaryText(); primary && !primary->empty()) return primary;
        if (!s.clipboard || !planAppInFront() || !keysAllowed()) return std::nullopt;
        auto& clipboard = *s.clipboard;
        const auto saved = clipboard.save();
        const auto before = clipboard.changeCount();
        injector->handle(key(cKey, true, HelperModifiers::command));
        injector->handle(key(cKey, false, HelperModifiers::command));
        for (int i = 0; i < clipboardPolls && clipboard.changeCount() == before; ++i) s.pause(clipboardPoll);
        const auto copied = clipboard.changeCount();
        if (copied == before) return std::nullopt;
        auto text = clipboard.text();
        // Put back what was there, unless someone copied something else meanwhile.
        if (saved && clipboard.changeCount() == copied) clipboard.restore(*saved);
        return text;
    }

    // Keys (the copy chord, arrow corrections) go only to an active window known not to be a
    // terminal: there the copy chord is Control+C, which interrupts the program, and arrows are
    // typed into it.
    bool keysAllowed() const {
        if (const auto window = services->activeWindow()) return services->knownNotTerminal(*window);
        // A native Wayland program in front has no X window: its focused text element tells.
        const auto pid = services->nativeFrontmostPid();
        auto& ax = *services->accessibility;
        const auto focused = pid > 0 ? ax.focusedElement(pid) : std::nullopt;
        return focused && textInputRoles().count(ax.role(*focused).value_or("")) != 0 && !ax.isTerminal(*focused);
    }

    // The window a click at a point of the plan's picture lands in.
    std::optional<std::uint32_t> windowUnder(Point video) const {
        const auto& m = record.mapping;
        if (m.videoSize.width > 0 && m.videoSize.height > 0)
            if (auto window = services->windowAt(m.displayPoint(video.x, video.y))) return window;
        return services->activeWindow();
    }

    SmartSelectResult finish(const std::string& selected, const std::string& note) const {
        std::string detail = SmartSelector::detailText(selected.empty() ? expected : selected);
        if (!note.empty()) detail += " \u00b7 " + note;
        return SmartTexts::result(record.plan.method, record.plan.appName, std::move(detail));
    }

    // The selection is not the plan's text (or there is none) and nothing more can mend it: the
    // commit did not do what it was asked, and says so.
    SmartSelectResult notSelected(const std::string& why) const {
        say("smart commit not made: " + why);
        return SmartTexts::failure(SmartTexts::foundButNotSelected, record.plan.appName);
    }

    // What a check round found, for the log.
    void sayRound(int n, const std::optional<SelectionCheck::Delta>& d, const std::string& selected) const {
        const auto prefix = "smart check round " + std::to_string(n) + ": ";
        if (d)
            say(prefix + "start " + std::to_string(d->start) + " end " + std::to_string(d->end) + " selected=\u201c" +
                cut(selected) + "\u201d");
        else
            say(prefix + "no alignment selected=\u201c" + cut(selected) + "\u201d target=\u201c" + cut(expected) +
                "\u201d");
    }

    // The verdict on a selection whose ends line up with the plan's: exact only when it holds the
    // planned text and nothing else (no line number between two lines, no line break or blank at an
    // end), and, as planned, every word the user said.
    SmartSelectResult aligned(int round, const std::string& selected) const {
        if (!SelectionCheck::sameText(selected, planned))
            return notSelected("the selection holds other text than the plan (\u201c" + cut(selected) + "\u201d)");
        if (const auto lacking = SelectionCheck::unheldWords(selected, spoken); !lacking.empty()) {
            std::string words;
            for (const auto& w : lacking) words += (words.empty() ? "" : " ") + w;
            return finish(selected, "selected text lacks \u201c" + words + "\u201d");
        }
        return finish(selected, exactNote(round));
    }

    // The verdict of a check round that found the selection exact.
    static std::string exactNote(int round) {
        const int steps = round - 1;
        return steps == 0 ? "checked: exact"
                          : "checked: fixed in " + std::to_string(steps) + (steps == 1 ? " step" : " steps");
    }

    // Drags over the words with the left button, Shift held or not, pausing 40 ms after each event.
    void drag(Point from, Point to, bool shifted) const {
        using E = HelperInputEvent;
        // A terminal that hid its idle pointer (kitty) takes the first move for showing it again and
        // would take the press where the pointer was before: the second move puts it at the start.
        const E script[] = {
            key(shiftKey, true),
            {E::MouseMove{from.x, from.y + 1}},
            {E::MouseMove{from.x, from.y}},
            {E::MouseButton{HelperMouseButton::left, true, from.x, from.y}},
            // mlterm starts the selection where the first move after the press is, not at the
            // press: a pixel on, still in the first cell.
            {E::MouseMove{from.x + 1, from.y}},
            {E::MouseMove{(from.x + to.x) / 2, (from.y + to.y) / 2}},
            {E::MouseMove{to.x, to.y}},
            {E::MouseButton{HelperMouseButton::left, false, to.x, to.y}},
            key(shiftKey, false),
        };
        InputScript sending(*injector);
        for (const auto& event : script) {
            if (!shifted && std::holds_alternative<E::Key>(event.value)) continue;
            sending.send(event);
            services->pause(40ms);
        }
    }

    // A terminal is never typed into: its program would get the keys. The words are dragged over,
    // which types nothing, and a selection that comes out a few characters off is dragged again
    // with its ends moved by as many cells.
    //
    // Shift is held through the drag: a program that asked for mouse reports (tmux, vim, less)
    // would get a plain drag, while terminals select despite the reports when Shift is down. Many
    // terminals take a press with Shift for extending the selection they hold, so that selection is
    // taken from them first (the primary selection left without an owner). A few still extend one
    // of their own, from where the last began or from the cursor; they do so only while their
    // program leaves the mouse to them (for a program that takes it, Shift is their way to a new
    // selection), so a plain drag is safe there and follows, but only when the selection shows the
    // extension (`extendedElsewhere`); any other selection that does not line up is answered as not
    // made, for a plain drag could reach a program that takes the mouse (a click in htop picks the
    // process its next F9 kills). A terminal whose Shift always starts a new selection never gets
    // the plain drag.
    SmartSelectResult dragOverTerminal(std::int64_t start, std::int64_t end, std::uint32_t window) const {
        const auto& s = *services;
        const OCRWord& first = record.ocrWords[std::size_t(start)];
        const OCRWord& last = record.ocrWords[std::size_t(end)];
        const double startCell = cellWidth(first, first.firstGlyph), endCell = cellWidth(last, last.lastGlyph);
        const auto kept = [](std::size_t n, std::int64_t cut) { return n - std::min(n, std::size_t(cut)); };
        Point from = atTextStart(first, kept(partsOf(first).leading, leftOut.first));
        Point to = pastTextEnd(last, kept(partsOf(last).trailing, leftOut.second));
        bool shifted = true;
        const bool plainDragSafe = !s.shiftPressAlwaysSelects(window);
        int corrections = 0;
        for (int n = 1;; ++n) {
            if (n > 1) s.pause(clicksApart);
            if (s.clipboard) s.clipboard->clearPrimary();
            try {
                drag(from, to, shifted);
            } catch (const std::exception&) {
                return SmartTexts::failure(SmartTexts::foundButNotSelected, record.plan.appName);
            }
            s.pause(readBackWait);
            const auto selected = terminalSelection();
            if (!selected) {
                if (!s.clipboard) return readingFailed({}, {});
                return notSelected("the terminal selected nothing");
            }
            const auto d = SelectionCheck::cutDelta(*selected, expected);
            sayRound(n, d, *selected);
            if (d && d->isZero()) return aligned(n, *selected);
            if (shifted && plainDragSafe && n == 1 && extendedElsewhere(d, *selected)) {
                shifted = false;
                continue;
            }
            if (!d) return notSelected("selected text doesn't match the plan");
            if (corrections == correctionRounds || std::abs(d->start) > furthestCorrection ||
                std::abs(d->end) > furthestCorrection)
                return notSelected("ends still off by " + std::to_string(d->start) + "/" + std::to_string(d->end) +
                                   " characters");
            ++corrections;
            from.x += double(d->start) * startCell;
            // A line's end (a line break) comes in when the drag ended past the grid's last column, as
            // it does for a line's last character there: that cell is taken three quarters into it,
            // past its middle, not a whole cell back before it.
            const bool pastLastColumn = d->end < 0 && endsWithLineBreak(*selected) && !endsWithLineBreak(expected);
            to.x += (double(d->end) + (pastLastColumn ? 0.5 : 0.0)) * endCell;
        }
    }

    // Whether a selection after a drag with Shift is one the terminal extended from an old end of
    // its own (a terminal does that only while its program leaves the mouse to it): its end is at
    // the release and its start far from the press, or it runs from the release away from the
    // words dragged over (to the cursor). A selection a few cells off, or off by as much at both
    // ends, or holding other text between aligned ends, is one the terminal made anew, as it does
    // with Shift over a program that takes the mouse: a plain drag would go to that program.
    bool extendedElsewhere(const std::optional<SelectionCheck::Delta>& d, const std::string& selected) const {
        if (d) {
            if (std::abs(d->end) > 1 || std::abs(d->start) <= furthestCorrection) return false;
            const auto chars = characters(selected);
            if (d->start > 0) {
                // From an old end before the words: across a blank at least, never from inside the
                // token of the first word (a terminal that took the press a few cells early there).
                for (std::size_t i = 0; i < std::min(chars.size(), std::size_t(d->start)); ++i)
                    if (const auto u = toUtf16(chars[i]); !u.empty() && isWhitespaceOrNewline(u.front())) return true;
                return false;
            }
            // From an old end inside the words: that is where a selection began, at a word's start.
            const auto S = SelectionCheck::tokens(selected), E = SelectionCheck::tokens(expected);
            return !S.empty() && S.front().start == 0 &&
                   std::any_of(E.begin() + 1, E.end(), [&](const auto& e) { return e.norm == S.front().norm; });
        }
        // From the release to an old end past the words (the cursor below them): the selection
        // begins with the word after the last one dragged over, or ends with the word before the
        // first.
        const auto S = SelectionCheck::tokens(selected);
        if (S.empty()) return false;
        const auto& words = record.plan.words;
        const auto first = std::size_t(record.plan.start), last = std::size_t(record.plan.end);
        if (last + 1 < words.size())
            if (const auto after = SelectionCheck::tokens(words[last + 1].text);
                !after.empty() && after.front().norm == S.front().norm && S.front().start <= 1)
                return true;
        if (first > 0 && first - 1 < words.size())
            if (const auto before = SelectionCheck::tokens(words[first - 1].text);
                !before.empty() && before.back().norm == S.back().norm &&
                S.back().end + 1 >= std::int64_t(characters(selected).size()))
                return true;
        return false;
    }

    SmartSelectResult run(std::int64_t start, std::int64_t end) const {
        const auto& s = *services;
        std::string note;
        if (record.plan.method == Method::accessibility) {
            if (record.element) {
                const auto a = record.ranges[std::size_t(start)].location;
                const auto b = record.ranges[std::size_t(end)].end();
                const bool ok = setSelectedRange(record.element, a, b);
                if (ok && s.accessibility->selectedRange(record.element) == TextRange{a, b - a}) {
                    const auto text = toUtf8(std::u16string_view(record.text).substr(std::size_t(a), std::size_t(b - a)));
                    say("smart commit AX ok \u201c" + cut(text) + "\u201d");
                    return SmartTexts::result(Method::accessibility, record.plan.appName,
                                              SmartSelector::detailText(text) + " \u00b7 checked: AX range matches");
                }
                note = "AX range not accepted";
            }
        } else if (injector) {
            const Point p = record.ocrWords[std::size_t(start)].startPoint();
            const Point q = record.ocrWords[std::size_t(end)].endPoint();
            if (auto refused = misplaced(p)) return *refused;
            if (const auto target = windowUnder(p); target && s.isTerminalWindow(*target)) {
                // A drag that does not select the plan's text leaves the primary selection as it was.
                const auto before = s.clipboard ? s.clipboard->primaryText() : std::nullopt;
                auto dragged = dragOverTerminal(start, end, *target);
                if (dragged.method == Method::none && s.clipboard) s.clipboard->restorePrimary(before);
                return dragged;
            }
            using E = HelperInputEvent;
            const std::pair<E, std::chrono::milliseconds> clicks[] = {
                {{E::MouseMove{p.x, p.y}}, 40ms},
                {{E::MouseButton{HelperMouseButton::left, true, p.x, p.y}}, 40ms},
                {{E::MouseButton{HelperMouseButton::left, false, p.x, p.y}}, 550ms},
                {key(shiftKey, true), 40ms},
                {{E::MouseMove{q.x, q.y}}, 40ms},
                {{E::MouseButton{HelperMouseButton::left, true, q.x, q.y}}, 40ms},
                {{E::MouseButton{HelperMouseButton::left, false, q.x, q.y}}, 40ms},
                {key(shiftKey, false), 40ms},
            };
            try {
                InputScript sending(*injector);
                for (const auto& [event, pause] : clicks) {
                    sending.send(event);
                    s.pause(pause);
                }
            } catch (const std::exception&) {
                return SmartTexts::failure(SmartTexts::foundButNotSelected, record.plan.appName);
            }
            if (record.frontPid <= 0) clickedPid = s.frontmostPid();
        }
        s.pause(readBackWait);
        auto selected = readSelection();
        if (!selected) return readingFailed({}, note);
        for (int n = 1;; ++n) {
            const auto d = SelectionCheck::cutDelta(*selected, expected);
            sayRound(n, d, *selected);
            if (!d) return notSelected("selected text doesn't match the plan");
            if (d->isZero()) return aligned(n, *selected);
            if (!injector || n > correctionRounds || !planAppInFront() || !keysAllowed())
                return notSelected("ends still off by " + std::to_string(d->start) + "/" + std::to_string(d->end) +
                                   " characters");
            const auto count = std::int64_t(graphemeCount(*selected));
            const auto limit = std::min(keyLimit, count + keyMargin);
            for (auto k : SelectionCheck::keyPlan(d->start, d->end, count, limit)) {
                const bool right = k == SelectionCheck::Key::right || k == SelectionCheck::Key::shiftRight;
                const bool shifted = k == SelectionCheck::Key::shiftLeft || k == SelectionCheck::Key::shiftRight;
                const auto modifiers = shifted ? HelperModifiers::shift : HelperModifiers{};
                injector->handle(key(right ? rightArrow : leftArrow, true, modifiers));
                injector->handle(key(right ? rightArrow : leftArrow, false, modifiers));
                s.pause(keyPause);
            }
            s.pause(readBackWait);
            auto again = readSelection();
            if (!again) return readingFailed(*selected, note);
            selected = std::move(again);
        }
    }

    SmartSelectResult readingFailed(const std::string& lastRead, std::string note) const {
        if (note.empty()) note = "couldn't read the selection back";
        return finish(lastRead, note);
    }
};

// Moves a screen-image plan's words into the video pixels of another mapping of the same display;
// false when the display is another one.
bool carryInto(Stored& record, const HelperDisplayMapping& now) {
    const auto& was = record.mapping;
    if (now.displayOrigin != was.displayOrigin || now.displaySize != was.displaySize || !(was.videoSize.width > 0) ||
        !(was.videoSize.height > 0) || !(now.videoSize.width > 0) || !(now.videoSize.height > 0))
        return false;
    const double sx = now.videoSize.width / was.videoSize.width, sy = now.videoSize.height / was.videoSize.height;
    const auto scaled = [&](Rect r) { return Rect{{r.origin.x * sx, r.origin.y * sy}, {r.size.width * sx, r.size.height * sy}}; };
    for (auto& word : record.ocrWords) {
        word.rect = scaled(word.rect);
        if (word.firstGlyph) word.firstGlyph = scaled(*word.firstGlyph);
        if (word.lastGlyph) word.lastGlyph = scaled(*word.lastGlyph);
    }
    record.mapping = now;
    return true;
}

} // namespace

void DesktopSmartPlanner::commit(std::uint32_t id, std::int64_t start, std::int64_t end,
                                 std::shared_ptr<InputInjector> injector,
                                 std::function<void(const SmartSelectResult&)> completion) {
    std::optional<Stored> record;
    {
        std::lock_guard hold(lock_);
        record = stored_;
    }
    if (!record || record->plan.id != id || !record->plan.found() || start < 0 ||
        end >= std::int64_t(record->plan.words.size()) || end < start)
        return completion(SmartTexts::failure(SmartTexts::previewExpired));
    // The injector takes points in the pixels of the stream as it is now. A plan read from a
    // picture of another size of the same screen is carried into them; one read from another
    // screen (the display changed under it) shows text that is no longer where it was.
    if (record->plan.method == SmartSelectResult::Method::ocr && inputMapping) {
        const auto now = inputMapping();
        if (now != record->mapping && !carryInto(*record, now))
            return completion(SmartTexts::failure(SmartTexts::previewExpired));
    }
    const bool asPlanned = record->plan.start == start && record->plan.end == end;
    Commit work{services_, log, currentPicture, std::move(*record), std::move(injector), {}, {}, {}, {}};
    if (asPlanned) work.spoken = work.record.spoken;
    work.record.plan.start = start;
    work.record.plan.end = end;
    work.expected = work.record.plan.selectedText();
    // Words read from the screen carry the punctuation around them; a quotation mark whose partner
    // is not selected is left out with what stands beyond it.
    if (work.record.plan.method == SmartSelectResult::Method::ocr) {
        work.leftOut = SelectionCheck::unpairedQuotes(work.expected);
        const auto chars = characters(work.expected);
        std::string kept;
        for (auto i = std::size_t(work.leftOut.first); i + std::size_t(work.leftOut.second) < chars.size(); ++i)
            kept += chars[i];
        work.expected = std::move(kept);
    }
    work.planned = work.expected;
    if (const auto& r = work.record; r.plan.method == SmartSelectResult::Method::accessibility && r.element &&
                                     std::size_t(end) < r.ranges.size()) {
        const auto a = std::clamp<std::int64_t>(r.ranges[std::size_t(start)].location, 0, std::int64_t(r.text.size()));
        const auto b = std::clamp<std::int64_t>(r.ranges[std::size_t(end)].end(), a, std::int64_t(r.text.size()));
        work.planned = toUtf8(std::u16string_view(r.text).substr(std::size_t(a), std::size_t(b - a)));
    }
    services_->worker->post([work = std::move(work), start, end, completion = std::move(completion),
                             serial = commitLock_] {
        std::lock_guard one(*serial);
        completion(work.run(start, end));
    });
}

} // namespace veltrik
