#pragma once

#include "core/smart/SmartPlan.hpp"
#include "core/smart/SmartVoice.hpp"
#include "core/smart/TextLocator.hpp"
#include "core/video/PixelBuffer.hpp"
#include "platform/atspi/AccessibleElement.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

class WindowSystem;
struct SmartServices;

// Finds and selects the text a smart-selection command names.
class SmartSelector {
public:
    virtual ~SmartSelector() = default;

    // The platform's selector.
    static std::shared_ptr<SmartSelector> shared();
    // A selector over these services.
    static std::shared_ptr<SmartSelector> make(std::shared_ptr<const SmartServices> services);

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

    // The best accessibility hit of a search.
    struct Candidate {
        Element element;
        Element window; // the window whose tree held it
        App app;
        TextLocator::Match match; // UTF-16 range of text
        std::u16string text;
    };
    // Searches the apps on screen (those the hint names, when any) for the text element holding the
    // command's phrases; bounded in time and elements.
    static std::optional<Candidate> findCandidate(const SmartServices& services, const SmartVoiceCommand& command);
    // Brings the candidate's app forward and selects the match.
    static SmartSelectResult selectCandidate(const SmartServices& services, const Candidate& candidate);
    // Selects the sentence or paragraph ending at the focused element's cursor.
    static SmartSelectResult selectLastUnit(const SmartServices& services, SmartUnit unit);
    // The drag points of the command's phrases on the frame; none for other targets, without a
    // frame, or when the phrases are not on it.
    static std::optional<SmartSelectResult> selectByOCR(const SmartServices& services,
                                                        const SmartVoiceCommand& command, const PixelBufferRef& frame);
    // The frame's recognised words, lines in reading order, in the frame's pixels.
    static std::vector<std::vector<OCRWord>> recognizeText(const SmartServices& services, const PixelBuffer& frame);

    // A selected text as users are shown it: line feeds as spaces, trimmed of spaces and tabs, and
    // from 91 characters on its first 60 characters, " … " and its last 25.
    static std::string detailText(std::string_view text);
};

} // namespace veltrik
