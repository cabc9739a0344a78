#pragma once

#include "core/base/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

// One on-screen window as the window list gives it; bounds in display points (root pixels).
struct WindowListEntry {
    std::uint32_t id = 0;
    std::optional<std::int32_t> pid;
    std::optional<int> layer; // 0 for normal windows and dialogs; docks, desktops and menus differ
    std::optional<double> alpha;
    std::optional<Rect> bounds; // the outer frame, decorations included
    bool maximized = false;     // maximized both ways or full screen: the window manager sizes it to the screen

    bool operator==(const WindowListEntry&) const = default;
};

// A screen: its frame and the part of it not taken by panels and docks.
struct ScreenFrames {
    Rect frame;
    Rect visible;

    bool operator==(const ScreenFrames&) const = default;
};

// The windows of the desktop, their owners and the screens they lie on. Frames are outer frames
// (decorations included) in display points with the origin at the top left. Owned and used by one
// thread. Every failure gives none, false or an empty list.
class WindowSystem {
public:
    virtual ~WindowSystem() = default;

    // The on-screen windows, front to back, with what the list knows of each.
    virtual std::vector<WindowListEntry> windows() = 0;
    // The process of the active window; 0 when there is none.
    virtual std::int32_t frontmostPid() = 0;
    // The name users know the application by.
    virtual std::string applicationName(std::int32_t pid) = 0;
    // The active window when it belongs to the process.
    virtual std::optional<std::uint32_t> focusedWindow(std::int32_t pid) = 0;
    // The process's frontmost on-screen window.
    virtual std::optional<std::uint32_t> mainWindow(std::int32_t pid) = 0;
    // The owner of a window; none once the window is gone.
    virtual std::optional<std::int32_t> windowPid(std::uint32_t window) = 0;
    // The active window (the one keys go to); none when no window is active.
    virtual std::optional<std::uint32_t> activeWindow() { return std::nullopt; }
    // The window's WM_CLASS names, instance first and then class; empty when it has none.
    virtual std::vector<std::string> windowClass(std::uint32_t) { return {}; }
    virtual std::optional<Rect> frame(std::uint32_t window) = 0;
    // Where the window's close button sits, when its decoration has one.
    virtual std::optional<Rect> closeButton(std::uint32_t window) = 0;
    // Writes return once the window manager applied them, or after a short wait; read the frame
    // back to learn what it applied.
    virtual bool setPosition(std::uint32_t window, Point origin) = 0;
    virtual bool setSize(std::uint32_t window, Size size) = 0;
    // Asks for the window to become the active one, raised and focused; returns once asked, not
    // once the window manager did it.
    virtual bool activate(std::uint32_t window) = 0;
    // The screens, primary first.
    virtual std::vector<ScreenFrames> screens() = 0;
    // Whether input can be injected (the rule for the accessibility permission here).
    virtual bool inputTrusted() = 0;
    // Calls onChange, on a thread of its own, when the active window or the stacking changes,
    // until the token is dropped.
    virtual std::shared_ptr<void> watchActivation(std::function<void()> onChange) = 0;
};

} // namespace veltrik
