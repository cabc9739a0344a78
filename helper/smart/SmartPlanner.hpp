#pragma once

#include "core/model/HelperDisplayMapping.hpp"
#include "core/smart/SmartPlan.hpp"
#include "core/smart/SmartVoice.hpp"
#include "core/video/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace veltrik {

class InputInjector;

// Plans smart selections as previews and commits the one the controller confirms. One per session;
// keeps at most its last plan.
class SmartPlanner {
public:
    virtual ~SmartPlanner() = default;

    // The platform's planner.
    static std::shared_ptr<SmartPlanner> make();

    // Receives one line per plan; the session points it at the console.
    std::function<void(std::string_view)> log;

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
};

} // namespace veltrik
