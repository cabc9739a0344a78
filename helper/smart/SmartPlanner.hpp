#pragma once

#include "core/model/HelperDisplayMapping.hpp"
#include "core/smart/SmartPlan.hpp"
#include "core/smart/SmartVoice.hpp"
#include "core/smart/TextRange.hpp"
#include "core/video/PixelBuffer.hpp"
#include "helper/smart/SmartSelector.hpp"
#include "platform/atspi/AccessibleElement.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrik {

class InputInjector;
struct SmartServices;

// Plans smart selections as previews and commits the one the controller confirms. One per session;
// keeps at most its last plan.
class SmartPlanner {
public:
    virtual ~SmartPlanner() = default;

    // The platform's planner.
    static std::shared_ptr<SmartPlanner> make();
    // A planner over these services.
    static std::shared_ptr<SmartPlanner> make(std::shared_ptr<const SmartServices> services);

    // Receives one line per plan; the session points it at the console.
    std::function<void(std::string_view)> log;
    // The mapping the session's injector converts points with now, called by commit on the
    // session's queue; the session sets it. Without it a plan's own mapping is taken as current.
    std::function<HelperDisplayMapping()> inputMapping;
    // The session's latest picture and its mapping, for a commit to see that the screen still
    // shows a plan's words; called on a worker. The session sets it.
    std::function<std::pair<PixelBufferRef, HelperDisplayMapping>()> currentPicture;

    // Synchronous, on the calling queue; rectangles in video pixels of the mapping.
    virtual SmartPlan plan(const SmartVoiceCommand& command, const HelperDisplayMapping& mapping,
                           const PixelBufferRef& frame) = 0;
    // Called on the session's queue; the completion runs once, at once on the calling queue when the
    // plan is unknown or the range is bad, else later on a worker queue.
    virtual void commit(std::uint32_t id, std::int64_t start, std::int64_t end,
                        std::shared_ptr<InputInjector> injector,
                        std::function<void(const SmartSelectResult&)> completion) = 0;
    // (app name, text) of the app the hint names, else the frontmost one. Synchronous.
    virtual std::pair<std::string, std::string> context(const std::string& appHint, const PixelBufferRef& frame) = 0;

    // Gathering text from other apps' trees, each walk bounded; any thread.

    // The readable text under the root, pieces joined by line feeds, at most limit characters.
    static std::string collectText(const SmartServices& services, const Element& root, std::int64_t limit);
    // The text element that commands without a pointer work in, and its app when known.
    struct TextElement {
        Element element;
        std::optional<SmartSelector::App> app;
    };
    static std::optional<TextElement> findTextElement(const SmartServices& services, std::string_view appHint);
    // The pointer in display points; the origin when it is unknown.
    static Point mouseLocation(const SmartServices& services);
    // The words of a range of the element's text with six words of context on each side, their
    // ranges (the target's ends clipped to the range) and the first and last target word.
    struct PlanWords {
        std::vector<SmartPlanWord> words;
        std::vector<TextRange> ranges;
        std::int64_t start = 0;
        std::int64_t end = 0;
    };
    static PlanWords planWords(const SmartServices& services, std::u16string_view text, TextRange range,
                               const Element& element, const HelperDisplayMapping& mapping);
    // The failure detail of a command that found nothing.
    static std::string failureText(const SmartVoiceCommand& command);
};

} // namespace veltrik
