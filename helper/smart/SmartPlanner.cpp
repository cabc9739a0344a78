/*
 * Turns a voice command into a previewed selection: the words to show with their rectangles, and
 * the indexes of the first and last target word. plan() tries the accessibility tree first, where
 * that is permitted, and reads the frame by OCR only if no words came from the tree. Both ways
 * return a Stored, which keeps the plan together with the element or OCR words behind it. The
 * latest Stored replaces the previous one under lock_ even when nothing was found, so an older
 * plan does not outlive the next call. context() draws on the same two sources for plain text and
 * stores nothing.
 */
#include "helper/smart/DesktopSmartPlanner.hpp"

#include "core/smart/TextLocator.hpp"
#include "core/smart/UnicodeText.hpp"
#include "helper/base/Console.hpp"
#include "helper/smart/SmartTexts.hpp"
#include "platform/atspi/AccessibilityStringValue.hpp"

#include <chrono>
#include <cmath>
#include <limits>

namespace veltrik {

using namespace unicode;

namespace {

using namespace std::chrono_literals;
using Method = SmartSelectResult::Method;

// Spent only after a raise that returned true, so that rectangles are measured once the window has
// come forward.
constexpr auto activationWait = 200ms;
// Seven steps up means at most eight elements are tested: the one hit and seven ancestors.
constexpr int pointerParentSteps = 7;
// Neighbours kept on each side of an OCR target; fewer remain where the list begins or ends.
constexpr std::int64_t contextWords = 6;
constexpr std::int64_t contextLimit = 6000;
// With this many characters from the tree, context() does not read the screen.
constexpr std::int64_t enoughContext = 200;
// Shortens the log line only; the plan keeps its full text.
constexpr std::size_t logCut = 80;

// Doubles as a marker: plan() compares the detail with this text to see whether a more precise
// reason has been set.
constexpr std::string_view nothingToFind = "Nothing to find.";

std::string_view caseName(Method method) {
    switch (method) {
    case Method::accessibility: return "accessibility";
    case Method::ocr: return "ocr";
    default: return "none";
    }
}


// A mapping without a positive display size cannot place a point, so the result is then the
// origin.
Point videoPoint(const HelperDisplayMapping& mapping, Point p) {
    if (!(mapping.displaySize.width > 0 && mapping.displaySize.height > 0)) return {};
    return mapping.videoPoint(p);
}

// Only the last byte counts: "end." closes a sentence, while "end.)" does not, and an abbreviation
// such as "Dr." does.
bool endsSentence(const std::string& word) {
    return !word.empty() && (word.back() == '.' || word.back() == '!' || word.back() == '?');
}

} // namespace

std::shared_ptr<SmartPlanner> SmartPlanner::make(std::shared_ptr<const SmartServices> services) {
    return std::make_shared<DesktopSmartPlanner>(std::move(services));
}

std::shared_ptr<SmartPlanner> SmartPlanner::make() {
    return make(SmartServices::shared());
}

std::string SmartPlanner::failureText(const SmartVoiceCommand& command) {
    switch (command.target) {
    case SmartTargetKind::current:
    case SmartTargetKind::all: return std::string(SmartTexts::nothingForTheMac);
    case SmartTargetKind::phrases: return SmartTexts::notOnScreen(command.startPhrase);
    case SmartTargetKind::lastSentence:
    case SmartTargetKind::lastParagraph: return std::string(SmartTexts::noTextField);
    case SmartTargetKind::atPointer: return std::string(SmartTexts::noTextUnderPointer);
    case SmartTargetKind::nth: break;
    }
    // A bullet command says "bullet" whatever its unit is, because bullets is tested before the
    // unit.
    const char* what = command.bullets ? "bullet" : command.unit == SmartUnit::sentence ? "sentence" : "paragraph";
    return "Couldn't find the " + SmartVoiceCommand::ordinalWord(command.ordinal) + " " + what + ".";
}

DesktopSmartPlanner::DesktopSmartPlanner(std::shared_ptr<const SmartServices> services)
    : services_(std::move(services)) {
    // Lines go to the debug log until the session puts its own receiver in this public field.
    log = [](std::string_view line) { debugLog(line); };
}

// One planner per session: once the session ends, no text is read soon, and the engine kept for
// reading the screen (with its model, some 18 MB) need not stay with the helper.
DesktopSmartPlanner::~DesktopSmartPlanner() {
    if (services_ && services_->recognizer) services_->recognizer->releaseIdle();
}

// The receiver may have been cleared, and calling an empty std::function throws.
void DesktopSmartPlanner::say(const std::string& line) const {
    if (log) log(line);
}

SmartPlan DesktopSmartPlanner::plan(const SmartVoiceCommand& command, const HelperDisplayMapping& mapping,
                                    const PixelBufferRef& frame) {
    std::uint32_t id;
    {
        // Taken for the number alone, so concurrent calls get different ids while the slow search
        // runs unlocked. After 4294967295 the ids start again at 0.
        std::lock_guard hold(lock_);
        id = nextID_;
        nextID_ = nextID_ == std::numeric_limits<std::uint32_t>::max() ? 0 : nextID_ + 1;
    }
    Stored best;
    best.plan.id = id;
    best.plan.detail = std::string(nothingToFind);
    // An unset callback counts as no permission.
    const bool trusted = services_->trusted && services_->trusted();
    if (trusted) {
        if (auto found = accessibilityPlan(command, id, mapping)) best = std::move(*found);
    } else {
        // This differs from nothingToFind, so the general failure text below does not replace it:
        // if OCR finds nothing either, the answer still asks for the permission.
        best.plan.detail = std::string(SmartTexts::allowAccessibility);
    }
    if (!best.plan.found() && frame)
        if (auto found = ocrPlan(command, id, *frame, mapping)) best = std::move(*found);
    // Runs after both ways have failed, and only if the detail is still the initial one.
    if (!best.plan.found() && best.plan.detail == nothingToFind) best.plan.detail = failureText(command);
    if (best.plan.found() && command.target == SmartTargetKind::phrases)
        best.spoken = command.startPhrase + " " + command.endPhrase;
    if (best.plan.words.size() > maxPlanWords) {
        // The controller drops a session that sends it more; say so instead.
        const auto count = best.plan.words.size();
        // Clears the element, ranges and text along with the words, so nothing of the refused
        // selection is stored; the id has to be set again.
        best = Stored{};
        best.plan.id = id;
        best.plan.detail = "That text is too long to preview (" + std::to_string(count) + " words; at most " +
                           std::to_string(maxPlanWords) + ").";
    }
    const auto& p = best.plan;
    say("smart plan " + command.summary() + " \u2192 method " + std::string(caseName(p.method)) + " words " +
        std::to_string(p.words.size()) + " [" + std::to_string(p.start) + "\u2026" + std::to_string(p.end) +
        "] \u201c" + std::string(firstCharacters(p.selectedText(), logCut)) + "\u201d");
    // Copied before best is moved away, so the return value never reads stored_ outside the lock.
    SmartPlan answer = best.plan;
    {
        std::lock_guard hold(lock_);
        stored_ = std::move(best);
    }
    return answer;
}

// Each kind of target yields an element, its text and a range; the shared end then raises the
// window and measures the words. An empty result makes plan() go on to OCR.
std::optional<DesktopSmartPlanner::Stored> DesktopSmartPlanner::accessibilityPlan(const SmartVoiceCommand& command,
                                                                                  std::uint32_t id,
                                                                                  const HelperDisplayMapping& mapping) {
    const auto& s = *services_;
    auto& ax = *s.accessibility;
    Element element, window;
    std::optional<SmartSelector::App> app;
    std::u16string text;
    std::optional<TextRange> range;
    switch (command.target) {
    // ocrPlan refuses these two as well, so such a command ends with the failure text.
    case SmartTargetKind::current:
    case SmartTargetKind::all: return std::nullopt;
    case SmartTargetKind::phrases: {
        auto candidate = SmartSelector::findCandidate(s, command);
        if (!candidate) return std::nullopt;
        element = candidate->element;
        window = candidate->window;
        app = candidate->app;
        text = std::move(candidate->text);
        range = TextRange{candidate->match.location, candidate->match.length};
        break;
    }
    case SmartTargetKind::lastSentence:
    case SmartTargetKind::lastParagraph:
    case SmartTargetKind::nth: {
        auto found = findTextElement(s, command.appHint);
        if (!found) return std::nullopt;
        auto value = accessibilityStringValue(ax, found->element);
        if (!value) return std::nullopt;
        element = found->element;
        app = found->app;
        // The ranges and the cursor count UTF-16 units, so the text is converted before any of
        // them is applied. An emoji outside the basic plane takes two units.
        text = toUtf16(*value);
        if (command.target == SmartTargetKind::nth) {
            range = SmartPlan::nthItemRange(command.unit, command.ordinal, command.bullets, text);
        } else {
            auto selection = ax.selectedRange(element);
            // Without a known selection the cursor is taken to be at the end of the text, so the
            // last unit is the one that closes it.
            const auto cursor = selection ? selection->end() : std::int64_t(text.size());
            const auto unit = command.target == SmartTargetKind::lastSentence ? SmartUnit::sentence : SmartUnit::paragraph;
            range = TextLocator::lastUnitRange(unit, cursor, text);
        }
        break;
    }
    case SmartTargetKind::atPointer: {
        const Point p = mouseLocation(s);
        std::int32_t pid = 0;
        {
            // The window list is shared, so it is read under its lock; the scope ends before the
            // accessibility calls, which then do not hold it up.
            std::lock_guard hold(*s.windowsLock);
            // The first match wins, so the order of the list decides between overlapping windows.
            // Entries on other layers, or without an owner or bounds, are passed over.
            for (const auto& entry : s.windows->windows())
                if (entry.layer == 0 && entry.pid && entry.bounds && entry.bounds->contains(p)) {
                    pid = *entry.pid;
                    break;
                }
        }
        // Zero means no window lies under the pointer. The helper's own windows are left out too.
        if (pid <= 0 || pid == s.ownPid) return std::nullopt;
        auto hit = ax.elementAtPoint(pid, p);
        // Climbs from the hit to the first element that has both a string value and a settable
        // selection, so a pointer over a part inside a text field still reaches the field. The
        // loop also ends when there is no parent.
        for (int step = 0; hit && !element; ++step) {
            if (accessibilityStringValue(ax, *hit) && ax.selectionSettable(*hit)) {
                element = *hit;
                break;
            }
            // Tested after the element and before the climb, so the seventh ancestor is still
            // examined.
            if (step == pointerParentSteps) break;
            hit = ax.parent(*hit);
        }
        if (!element) return std::nullopt;
        // Read again because the element belongs to another process and may have lost its value
        // since the climb.
        auto value = accessibilityStringValue(ax, element);
        if (!value) return std::nullopt;
        text = toUtf16(*value);
        app = SmartSelector::App{pid, s.appName(pid)};
        const auto at = ax.rangeForPosition(element, p);
        range = SmartPlan::unitRange(at ? at->location : 0, command.unit, text);
        break;
    }
    }
    // Checked before the raise, so a command without a target does not bring any window forward.
    if (!range || range->length < 1) return std::nullopt;
    // A phrase search may have supplied the window already; the other targets look it up from the
    // element.
    if (!window) window = s.windowOf(element);
    // The window holding the text comes forward, not just the app's front window: another window
    // of the same app may cover the words being measured.
    if (app && s.raise(app->pid, window)) s.pause(activationWait);
    // Measured after the raise and the pause. The start and end that come back are indexes into
    // the returned words, not positions in the text.
    auto words = planWords(s, text, *range, element, mapping);
    if (words.words.empty()) return std::nullopt;
    Stored stored;
    stored.plan.id = id;
    stored.plan.method = Method::accessibility;
    stored.plan.appName = app ? app->name.value_or("") : "";
    stored.plan.words = std::move(words.words);
    stored.plan.start = words.start;
    stored.plan.end = words.end;
    stored.element = element;
    stored.window = window;
    stored.app = app;
    stored.ranges = std::move(words.ranges);
    stored.text = std::move(text);
    stored.frontPid = app ? app->pid : s.frontmostPid();
    return stored;
}

std::optional<DesktopSmartPlanner::Stored> DesktopSmartPlanner::ocrPlan(const SmartVoiceCommand& command,
                                                                        std::uint32_t id, const PixelBuffer& frame,
                                                                        const HelperDisplayMapping& mapping) {
    const auto& s = *services_;
    if (command.target != SmartTargetKind::atPointer && command.target != SmartTargetKind::phrases)
        return std::nullopt;
    const auto lines = SmartSelector::recognizeText(s, frame);
    // One flat list in reading order of the lines, so that context can run over line ends and word
    // indexes have a single meaning.
    std::vector<OCRWord> all;
    for (const auto& line : lines) all.insert(all.end(), line.begin(), line.end());
    std::vector<OCRWord> list;
    std::int64_t start = 0, end = 0;
    if (command.target == SmartTargetKind::atPointer) {
        // The pointer comes in display points while the OCR rectangles are in video pixels, so it
        // is converted before any comparison.
        const Point p = videoPoint(mapping, mouseLocation(s));
        auto block = SmartPlan::textBlock(p, lines);
        if (!block || block->empty()) return std::nullopt;
        const auto n = std::int64_t(block->size());
        const auto last = n - 1;
        // Starts from the word whose rectangle origin is nearest to the pointer and widens to the
        // sentence around it. With "Hi. We go. Bye" and "go." nearest (index 2), the walk back
        // stops at "Hi." and gives start 1, the walk forward stops at once and gives end 2: "We
        // go."
        if (command.unit == SmartUnit::sentence) {
            std::int64_t i = 0;
            double nearest = std::numeric_limits<double>::infinity();
            for (std::int64_t k = 0; k < n; ++k) {
                const auto& o = (*block)[std::size_t(k)].rect.origin;
                const double d = std::hypot(o.x - p.x, o.y - p.y);
                if (d < nearest) {
                    nearest = d;
                    i = k;
                }
            }
            start = 0;
            // Begins one word before the nearest, since a mark on that word closes its own
            // sentence instead of starting a new one.
            for (std::int64_t k = i - 1; k >= 0; --k)
                if (endsSentence((*block)[std::size_t(k)].text)) {
                    start = k + 1;
                    break;
                }
            end = last;
            // Begins at the nearest word itself, which may be the last of its sentence. Without a
            // mark the end stays at the block's last word.
            for (std::int64_t k = i; k < last; ++k)
                if (endsSentence((*block)[std::size_t(k)].text)) {
                    end = k;
                    break;
                }
        } else {
            start = 0;
            end = last;
        }
        // Moves the indexes from the block to the flat list, so that context can come from outside
        // the block. If the block starts at word 40, a sentence at 1 to 2 becomes 41 to 42.
        const auto at = std::find(all.begin(), all.end(), block->front());
        if (at != all.end()) {
            const auto offset = std::int64_t(at - all.begin());
            start += offset;
            end += offset;
            list = all;
        } else {
            // Without a match the block stands alone, and its indexes already fit.
            list = *block;
        }
    } else {
        auto found = SmartPlan::ocrWordRange(command.startPhrase, command.endPhrase, command.unit, lines);
        if (!found) return std::nullopt;
        std::tie(start, end) = *found;
        list = all;
    }
    // Guards the indexing below: past this point both ends lie within the list, in order.
    if (list.empty() || start < 0 || end >= std::int64_t(list.size()) || end < start) return std::nullopt;
    // Indexes become relative to the first context word. For target 10 to 12 in 15 words, lo is 4
    // and hi is 14, which gives 11 words with the target at 6 to 8.
    const auto lo = std::max<std::int64_t>(start - contextWords, 0);
    const auto hi = std::min<std::int64_t>(end + contextWords, std::int64_t(list.size()) - 1);
    Stored stored;
    stored.plan.id = id;
    stored.plan.method = Method::ocr;
    stored.plan.appName = std::string(SmartTexts::screenAppName);
    stored.plan.start = start - lo;
    stored.plan.end = end - lo;
    for (auto k = lo; k <= hi; ++k) {
        const auto& word = list[std::size_t(k)];
        stored.plan.words.push_back({word.text, word.rect});
        // Filled in step with plan.words, so one index serves both lists.
        stored.ocrWords.push_back(word);
    }
    stored.frontPid = s.frontmostPid();
    // Clicks land in the window under the words, whichever is active (the helper's own window, say,
    // or none at all): that window is the plan's, when the window list can tell it.
    if (s.activeWindow() && mapping.videoSize.width > 0 && mapping.videoSize.height > 0) {
        // The first target word, not a context word, decides the window. Its point goes back to
        // display points, in which windows are looked up.
        const Point at = list[std::size_t(start)].startPoint();
        if (const auto window = s.windowAt(mapping.displayPoint(at.x, at.y))) {
            stored.frontWindow = window;
            stored.frontPid = s.windowOwner(*window);
        }
    }
    if (stored.frontPid <= 0 && !stored.frontWindow) {
        // Nothing tells whose the words are: the picture of them stands for their window.
        double left = std::numeric_limits<double>::infinity(), top = left, right = -left, bottom = -left;
        for (auto k = start; k <= end; ++k) {
            const Rect& r = list[std::size_t(k)].rect;
            left = std::min(left, r.minX());
            top = std::min(top, r.minY());
            right = std::max(right, r.maxX());
            bottom = std::max(bottom, r.maxY());
        }
        // Rounds outward and adds two pixels of margin: left 10.4 gives 8, right 20.2 gives 23, so
        // the width is 15. The far edges are clamped from the near ones up, so the size cannot be
        // negative even for words outside the frame.
        const int x0 = std::clamp(int(std::floor(left)) - 2, 0, frame.width());
        const int y0 = std::clamp(int(std::floor(top)) - 2, 0, frame.height());
        const int x1 = std::clamp(int(std::ceil(right)) + 2, x0, frame.width());
        const int y1 = std::clamp(int(std::ceil(bottom)) + 2, y0, frame.height());
        stored.wordsRegion = {x0, y0, x1 - x0, y1 - y0};
        // Words wholly off the frame leave an empty region, and then no picture is cut.
        if (stored.wordsRegion.width > 0 && stored.wordsRegion.height > 0)
            stored.wordsPicture = cropped(GreyPicture::of(frame), stored.wordsRegion);
        stored.wordsMapping = mapping;
    }
    // The stored rectangles are in this mapping's video pixels and mean nothing without it.
    stored.mapping = mapping;
    return stored;
}

std::pair<std::string, std::string> DesktopSmartPlanner::context(const std::string& appHint,
                                                                 const PixelBufferRef& frame) {
    const auto& s = *services_;
    std::string appName, text;
    if (s.trusted && s.trusted()) {
        const auto apps = s.candidateApps(appHint);
        if (!apps.empty()) {
            appName = apps.front().name.value_or("");
            // An app without a focused window still gives its name, with empty text.
            if (auto window = s.focusedWindow(apps.front().pid)) text = collectText(s, window, contextLimit);
        }
    }
    const auto count = std::int64_t(graphemeCount(text));
    // Counts graphemes rather than bytes, so accented text is not overrated. Without a frame, even
    // short text is returned as it is.
    if (count >= enoughContext || !frame) return {appName, text};
    std::string recognised;
    // Words are joined by spaces and lines by line feeds.
    for (const auto& line : SmartSelector::recognizeText(s, *frame)) {
        if (!recognised.empty()) recognised += '\n';
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i) recognised += ' ';
            recognised += line[i].text;
        }
    }
    // Screen text replaces the tree's only when it is longer; on a tie the tree's text stays.
    if (count < std::int64_t(graphemeCount(recognised))) {
        text = std::string(firstCharacters(recognised, std::size_t(contextLimit)));
        // A name found through the tree is kept even though the text now comes from the screen.
        if (appName.empty()) appName = std::string(SmartTexts::screenAppName);
    }
    return {appName, text};
}

} // namespace veltrik
