#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

// A GNOME Wayland desktop for tests: a private session bus, PipeWire with WirePlumber and
// `mutter --headless --wayland --virtual-monitor 1920x1080` with XWayland, all with a private
// XDG_RUNTIME_DIR. Stopped, and its folder removed, on destruction.
//
// Use (as root; elsewhere the test skips):
//     SKIP_WITHOUT_DESKTOP();
//     MutterDesktop desktop;
//     desktop.exportToProcess();           // this process now talks to that bus and compositor
//     auto window = desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = 0x3366CC,
//                                       .maximize = true});
//     ... drive the desktop, then read window.log().
//
// The first use moves the calling thread, and so every thread and process it starts afterwards,
// into a private mount and network namespace (with the loopback interface up): there XWayland's
// sockets (/tmp/.X11-unix, a private tmpfs, and the abstract ones) cannot meet the machine's or
// another test's, and test traffic stays inside. The process stays there; construct desktops on
// the test's main thread. mutter picks XWayland's display number itself: x11Display() has it.
struct MutterDesktopOptions {
    bool mutter = true;   // false: the bus and PipeWire only, no compositor (no screen-cast service)
    // gnome-shell (on the same mutter) in place of bare mutter, with its top bar, on a private
    // system bus; shellAvailable() says whether it can run here.
    bool shell = false;
    bool pipewire = true; // false: mutter without PipeWire, so no stream can start
    bool wireplumber = true; // false: PipeWire without its session manager, which links nothing
    // GNOME's fractional scaling on: mutter lays monitors out in logical pixels (layout mode 1).
    bool fractionalScaling = false;
    // Virtual monitors, "WxH" each, left to right; the first is the primary one.
    std::vector<std::string> monitors = {"1920x1080"};
    // The keyboard layout mutter types with ("de"), as the system's locale service tells it (a
    // stand-in on a private system bus); empty: mutter's own default.
    std::string keyboardLayout = {};
};

// A window of one colour (input_window.py) that logs what reaches it: see that script for the lines.
class TestWindow {
public:
    enum class Toolkit {
        gtk4, // a native Wayland client
        gtk3, // an X client through XWayland, which can place itself
    };
    struct Options {
        Toolkit toolkit = Toolkit::gtk4;
        unsigned rgb = 0xFF0000; // 0xRRGGBB
        bool maximize = false;   // fills the monitor from its top-left corner (no panels here)
        int left = 0, top = 0;   // where an X window places itself
        int width = 400, height = 300;
        bool above = false;      // an X window stays above the others (a new window denied the
                                 // focus may otherwise open below the focused one)
        std::string title = "input window";
    };

    TestWindow(pid_t pid, std::filesystem::path log) : pid_(pid), log_(std::move(log)) {}
    pid_t pid() const { return pid_; }
    const std::filesystem::path& logPath() const { return log_; }
    // The log's lines as they stand now.
    std::vector<std::string> log() const;
    // The last line starting with `word` and a space (the rest of it), or "" when there is none.
    std::string last(const std::string& word) const;

private:
    pid_t pid_;
    std::filesystem::path log_;
};

class MutterDesktop {
public:
    // Why this machine cannot run one ("" when it can): not root, no namespaces, a program missing.
    // Enters the private namespaces on the first call.
    static std::string unavailableReason();
    // Why gnome-shell cannot run here ("" when it can).
    static std::string shellUnavailableReason();
    // Starts everything and returns once mutter's services are on the bus (and XWayland's display
    // is known). Throws std::runtime_error with the end of mutter's output.
    explicit MutterDesktop(MutterDesktopOptions options = {});
    ~MutterDesktop();
    MutterDesktop(const MutterDesktop&) = delete;
    MutterDesktop& operator=(const MutterDesktop&) = delete;

    const std::string& busAddress() const { return busAddress_; }
    // The only folder the desktop's bus activates services from (empty unless a test puts a
    // .service file there): a portal installed on the machine never answers the test's bus.
    std::filesystem::path serviceDir() const { return dir_ / "bus.services"; }
    // Starts another bus as hermetic as the desktop's, listening on `socket`, activating only
    // from `socket` + ".services"; returns once it listens. Throws std::runtime_error.
    pid_t startBus(const std::filesystem::path& socket, const std::string& logName);
    const std::filesystem::path& runtimeDir() const { return dir_; }
    // The socket's name in runtimeDir(), "wayland-0"; empty without mutter.
    const std::string& waylandDisplay() const { return waylandDisplay_; }
    // XWayland's ":N" and its authority file; empty without mutter.
    const std::string& x11Display() const { return x11Display_; }
    const std::string& xauthority() const { return xauthority_; }
    // mutter's process, for a test that ends the compositor; -1 without mutter.
    pid_t compositor() const { return mutter_; }

    // "NAME=value" for a client of this desktop, as a GNOME login sets them: XDG_RUNTIME_DIR,
    // DBUS_SESSION_BUS_ADDRESS, WAYLAND_DISPLAY, DISPLAY, XAUTHORITY, XDG_SESSION_TYPE=wayland,
    // XDG_CURRENT_DESKTOP=GNOME, GSETTINGS_BACKEND=memory.
    std::vector<std::string> environment() const;
    // Sets the same in this process's environment (for libraries that read it: PipeWire, GDBus);
    // the desktop puts the earlier values back when it stops.
    void exportToProcess();
    // Starts a program with environment() plus `extraEnvironment` ("NAME=value"; "NAME=" with
    // nothing after unsets it), its output appended to runtimeDir()/`logName`; stopped with the
    // desktop unless stopped before, and sent SIGTERM when the thread that started it ends (so a
    // test that dies leaves nothing running).
    pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment = {},
                const std::string& logName = "children.log");
    // Runs a program as spawn() does, to its end (at most `seconds`); its exit status, or -1.
    int run(const std::vector<std::string>& argv, double seconds = 10);
    // SIGTERM, then SIGKILL after two seconds; reaps it.
    void stop(pid_t pid);
    // Ends PipeWire and WirePlumber and starts them again, as a user's `systemctl --user restart
    // pipewire` does; returns once the new daemon's socket is there.
    void restartPipeWire();
    // Ends WirePlumber (PipeWire stays).
    void stopWirePlumber();
    // With the shell: presses the top bar's "stop screen sharing" button (through the shell's
    // own code for it). Throws std::runtime_error when the shell does not answer.
    void pressStopSharing();
    // Opens a test window and returns once it has drawn itself. Throws std::runtime_error.
    TestWindow openWindow(const TestWindow::Options& options);
    // The text of a child's log in runtimeDir().
    std::string childLog(const std::string& logName) const;

    // Polls until the condition holds or `seconds` pass; true when it held.
    static bool waitFor(const std::function<bool()>& condition, double seconds = 10);
    // Returns once every name has an owner on the desktop's bus. Throws std::runtime_error.
    void waitForServices(const std::vector<std::string>& names, double seconds);

private:
    void shutdown();
    void startPipeWire();
    // The shell's Eval of `script` (its unsafe mode): the result's text, "" when it failed.
    std::string shellEval(const std::string& script);

    MutterDesktopOptions options_;
    std::filesystem::path dir_;
    std::string busAddress_;
    std::string waylandDisplay_;
    std::string x11Display_;
    std::string xauthority_;
    std::vector<pid_t> children_;
    pid_t pipewire_ = -1, wireplumber_ = -1;
    bool hidSystemd_ = false;
    pid_t mutter_ = -1;
    std::vector<std::pair<std::string, std::optional<std::string>>> exported_; // name, earlier value
    int windows_ = 0;
};

} // namespace veltrik

// In a gtest body: skips the test, saying why, where no such desktop can be started here.
#define SKIP_WITHOUT_DESKTOP()                                                                          \
    do {                                                                                                \
        if (auto why = ::veltrik::MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why; \
    } while (0)
