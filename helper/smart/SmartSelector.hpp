#pragma once

#include "core/smart/SmartPlan.hpp"
#include "core/smart/SmartVoice.hpp"
#include "core/video/PixelBuffer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

class WindowSystem;

// Finds and selects the text a smart-selection command names.
class SmartSelector {
public:
    virtual ~SmartSelector() = default;

    // The platform's selector.
    static std::shared_ptr<SmartSelector> shared();

    // Through the accessibility tree; the completion runs exactly once, on whichever queue the
    // work ended.
    virtual void select(const SmartVoiceCommand& command, const PixelBufferRef& frame,
                        std::function<void(const SmartSelectResult&)> completion) = 0;
    // Text recognition on the frame only; selects nothing. Synchronous.
    virtual std::optional<SmartSelectResult> selectByOCR(const SmartVoiceCommand& command,
                                                         const PixelBufferRef& frame) = 0;

    // A running application that owns a window on screen.
    struct App {
        std::int32_t pid = 0;
        std::optional<std::string> name; // none when it has no name users know
        bool operator==(const App&) const = default;
    };
    // The applications with normal windows on screen, front to back, each once, never the helper
    // itself (ownPid); narrowed to those whose name contains the hint or is contained in it, when
    // any is. The window system belongs to the calling thread.
    static std::vector<App> candidateApps(WindowSystem& windows, std::string_view hint, std::int32_t ownPid);
    // The same over a window-system connection of the call's own, from any thread.
    static std::vector<App> candidateApps(std::string_view hint);

    // A selected text as users are shown it: line feeds as spaces, trimmed of spaces and tabs, and
    // from 91 characters on its first 60 characters, " … " and its last 25.
    static std::string detailText(std::string_view text);
};

} // namespace veltrik
