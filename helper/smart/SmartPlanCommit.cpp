// Selecting a confirmed plan in its app, reading the selection back and correcting its ends.
#include "helper/smart/DesktopSmartPlanner.hpp"

#include "core/smart/SelectionCheck.hpp"
#include "core/smart/UnicodeText.hpp"
#include "helper/control/InputInjector.hpp"
#include "helper/smart/SmartTexts.hpp"
#include "platform/atspi/AccessibilityStringValue.hpp"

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

std::string cut(const std::string& text) { return std::string(firstCharacters(text, logCut)); }

HelperInputEvent key(std::uint16_t code, bool down, HelperModifiers modifiers = {}) {
    return {HelperInputEvent::Key{code, down, modifiers}};
}

// Where a drag over a terminal ends to take in the whole of a word's text, trailing punctuation
// included: a terminal selects up to the character cell under the pointer, without it, so the drag
// ends inside the cell after the text. It ends in the middle of that cell: the word's box, and so
// the cell estimated from it, may be off by a little either way (a highlighted word's box is).
Point pastTextEnd(const OCRWord& word) {
    const auto all = characters(word.text);
    std::size_t trailing = 0;
    while (trailing < all.size() && !isLetterOrNumberCharacter(all[all.size() - 1 - trailing])) ++trailing;
    const double proper = double(std::max<std::size_t>(all.size() - trailing, 1));
    const double cell = word.rect.width() / proper;
    return {word.rect.maxX() + cell * (double(trailing) + 0.5), word.rect.minY() + 0.5 * word.rect.height()};
}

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
    Stored record;
    std::shared_ptr<InputInjector> injector;
    std::string expected;

    void say(const std::string& line) const {
        if (log) log(line);
    }

    // Input goes only to the app the plan was made in: anything else in front now would receive
    // clicks and keys meant for another text.
    bool planAppInFront() const { return services->frontmostPid() == record.frontPid && record.frontPid > 0; }

    bool setSelectedRange(const Element& element, std::int64_t a, std::int64_t b) const {
        const auto& s = *services;
        if (record.app) s.raise(record.app->pid, record.window);
        s.accessibility->focus(element);
        return s.accessibility->setSelectedRange(element, {a, b - a});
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
        const auto window = services->activeWindow();
        return window && services->knownNotTerminal(*window);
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
            if (!planAppInFront()) return SmartTexts::failure(SmartTexts::previewExpired);
            const Point p = record.ocrWords[std::size_t(start)].startPoint();
            const Point q = record.ocrWords[std::size_t(end)].endPoint();
            using E = HelperInputEvent;
            // A terminal takes a shift-click for the start of a new selection: there the words
            // are dragged over, which every terminal selects and which types nothing. Shift is
            // held meanwhile: a program that asked for mouse reports (tmux, vim, less) would get
            // the drag instead, and terminals select despite the reports while Shift is down.
            const auto target = windowUnder(p);
            const bool terminal = target && s.isTerminalWindow(*target);
            const Point r = pastTextEnd(record.ocrWords[std::size_t(end)]);
            const std::pair<E, std::chrono::milliseconds> drag[] = {
                {key(shiftKey, true), 40ms},
                {{E::MouseMove{p.x, p.y}}, 40ms},
                {{E::MouseButton{HelperMouseButton::left, true, p.x, p.y}}, 40ms},
                {{E::MouseMove{(p.x + r.x) / 2, (p.y + r.y) / 2}}, 40ms},
                {{E::MouseMove{r.x, r.y}}, 40ms},
                {{E::MouseButton{HelperMouseButton::left, false, r.x, r.y}}, 40ms},
                {key(shiftKey, false), 40ms},
            };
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
            const auto run = [&](const auto& script) {
                InputScript sending(*injector);
                for (const auto& [event, pause] : script) {
                    sending.send(event);
                    s.pause(pause);
                }
            };
            try {
                if (terminal)
                    run(drag);
                else
                    run(clicks);
            } catch (const std::exception&) {
                return SmartTexts::failure(SmartTexts::foundButNotSelected, record.plan.appName);
            }
        }
        s.pause(readBackWait);
        auto selected = readSelection();
        if (!selected) return readingFailed({}, note);
        for (int round = 1;; ++round) {
            const auto d = SelectionCheck::delta(*selected, expected);
            if (!d) {
                say("smart check round " + std::to_string(round) + ": no alignment selected=\u201c" + cut(*selected) +
                    "\u201d target=\u201c" + cut(expected) + "\u201d");
                return finish(*selected, "selected text doesn't match the plan");
            }
            say("smart check round " + std::to_string(round) + ": start " + std::to_string(d->start) + " end " +
                std::to_string(d->end) + " selected=\u201c" + cut(*selected) + "\u201d");
            if (d->isZero()) {
                const int steps = round - 1;
                return finish(*selected, steps == 0 ? "checked: exact"
                                                    : "checked: fixed in " + std::to_string(steps) +
                                                          (steps == 1 ? " step" : " steps"));
            }
            if (!injector || round > correctionRounds || !planAppInFront() || !keysAllowed())
                return finish(*selected, "ends still off by " + std::to_string(d->start) + "/" +
                                             std::to_string(d->end) + " characters");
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
    record->plan.start = start;
    record->plan.end = end;
    Commit work{services_, log, std::move(*record), std::move(injector), {}};
    work.expected = work.record.plan.selectedText();
    services_->worker->post([work = std::move(work), start, end, completion = std::move(completion),
                             serial = commitLock_] {
        std::lock_guard one(*serial);
        completion(work.run(start, end));
    });
}

} // namespace veltrik
