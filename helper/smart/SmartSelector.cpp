/*
 * Answers a selection command by searching accessibility trees for the named text and, for phrases
 * only, by falling back to recognition on the supplied frame. Commands for the last sentence or
 * paragraph work on the focused element and have no such fallback. A phrase search hands over a
 * candidate that carries the text as it was read and the match inside it; selecting then applies
 * those offsets to the element, so they fit only while its text stays the same.
 */
#include "helper/smart/SmartSelector.hpp"

#include "core/smart/UnicodeText.hpp"
#include "helper/smart/SmartServices.hpp"
#include "helper/smart/SmartTexts.hpp"
#include "platform/atspi/AccessibilityStringValue.hpp"
#include "platform/atspi/TextInputRoles.hpp"

#include <algorithm>
#include <chrono>

namespace veltrik {

using namespace unicode;

namespace {

using namespace std::chrono_literals;
using Method = SmartSelectResult::Method;

// One budget for the whole search, not one per application. It is checked between elements, so an
// accessibility call already under way can run past it.
constexpr auto searchBudget = 2500ms;
constexpr int elementsPerApp = 6000;
// A window has depth 0. Elements at depth 39 still have their children queued, so the deepest ones
// read are at depth 40.
constexpr int deepestReadDepth = 39;
constexpr std::size_t childrenRead = 400;
// The least score that counts as a hit. A hit of 0.8 is remembered but the next applications are
// still searched, while one of 0.95 passes finalScore and ends the search after its own
// application.
constexpr double hitScore = 0.7;
constexpr double finalScore = 0.9;
constexpr auto activationPause = 150ms;

// Location and length count UTF-16 units and are clamped to the text: location 8 and length 5 in a
// text of 10 units give units 8 and 9. A negative length gives an empty string.
std::string substring(const std::u16string& text, std::int64_t location, std::int64_t length) {
    const auto size = std::int64_t(text.size());
    const auto from = std::clamp<std::int64_t>(location, 0, size);
    const auto to = std::clamp<std::int64_t>(location + length, from, size);
    return toUtf8(std::u16string_view(text).substr(std::size_t(from), std::size_t(to - from)));
}

class DesktopSmartSelector final : public SmartSelector {
public:
    explicit DesktopSmartSelector(std::shared_ptr<const SmartServices> services) : services_(std::move(services)) {}

    // Works on the calling thread and runs the completion before it returns, whichever branch is
    // taken.
    void select(const SmartVoiceCommand& command, const PixelBufferRef& frame,
                std::function<void(const SmartSelectResult&)> completion) override {
        const auto& s = *services_;
        switch (command.target) {
        case SmartTargetKind::lastSentence:
            return completion(selectLastUnit(s, SmartUnit::sentence));
        case SmartTargetKind::lastParagraph:
            return completion(selectLastUnit(s, SmartUnit::paragraph));
        case SmartTargetKind::phrases:
            break;
        default:
            return completion(SmartTexts::failure(SmartTexts::nothingForTheMac));
        }
        // Selecting runs here too: nothing of it belongs to the main thread on this desktop, and the
        // refused-range fallback then needs no further hop.
        if (auto candidate = findCandidate(s, command)) {
            // A result with method none means the text was found but not selected, so recognition
            // gets a try. If that finds nothing either, this result is reported, since saying the
            // phrase is not on screen would be untrue.
            auto selected = selectCandidate(s, *candidate);
            if (selected.method != Method::none) return completion(selected);
            auto recognised = SmartSelector::selectByOCR(s, command, frame);
            return completion(recognised ? *recognised : selected);
        }
        auto recognised = SmartSelector::selectByOCR(s, command, frame);
        completion(recognised ? *recognised : SmartTexts::failure(SmartTexts::notOnScreen(command.startPhrase)));
    }

    std::optional<SmartSelectResult> selectByOCR(const SmartVoiceCommand& command, const PixelBufferRef& frame) override {
        return SmartSelector::selectByOCR(*services_, command, frame);
    }

private:
    std::shared_ptr<const SmartServices> services_;
};

} // namespace

std::shared_ptr<SmartSelector> SmartSelector::make(std::shared_ptr<const SmartServices> services) {
    return std::make_shared<DesktopSmartSelector>(std::move(services));
}

// Built on the first call; the language makes that initialization happen once even when several
// threads arrive together.
std::shared_ptr<SmartSelector> SmartSelector::shared() {
    static const std::shared_ptr<SmartSelector> instance = make(SmartServices::shared());
    return instance;
}

// Walks each window breadth first and keeps the highest score over all applications. When time
// runs out, a hit found so far is still returned.
std::optional<SmartSelector::Candidate> SmartSelector::findCandidate(const SmartServices& services,
                                                                     const SmartVoiceCommand& command) {
    auto& ax = *services.accessibility;
    const auto deadline = services.now() + searchBudget;
    std::optional<Candidate> best;
    double bestScore = 0;
    struct Entry {
        Element element;
        int depth = 0;
    };
    for (const auto& app : services.candidateApps(command.appHint)) {
        auto root = ax.application(app.pid);
        const auto windows = root ? ax.children(*root) : std::vector<Element>{};
        int visited = 0;
        for (const auto& window : windows) {
            if (visited >= elementsPerApp) break;
            std::vector<Entry> queue{{window, 0}};
            // The visited count carries over from window to window, so a large first window leaves
            // less for the others. The queue grows during the loop, hence the index instead of
            // iterators.
            for (std::size_t index = 0; index < queue.size() && visited < elementsPerApp; ++index, ++visited) {
                // Leaves only this window's loop. Later windows stop here at their first element,
                // and the check after the windows ends the search.
                if (services.now() >= deadline) break;
                // A copy, because pushing children below may reallocate the queue and would leave
                // a reference dangling.
                const Entry entry = queue[index];
                const auto role = ax.role(entry.element).value_or("");
                const bool textElement =
                    textInputRoles().count(role) != 0 || ax.selectionSettable(entry.element);
                if (textElement) {
                    if (auto value = accessibilityStringValue(ax, entry.element)) {
                        auto text = toUtf16(*value);
                        auto m = SmartPlan::locateWithCorrection(command.startPhrase, command.endPhrase,
                                                                 command.unit, text);
                        // A text that scores lower is not the end of its branch: control falls
                        // through to the children, which may hold the phrase themselves.
                        if (m && m->score >= hitScore) {
                            // A hit is never descended into; equal scores keep the earlier one.
                            if (!best || bestScore < m->score) {
                                best = Candidate{entry.element, window, app, *m, std::move(text)};
                                bestScore = m->score;
                            }
                            continue;
                        }
                    }
                }
                if (entry.depth <= deepestReadDepth) {
                    auto children = ax.children(entry.element);
                    if (children.size() > childrenRead) children.resize(childrenRead);
                    for (auto& child : children) queue.push_back({std::move(child), entry.depth + 1});
                }
            }
        }
        // Tested only once all windows of the application are done, so a better hit in a later
        // window of the same application can still win.
        if (best && bestScore >= finalScore) return best;
        if (services.now() >= deadline) break;
    }
    return best;
}

// The order matters: the window is raised and the element focused before the range is set, so that
// the selection lands in the element the user is then looking at.
SmartSelectResult SmartSelector::selectCandidate(const SmartServices& services, const Candidate& candidate) {
    auto& ax = *services.accessibility;
    // The window whose tree held the text, which need not be the app's front window.
    services.raise(candidate.app.pid, candidate.window);
    // A single fixed wait, skipped when the application is already in front. The selection is
    // attempted afterwards even if it has not come forward by then.
    if (services.frontmostPid() != candidate.app.pid) services.pause(activationPause);
    ax.focus(candidate.element);
    const std::string appName = candidate.app.name.value_or("");
    if (!ax.setSelectedRange(candidate.element, {candidate.match.location, candidate.match.length}))
        return SmartTexts::failure(SmartTexts::foundButNotSelected, appName);
    return SmartTexts::result(Method::accessibility, appName,
                              detailText(substring(candidate.text, candidate.match.location, candidate.match.length)));
}

// With text already selected, the end of that selection counts as the cursor. A missing element,
// value or selection is reported alike as no text field.
SmartSelectResult SmartSelector::selectLastUnit(const SmartServices& services, SmartUnit unit) {
    auto& ax = *services.accessibility;
    auto element = services.focusedElement();
    if (!element) return SmartTexts::failure(SmartTexts::noTextField);
    auto value = accessibilityStringValue(ax, *element);
    if (!value) return SmartTexts::failure(SmartTexts::noTextField);
    auto selection = ax.selectedRange(*element);
    if (!selection) return SmartTexts::failure(SmartTexts::noTextField);
    const auto text = toUtf16(*value);
    auto range = TextLocator::lastUnitRange(unit, selection->end(), text);
    if (!range)
        return SmartTexts::failure(std::string("No ") + (unit == SmartUnit::paragraph ? "paragraph" : "sentence") +
                                   " before the cursor.");
    if (!ax.setSelectedRange(*element, *range)) return SmartTexts::failure(SmartTexts::selectionRefused);
    return SmartTexts::result(Method::accessibility, services.appName(services.frontmostPid()).value_or(""),
                              detailText(substring(text, range->location, range->length)));
}

} // namespace veltrik
