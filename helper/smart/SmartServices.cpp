/*
 * Ties the selection code to the running desktop and answers which program is in front, which
 * window holds an element and whether a window is a terminal. X windows are known from the window
 * system's list; a native Wayland program is known only through the accessibility service, which
 * is asked when no X window is active. The window-system connection is shared, so its calls are
 * made under windowsLock. Methods let go of that lock, or have not yet taken it, when they call
 * another method that takes it or query the accessibility tree.
 */
#include "helper/smart/SmartServices.hpp"

#include "core/base/Text.hpp"
#include "core/dispatch/WorkerPool.hpp"
#include "platform/desktop/DesktopSession.hpp"
#include "platform/wayland/MutterInputDevice.hpp"
#include "platform/x11/X11Pointer.hpp"

#include <algorithm>
#include <cctype>
#include <thread>
#include <unistd.h>

namespace veltrik {

SmartServices SmartServices::platform() {
    SmartServices s;
    s.accessibility = Accessibility::shared();
    std::shared_ptr<WindowSystem> windows = openWindowSystem();
    s.windows = windows;
    s.ownPid = std::int32_t(::getpid());
    // Input injection is what the accessibility permission stands for here: XTEST on X, the
    // compositor's input on Wayland (where XWayland's XTEST reaches X windows only).
    s.trusted = [windows, lock = s.windowsLock] {
        if (desktopKind() == DesktopKind::wayland) return inputWorks();
        std::lock_guard hold(*lock);
        return windows->inputTrusted();
    };
    s.pointer = []() -> std::optional<Point> {
        // On Wayland the helper's own input put the pointer where it is; nothing else can say.
        if (auto posted = mutterPointer()) return posted;
        // A failure to reach the X server surfaces as an exception; it becomes an unknown
        // position, which callers can handle like any other missing value.
        try {
            return openXcbPointer()->position();
        } catch (...) {
            return std::nullopt;
        }
    };
    s.recognizer = TextRecognizer::tesseract();
    s.clipboard = Clipboard::x11();
    s.worker = WorkerPool::userInitiated();
    s.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    return s;
}

// Created on first use and then kept for the life of the process, so its users share one
// connection and one lock.
const std::shared_ptr<const SmartServices>& SmartServices::shared() {
    static const std::shared_ptr<const SmartServices> instance = std::make_shared<const SmartServices>(platform());
    return instance;
}

std::vector<SmartSelector::App> SmartServices::candidateApps(std::string_view hint) const {
    std::vector<SmartSelector::App> apps;
    {
        std::lock_guard hold(*windowsLock);
        apps = SmartSelector::candidateApps(*windows, hint, ownPid);
    }
    // A native Wayland window is in no window list; the program in front is still the first to
    // search, unless the hint names others.
    if (const auto native = nativeFrontmostPid(); native > 0) {
        // A program that also owns listed X windows keeps its place there and is not entered
        // twice.
        const bool listed = std::any_of(apps.begin(), apps.end(), [&](const auto& app) { return app.pid == native; });
        const auto name = appName(native);
        const std::string h = lowercased(hint), n = lowercased(name.value_or(""));
        // A blank hint accepts any program. The name must not be empty, because an empty string
        // would be found in every hint.
        const bool matches = h.find_first_not_of(" \t") == std::string::npos ||
                             (!n.empty() && (n.find(h) != std::string::npos || h.find(n) != std::string::npos));
        // With an empty list the native program is added even when the hint does not fit it, as
        // there is nothing else to search.
        if (!listed && (apps.empty() || matches)) apps.insert(apps.begin(), SmartSelector::App{native, name});
    }
    return apps;
}

// Returns 0 when nothing is known to be in front and also when the helper itself is, so the helper
// is never taken for the target of a command.
std::int32_t SmartServices::frontmostPid() const {
    std::int32_t pid;
    {
        std::lock_guard hold(*windowsLock);
        pid = windows->frontmostPid();
    }
    if (pid == 0) pid = nativeFrontmostPid();
    return pid == ownPid ? 0 : pid;
}

std::int32_t SmartServices::nativeFrontmostPid() const {
    {
        std::lock_guard hold(*windowsLock);
        // An X window is active: the window list knows what is in front.
        if (windows->activeWindow()) return 0;
    }
    // Reached only without an active X window; asking earlier could name a program that the window
    // list already covers.
    const auto pid = accessibility ? accessibility->activePid().value_or(0) : 0;
    return pid == ownPid ? 0 : pid;
}

std::optional<std::string> SmartServices::appName(std::int32_t pid) const {
    if (pid <= 0) return std::nullopt;
    std::lock_guard hold(*windowsLock);
    auto name = windows->applicationName(pid);
    if (name.empty()) return std::nullopt;
    return name;
}

void SmartServices::activate(std::int32_t pid) const {
    std::lock_guard hold(*windowsLock);
    auto window = windows->mainWindow(pid);
    if (window) windows->activate(*window);
}

// Finds the listed window that belongs to an accessibility window by comparing their frames. None
// is returned when the frame is unknown or empty, or when no window of the process overlaps it.
std::optional<std::uint32_t> SmartServices::windowHolding(std::int32_t pid, const Element& window) const {
    if (!window || pid <= 0) return std::nullopt;
    const auto frame = accessibility->frame(window);
    if (!frame || frame->width() <= 0 || frame->height() <= 0) return std::nullopt;
    // The list is copied under the lock and compared after its release, so the lock is held only
    // for the query.
    std::vector<WindowListEntry> list;
    {
        std::lock_guard hold(*windowsLock);
        list = windows->windows();
    }
    std::optional<std::uint32_t> best;
    double bestArea = 0;
    for (const auto& entry : list) {
        // An entry without a pid differs from every pid and is skipped too.
        if (entry.pid != pid || entry.layer != 0 || !entry.bounds) continue;
        const Rect& b = *entry.bounds;
        // The width of the overlap, zero or negative when the frames lie apart.
        const double w = std::min(b.maxX(), frame->maxX()) - std::max(b.minX(), frame->minX());
        const double h = std::min(b.maxY(), frame->maxY()) - std::max(b.minY(), frame->minY());
        if (w <= 0 || h <= 0) continue;
        // The share of the two frames they have in common, so that a large window behind or in
        // front that merely contains the element's window loses to the one that matches it (the
        // frames differ by the decorations). Front to back: of equal matches the front one.
        const double common = w * h;
        // Overlap divided by union, 1 for identical frames. An 800 by 600 element window inside an
        // 800 by 630 frame gives 480000 / 504000, about 0.95; inside a 1920 by 1080 frame it gives
        // only about 0.23.
        const double match = common / (b.width() * b.height() + frame->width() * frame->height() - common);
        if (match > bestArea) {
            bestArea = match;
            best = entry.id;
        }
    }
    return best;
}

// Returns true only when an activation was requested. False covers both a process without a window
// to raise and a window that is already active.
bool SmartServices::raise(std::int32_t pid, const Element& window) const {
    // Comes before the lock, because windowHolding takes it itself.
    auto target = windowHolding(pid, window);
    std::lock_guard hold(*windowsLock);
    // Without a matching frame the process's main window is raised, which may be another one than
    // the element's.
    if (!target) target = windows->mainWindow(pid);
    if (!target) return false;
    if (windows->activeWindow() == target) return false;
    windows->activate(*target);
    return true;
}

// The list runs front to back, so the first window containing the point is the one visible there.
std::optional<std::uint32_t> SmartServices::windowAt(Point point) const {
    std::lock_guard hold(*windowsLock);
    for (const auto& entry : windows->windows())
        if (entry.layer == 0 && entry.bounds && entry.bounds->contains(point)) return entry.id;
    return std::nullopt;
}

std::optional<std::uint32_t> SmartServices::activeWindow() const {
    std::lock_guard hold(*windowsLock);
    return windows->activeWindow();
}

// Returns 0 when the window has no known owner.
std::int32_t SmartServices::windowOwner(std::uint32_t window) const {
    std::lock_guard hold(*windowsLock);
    return windows->windowPid(window).value_or(0);
}

// One matching name is enough. The list holds names that the patterns below would miss, such as
// "st", which is too short to search for inside other names.
bool SmartServices::terminalClass(const std::vector<std::string>& names) {
    static const char* const known[] = {
        "xterm", "uxterm", "urxvt", "rxvt", "gnome-terminal", "gnome-terminal-server", "konsole", "xfce4-terminal",
        "mate-terminal", "lxterminal", "qterminal", "terminator", "tilix", "kitty", "alacritty", "st",
        "st-256color", "foot", "footclient", "wezterm", "org.wezfurlong.wezterm", "sakura", "termite", "terminology",
        "guake", "tilda", "yakuake", "roxterm", "eterm", "aterm", "kterm", "mlterm", "cool-retro-term", "kgx",
        "org.gnome.console", "ptyxis", "org.gnome.ptyxis", "blackbox", "com.raggesilver.blackbox", "contour",
        "ghostty", "com.mitchellh.ghostty", "hyper", "tabby", "extraterm", "deepin-terminal",
        "io.elementary.terminal", "pantheon-terminal", "xvt"};
    for (const auto& raw : names) {
        std::string name = raw;
        // The cast is needed because tolower is undefined for negative values, which a plain char
        // can hold for non-ASCII bytes.
        for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        for (const char* k : known)
            if (name == k) return true;
        const auto endsWith = [&](std::string_view tail) {
            return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
        };
        if (name.find("terminal") != std::string::npos || name.find("rxvt") != std::string::npos || endsWith("term"))
            return true;
    }
    return false;
}

namespace {

// A window's class names and whether its process's focused element is a terminal.
std::pair<std::vector<std::string>, bool> terminalSigns(const SmartServices& s, std::uint32_t window) {
    // Class names and pid are read under one hold of the lock; the accessibility query follows
    // after its release, so a slow application does not block other window calls.
    std::vector<std::string> names;
    std::optional<std::int32_t> pid;
    {
        std::lock_guard hold(*s.windowsLock);
        names = s.windows->windowClass(window);
        pid = s.windows->windowPid(window);
    }
    // Stays false when the process is unknown or has no focused element, so false means no sign of
    // a terminal, not proof against one.
    bool role = false;
    if (pid && *pid > 0 && s.accessibility)
        if (auto focused = s.accessibility->focusedElement(*pid)) role = s.accessibility->isTerminal(*focused);
    return {std::move(names), role};
}

} // namespace

// Not the opposite of isTerminalWindow: for a window without class names and without a terminal in
// focus both return false, which leaves the window undecided.
bool SmartServices::knownNotTerminal(std::uint32_t window) const {
    const auto [names, role] = terminalSigns(*this, window);
    return !names.empty() && !terminalClass(names) && !role;
}

// Either sign suffices, so a terminal embedded in another program counts while it has the focus.
bool SmartServices::isTerminalWindow(std::uint32_t window) const {
    const auto [names, role] = terminalSigns(*this, window);
    return terminalClass(names) || role;
}

bool SmartServices::shiftPressAlwaysSelects(std::uint32_t window) const {
    std::vector<std::string> names;
    {
        std::lock_guard hold(*windowsLock);
        names = windows->windowClass(window);
    }
    // Each name is taken by value, so lower-casing it leaves the list untouched.
    return std::any_of(names.begin(), names.end(), [](std::string name) {
        for (auto& ch : name) ch = char(std::tolower(static_cast<unsigned char>(ch)));
        return name == "kitty";
    });
}

std::optional<Element> SmartServices::focusedElement() const {
    const auto pid = frontmostPid();
    if (pid <= 0) return std::nullopt;
    return accessibility->focusedElement(pid);
}

// Climbs from parent to parent until the next one up is the application's root; the element just
// below it is the window. Null when the chain ends before that or the application is not found.
Element SmartServices::windowOf(const Element& element) const {
    auto root = element ? accessibility->application(element->pid()) : std::nullopt;
    if (!root) return nullptr;
    Element e = element;
    // Trees are shallow; the bound only guards against a cycle in a broken tree.
    for (int up = 0; up < 256; ++up) {
        auto parent = accessibility->parent(e);
        if (!parent) return nullptr;
        if (sameElement(*parent, *root)) return e;
        e = *parent;
    }
    return nullptr;
}

// Prefers the window holding the focus. Without one it takes the application's first child, which
// need not be the window in front.
Element SmartServices::focusedWindow(std::int32_t pid) const {
    if (auto focused = accessibility->focusedElement(pid))
        if (auto window = windowOf(*focused)) return window;
    auto root = accessibility->application(pid);
    if (!root) return nullptr;
    auto windows = accessibility->children(*root);
    return windows.empty() ? nullptr : windows.front();
}

// Blocks the calling thread for the duration when the platform's sleep is set, and returns at once
// when none is.
void SmartServices::pause(std::chrono::milliseconds duration) const {
    if (sleep) sleep(duration);
}

} // namespace veltrik
