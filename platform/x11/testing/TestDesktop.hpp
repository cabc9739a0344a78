#pragma once

#include "core/base/Geometry.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace veltrik {

// A program started in the background against a test X server; ended (SIGTERM) and reaped on
// destruction.
class TestProcess {
public:
    TestProcess(const XvfbServer& server, const std::vector<std::string>& argv,
                const std::vector<std::string>& extraEnvironment = {});
    // The same against any display (":N"), an Xorg of its own for instance.
    TestProcess(const std::string& display, const std::vector<std::string>& argv,
                const std::vector<std::string>& extraEnvironment = {});
    ~TestProcess();
    TestProcess(const TestProcess&) = delete;
    TestProcess& operator=(const TestProcess&) = delete;
    pid_t pid() const { return pid_; }
    bool running() const;

private:
    pid_t pid_ = -1;
};

// A dock (a panel) along one edge of the root window, reserving `thickness` pixels over the part
// of that edge from `from` to `to` (both included): _NET_WM_STRUT_PARTIAL and _NET_WM_STRUT, or
// only the older _NET_WM_STRUT (the whole edge) when `partial` is false.
struct Dock {
    enum class Edge { left, right, top, bottom };
    Edge edge = Edge::top;
    int thickness = 30;
    int from = 0;
    int to = 0;
    bool partial = true;
};
// Makes and maps the dock's window on any display, managed or not; returns it.
std::uint32_t openDock(XcbConnection& x, const Dock& dock, std::int32_t pid);

// i3 managing a test X server with its bar along the top, its files in a private folder.
class I3Desktop {
public:
    // Whether i3 and its bar are installed.
    static bool available();
    // Starts i3 with more lines of configuration, if any, and waits until it manages the screen
    // and its bar is up. Throws std::runtime_error.
    explicit I3Desktop(const std::string& display, const std::string& moreConfig = "");
    ~I3Desktop();
    I3Desktop(const I3Desktop&) = delete;
    I3Desktop& operator=(const I3Desktop&) = delete;

    // The bar's frame in root coordinates.
    Rect bar() const { return bar_; }

private:
    std::string folder_;
    std::unique_ptr<TestProcess> i3_;
    Rect bar_;
};

// A window manager managing a test X server, with a connection of the test's own for making
// windows: openbox, awesome (its own configuration: windows float) or twm (no EWMH at all: it
// frames windows and sets WM_STATE only), with a configuration that places windows where they ask
// or with the one it comes with (twmDefault: windows that name no position are placed by hand).
class TestDesktop {
public:
    enum class Manager { openbox, awesome, twm, twmDefault };
    static const char* name(Manager manager);
    // Whether the window manager is installed.
    static bool available(Manager manager);
    // Starts the window manager and waits until it manages the screen. Throws std::runtime_error.
    explicit TestDesktop(const XvfbServer& server, Manager manager = Manager::openbox);
    explicit TestDesktop(const std::string& display, Manager manager = Manager::openbox);
    ~TestDesktop();

    XcbConnection& x() { return *x_; }

    // A normal top-level window whose _NET_WM_PID is `pid`, mapped; returns once the window
    // manager manages it and has framed it. A minimum size is asked of the window manager when given.
    std::uint32_t openWindow(Rect frame, std::int32_t pid, const std::string& name, Size minimum = {});
    // A dock along the top edge that reserves `height` pixels.
    std::uint32_t openTopPanel(int height, std::int32_t pid);
    void closeWindow(std::uint32_t window);
    // Sets _NET_WM_WINDOW_OPACITY (0 to 1, as a fraction of 0xFFFFFFFF).
    void setOpacity(std::uint32_t window, double opacity);
    // Asks the window manager to activate a window, as a pager would.
    void activate(std::uint32_t window);
    // Asks the window manager to maximize a window both ways (or only vertically, as tiling to half
    // the screen does); returns once its state says so.
    void maximize(std::uint32_t window, bool horizontally = true);
    // The window's _NET_WM_STATE.
    std::vector<std::uint32_t> states(std::uint32_t window);

    // Polls until the condition holds (or a generous deadline passes); true when it held.
    static bool waitFor(const std::function<bool()>& condition, double seconds = 10);
    std::uint32_t activeWindow();
    std::vector<std::uint32_t> stackingBottomToTop();

private:
    std::uint32_t atom(const char* name);
    void setCardinals(std::uint32_t window, const char* property, const std::vector<std::uint32_t>& values);

    // Whether the window manager has taken the window on (listed it, or set WM_STATE on it).
    bool managed(std::uint32_t window);

    Manager manager_;
    std::string folder_;
    std::unique_ptr<TestProcess> process_;
    std::unique_ptr<XcbConnection> x_;
};

} // namespace veltrik
