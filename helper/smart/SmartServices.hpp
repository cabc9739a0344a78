#pragma once

#include "core/base/Geometry.hpp"
#include "core/dispatch/Executor.hpp"
#include "helper/smart/SmartSelector.hpp"
#include "platform/atspi/Accessibility.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/ocr/TextRecognizer.hpp"
#include "platform/windows/WindowSystem.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

// What smart selection works through; platform() gives the helper's own, tests fill it with fakes.
// Every member may be used from several worker threads at once.
struct SmartServices {
    std::shared_ptr<Accessibility> accessibility;
    // One connection shared by the workers, used under windowsLock.
    std::shared_ptr<WindowSystem> windows;
    std::shared_ptr<std::mutex> windowsLock = std::make_shared<std::mutex>();
    // The helper's own process, never searched or selected in.
    std::int32_t ownPid = 0;
    // The accessibility permission.
    std::function<bool()> trusted;
    // The pointer in display points, origin at the top left.
    std::function<std::optional<Point>()> pointer;
    std::shared_ptr<TextRecognizer> recognizer;
    std::shared_ptr<Clipboard> clipboard;
    // Where commits run (a pool for user-initiated work).
    std::shared_ptr<Executor> worker;
    // Budgets and pauses; tests pass a clock that only moves when slept on.
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    std::function<void(std::chrono::milliseconds)> sleep;

    static SmartServices platform();
    // The process's own platform services, made on first use.
    static const std::shared_ptr<const SmartServices>& shared();

    // Thread-safe views of the window system.
    std::vector<SmartSelector::App> candidateApps(std::string_view hint) const;
    // The process of the active window, never the helper's own: the window system's, else the one
    // whose window is active by its accessibility (a native Wayland window); 0 when none is known.
    std::int32_t frontmostPid() const;
    // The process in front when no X window is active but its accessibility says its window is
    // (a native Wayland program, which no window list shows); 0 otherwise.
    std::int32_t nativeFrontmostPid() const;
    std::optional<std::string> appName(std::int32_t pid) const;
    // Asks the process's main window to become active.
    void activate(std::int32_t pid) const;
    // The X window showing an accessibility window of the process: of the process's windows the
    // one whose frame overlaps the element's frame most; none when none does.
    std::optional<std::uint32_t> windowHolding(std::int32_t pid, const Element& window) const;
    // Activates (raises and focuses) the X window holding the accessibility window, the process's
    // main window when that is unknown. True when that window was not the active one.
    bool raise(std::int32_t pid, const Element& window) const;
    // The frontmost normal window at a point in display points.
    std::optional<std::uint32_t> windowAt(Point point) const;
    std::optional<std::uint32_t> activeWindow() const;
    // The process owning a window; 0 when unknown.
    std::int32_t windowOwner(std::uint32_t window) const;
    // Whether a window is known not to be a terminal: it has a class that names none, and the
    // focused element of its process has no terminal role. Keys there change only its text.
    bool knownNotTerminal(std::uint32_t window) const;
    // Whether a window is known to be a terminal, by its class or its focused element's role.
    bool isTerminalWindow(std::uint32_t window) const;
    // Whether a window's class names a terminal emulator.
    static bool terminalClass(const std::vector<std::string>& names);
    // Whether a terminal's press with Shift starts a new selection whether or not its program takes
    // the mouse (kitty's own mouse map), so that a press without Shift there can only reach the
    // program or do what the Shifted one did.
    bool shiftPressAlwaysSelects(std::uint32_t window) const;
    // The focused element of the frontmost application, never the helper's own.
    std::optional<Element> focusedElement() const;
    // The top-level element (window) above an element of an application; none when not found.
    Element windowOf(const Element& element) const;
    // The window holding the application's focus, else its first window.
    Element focusedWindow(std::int32_t pid) const;
    void pause(std::chrono::milliseconds duration) const;
};

} // namespace veltrik
