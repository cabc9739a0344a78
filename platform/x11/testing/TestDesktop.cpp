/*
 * Runs programs and window managers against a test X display and drives them over an XCB
 * connection. TestProcess owns one child process; I3Desktop and TestDesktop each hold one for
 * their window manager, next to a folder for its files, and their constructors return only once
 * the manager's effect shows on the screen. Opening, closing, activating and maximizing a window
 * each send requests and then poll the server through waitFor, since a window manager acts in its
 * own time. Teardown ends the child first and removes the folder afterwards.
 */
#include "platform/x11/testing/TestDesktop.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace veltrik {

TestProcess::TestProcess(const XvfbServer& server, const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnvironment)
    : TestProcess(server.display(), argv, extraEnvironment) {}

// Spawns the program and returns without waiting for it to do anything. A failed start throws, so
// no object exists and the destructor does not run for it.
TestProcess::TestProcess(const std::string& display, const std::vector<std::string>& argv,
                         const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> env;
    // An inherited DISPLAY is dropped, so the one added below is the only one and the child cannot
    // end up on the user's own screen. The comparison includes the equals sign, which keeps
    // variables whose names merely start the same way.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
    env.push_back("DISPLAY=" + display);
    for (const auto& e : extraEnvironment) env.push_back(e);
    auto args = argv;
    // posix_spawnp wants null-terminated arrays of writable pointers. These point into args and
    // env, so neither may change from here until the spawn.
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The child's error output is discarded unless this variable is set, whatever its value; then
    // it goes where the test's own goes.
    if (!std::getenv("VELTRIK_TEST_CHILD_OUTPUT")) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The result is an error number, not -1 with errno, and pid_ cannot be relied on after a
    // failure, so it is set to -1 for the check below.
    if (posix_spawnp(&pid_, args.at(0).c_str(), &actions, nullptr, argp.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ < 0) throw std::runtime_error("cannot start " + argv.at(0));
}

TestProcess::~TestProcess() {
    // kill treats 0 and -1 as a process group and as every process it may signal, so such a value
    // must not get further.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // 200 checks of 10 ms give the child about two seconds to leave on SIGTERM. After that SIGKILL
    // cannot be ignored, and the blocking wait reaps the child.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

// With WNOHANG, waitpid returns 0 just while the child exists and has not ended.
bool TestProcess::running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

// Sleeps 10 ms between checks, so 0.5 seconds allows about 50 of them. The deadline is not
// enforced inside the condition: one that blocks makes the whole wait longer.
bool TestDesktop::waitFor(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last check after the deadline: it catches a change made during the final sleep, and
    // means the condition is tried at least once even for zero seconds.
    return condition();
}

// Asks the server on each call, which costs a round trip. The 0 passed for only-if-exists creates
// a missing atom, so a result of 0 means that the request itself failed.
std::uint32_t TestDesktop::atom(const char* name) {
    auto* r = xcb_intern_atom_reply(x_->get(), xcb_intern_atom(x_->get(), 0, std::uint16_t(std::strlen(name)), name),
                                    nullptr);
    const std::uint32_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

namespace {

// Reads a property of 32-bit items, up to 4096 of them. A missing property, one of another type
// and a window that no longer exists all give an empty list, which lets the polling code treat
// them as "not yet".
std::vector<std::uint32_t> cardinals(XcbConnection& x, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
    std::vector<std::uint32_t> out;
    auto* r = xcb_get_property_reply(x.get(), xcb_get_property(x.get(), 0, window, property, type, 0, 4096), nullptr);
    if (r && r->format == 32) {
        const auto* v = static_cast<const std::uint32_t*>(xcb_get_property_value(r));
        // The length is in bytes: a strut of 12 values reports 48, and 48 / 4 = 12.
        out.assign(v, v + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
}

// Looks for an executable in each PATH directory, as the spawn will, so a test can be skipped
// before anything is started.
bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    // For "a:b" the steps are start 0 and end 1, then start 2 and end 3, then start 4, which is
    // past the length of 3 and ends the loop.
    for (std::size_t start = 0; start <= dirs.size();) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (::access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// mkdtemp replaces the six X characters in place, so the pattern itself becomes the name of the
// new folder. The caller has to remove it.
std::string privateFolder(const char* prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error(std::string("cannot make a folder for ") + prefix);
    return pattern;
}

} // namespace

bool I3Desktop::available() { return onPath("i3") && onPath("i3bar"); }

I3Desktop::I3Desktop(const std::string& display, const std::string& moreConfig) {
    folder_ = privateFolder("i3-desktop");
    // Its sockets and logs go to the runtime folder; the bar shows no status line and no tray.
    std::ofstream(folder_ + "/config") << "# i3 config file (v4)\n"
                                          "font pango:DejaVu Sans Mono 8\n"
                                          "bar {\n    position top\n    tray_output none\n}\n"
                                       << moreConfig;
    // The config stream above is a temporary that closes at the end of its statement, so the file
    // is complete before i3 reads it.
    i3_ = std::make_unique<TestProcess>(display, std::vector<std::string>{"i3", "-c", folder_ + "/config"},
                                        std::vector<std::string>{"XDG_RUNTIME_DIR=" + folder_});
    auto x = XcbConnection::open(display);
    auto* c = x->get();
    const auto atom = [&](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const std::uint32_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    };
    const auto strut = atom("_NET_WM_STRUT_PARTIAL");
    const auto children = [&](xcb_window_t w) {
        std::vector<xcb_window_t> out;
        // A window can vanish between being listed and being queried; the null reply then counts
        // as no children and the next poll looks again.
        if (auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, w), nullptr)) {
            const auto* first = xcb_query_tree_children(tree);
            out.assign(first, first + xcb_query_tree_children_length(tree));
            std::free(tree);
        }
        return out;
    };
    // The bar: a viewable window with a strut, below one of the root's children.
    const bool up = TestDesktop::waitFor(
        [&] {
            for (const auto frame : children(x->root()))
                for (const auto w : children(frame)) {
                    // _NET_WM_STRUT_PARTIAL holds twelve values, four widths and four start and
                    // end pairs, so any other count rules the window out.
                    if (cardinals(*x, w, strut, XCB_ATOM_CARDINAL).size() != 12) continue;
                    auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, w), nullptr);
                    const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
                    std::free(a);
                    auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, w), nullptr);
                    // The geometry's own position is relative to the parent frame. Translating the
                    // window's origin gives the root coordinates that bar() promises.
                    auto* at = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, w, x->root(), 0, 0), nullptr);
                    if (viewable && g && at)
                        bar_ = {{double(at->dst_x), double(at->dst_y)}, {double(g->width), double(g->height)}};
                    std::free(g);
                    std::free(at);
                    if (viewable) return true;
                }
            return false;
        },
        30);
    // The destructor does not run when a constructor throws, so the folder is removed here, after
    // i3 has ended and can no longer write to it.
    if (!up || !i3_->running()) {
        i3_.reset();
        std::filesystem::remove_all(folder_);
        throw std::runtime_error("i3 and its bar did not start");
    }
}

I3Desktop::~I3Desktop() {
    // i3 goes first because its config and runtime files are in the folder removed next.
    i3_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
}

// The text serves as test label, folder prefix and error message, and for all but twmDefault also
// as the program to look up.
const char* TestDesktop::name(Manager manager) {
    switch (manager) {
    case Manager::openbox: return "openbox";
    case Manager::awesome: return "awesome";
    case Manager::twm: return "twm";
    case Manager::twmDefault: return "twm with its default configuration";
    }
    return "";
}

// twmDefault is the same program with another configuration, and its descriptive name would not be
// found on PATH.
bool TestDesktop::available(Manager manager) { return onPath(manager == Manager::twmDefault ? "twm" : name(manager)); }

TestDesktop::TestDesktop(const XvfbServer& server, Manager manager) : TestDesktop(server.display(), manager) {}

TestDesktop::TestDesktop(const std::string& display, Manager manager) : manager_(manager) {
    x_ = XcbConnection::open(display);
    folder_ = privateFolder(name(manager));
    std::vector<std::string> env{"HOME=" + folder_, "XDG_CONFIG_HOME=" + folder_, "XDG_CACHE_HOME=" + folder_,
                                 "XDG_RUNTIME_DIR=" + folder_};
    switch (manager) {
    case Manager::openbox:
        process_ = std::make_unique<TestProcess>(display, std::vector<std::string>{"openbox", "--sm-disable"});
        break;
    case Manager::awesome:
        process_ = std::make_unique<TestProcess>(display, std::vector<std::string>{"awesome"}, env);
        break;
    case Manager::twm:
        // Placed where they ask (or anywhere), never by hand; in the server's built-in font.
        std::ofstream(folder_ + "/twmrc") << "RandomPlacement\nUsePPosition \"on\"\n"
                                             "TitleFont \"fixed\"\nResizeFont \"fixed\"\nMenuFont \"fixed\"\n"
                                             "IconFont \"fixed\"\nIconManagerFont \"fixed\"\n";
        env.push_back("LC_ALL=C"); // no multi-byte font sets to warn about
        process_ = std::make_unique<TestProcess>(display, std::vector<std::string>{"twm", "-f", folder_ + "/twmrc"}, env);
        break;
    case Manager::twmDefault:
        // No .twmrc in its home: the system's.
        env.push_back("LC_ALL=C");
        process_ = std::make_unique<TestProcess>(display, std::vector<std::string>{"twm"}, env);
        break;
    }
    const auto check = atom("_NET_SUPPORTING_WM_CHECK");
    // twm is left out because it does not publish this property; waiting for it would use up the
    // 30 seconds and fail.
    if (manager != Manager::twm && manager != Manager::twmDefault &&
        !waitFor([&] { return !cardinals(*x_, x_->root(), check, XCB_ATOM_WINDOW).empty(); }, 30)) {
        process_.reset();
        throw std::runtime_error(std::string(name(manager)) + " did not start");
    }
    // A window manager names itself before it takes over mapping: only a probe window it manages
    // shows that it is ready.
    for (int attempt = 0; attempt < 60; ++attempt) {
        auto* c = x_->get();
        // Each attempt maps a new window, which gives the manager a new request to take on. With
        // up to 0.5 seconds each, 60 attempts allow about 30 seconds.
        const xcb_window_t probe = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, probe, x_->root(), 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          x_->screen()->root_visual, 0, nullptr);
        // Where the user put it, so that no window manager asks for it to be placed by hand.
        const std::uint32_t placed[18] = {1};
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, probe, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                            placed);
        xcb_map_window(c, probe);
        xcb_flush(c);
        const bool taken = waitFor([&] { return managed(probe); }, 0.5);
        xcb_destroy_window(c, probe);
        xcb_flush(c);
        if (taken) {
            // Waits until the probe has left the stacking list, so a test does not find a window
            // it never opened. Under twm the list is empty and this passes at once.
            waitFor([&] {
                const auto list = stackingBottomToTop();
                return std::find(list.begin(), list.end(), probe) == list.end();
            });
            return;
        }
    }
    process_.reset();
    throw std::runtime_error(std::string(name(manager)) + " does not manage windows");
}

// The window manager ends while the connection is still open. Closing the connection then makes
// the server destroy the windows opened through it.
TestDesktop::~TestDesktop() {
    process_.reset();
    x_.reset();
    std::error_code ignored;
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

// twm keeps no client list, so the WM_STATE property, whose type is an atom of the same name,
// stands in for it. For the others the window has to be in the stacking list.
bool TestDesktop::managed(std::uint32_t window) {
    if (manager_ == Manager::twm || manager_ == Manager::twmDefault) return !cardinals(*x_, window, atom("WM_STATE"), atom("WM_STATE")).empty();
    const auto list = stackingBottomToTop();
    return std::find(list.begin(), list.end(), window) != list.end();
}

// Replaces the whole property. The request may stay in the output buffer, so callers flush or make
// a round trip afterwards.
void TestDesktop::setCardinals(std::uint32_t window, const char* property, const std::vector<std::uint32_t>& values) {
    xcb_change_property(x_->get(), XCB_PROP_MODE_REPLACE, window, atom(property), XCB_ATOM_CARDINAL, 32,
                        std::uint32_t(values.size()), values.data());
}

// Returns 0 when the property is missing or empty.
std::uint32_t TestDesktop::activeWindow() {
    auto v = cardinals(*x_, x_->root(), atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
    return v.empty() ? 0 : v[0];
}

// Empty also when the manager publishes no list, so finding a window here proves that it is
// managed, but its absence proves nothing under twm.
std::vector<std::uint32_t> TestDesktop::stackingBottomToTop() {
    return cardinals(*x_, x_->root(), atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
}

std::uint32_t TestDesktop::openWindow(Rect frame, std::int32_t pid, const std::string& name, Size minimum) {
    auto* c = x_->get();
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {x_->screen()->white_pixel};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x_->root(), std::int16_t(frame.minX()), std::int16_t(frame.minY()),
                      std::uint16_t(frame.width()), std::uint16_t(frame.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x_->screen()->root_visual, XCB_CW_BACK_PIXEL, values);
    // WM_CLASS is two strings, instance and class, each ended by a null byte that counts towards
    // the length: "app" gives 8 bytes.
    const std::string wmClass = name + '\0' + name + '\0';
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        std::uint32_t(wmClass.size()), wmClass.data());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        std::uint32_t(name.size()), name.data());
    setCardinals(window, "_NET_WM_PID", {std::uint32_t(pid)});
    // Ask to be placed where the frame says, not where the window manager would choose.
    // WM_SIZE_HINTS: flags (user position 1, user size 2, minimum size 16), then x, y, width,
    // height, minimum width and height, the rest unset.
    const bool limited = minimum.width > 0 || minimum.height > 0;
    // Positions pass through a signed integer because converting a negative double straight to
    // unsigned is undefined: -10 becomes 0xFFFFFFF6, which the reader takes as -10 again. The
    // flags come to 3 without a minimum size and 19 with one.
    std::uint32_t hints[18] = {1 | 2 | (limited ? 16u : 0u), std::uint32_t(std::int32_t(frame.minX())),
                               std::uint32_t(std::int32_t(frame.minY())), std::uint32_t(frame.width()),
                               std::uint32_t(frame.height()), std::uint32_t(minimum.width),
                               std::uint32_t(minimum.height)};
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32, 18,
                        hints);
    // Mapping comes last because the window manager reads the class, process id and size hints
    // when it takes the window on.
    xcb_map_window(c, window);
    xcb_flush(c);
    const auto extents = atom("_NET_FRAME_EXTENTS");
    waitFor([&] {
        // awesome lists a window before it shows it.
        auto* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        const bool viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(a);
        if (!viewable || !managed(window)) return false;
        if (manager_ == Manager::twm || manager_ == Manager::twmDefault) return true; // it publishes no extents
        // The extents are set to zeros first and to the decoration's once it is drawn.
        const auto e = cardinals(*x_, window, extents, XCB_ATOM_CARDINAL);
        // The order is left, right, top, bottom, so this tests the top, where the title bar is: 1,
        // 1, 20, 5 passes and four zeros do not.
        return e.size() == 4 && e[2] > 0;
    });
    return window;
}

std::uint32_t TestDesktop::openTopPanel(int height, std::int32_t pid) {
    // Both ends of a dock are included, so a screen 1280 pixels wide is covered from 0 to 1279.
    return openDock(*x_, {Dock::Edge::top, height, 0, x_->screen()->width_in_pixels - 1}, pid);
}

std::uint32_t openDock(XcbConnection& x, const Dock& dock, std::int32_t pid) {
    auto* c = x.get();
    const int rootWidth = x.screen()->width_in_pixels, rootHeight = x.screen()->height_in_pixels;
    // Since both ends count, 0 to 1279 is 1280 pixels long. A bottom dock 30 thick on an 800 pixel
    // high screen then starts at y = 770.
    const int length = dock.to - dock.from + 1;
    Rect frame;
    switch (dock.edge) {
    case Dock::Edge::left: frame = {{0, double(dock.from)}, {double(dock.thickness), double(length)}}; break;
    case Dock::Edge::right:
        frame = {{double(rootWidth - dock.thickness), double(dock.from)}, {double(dock.thickness), double(length)}};
        break;
    case Dock::Edge::top: frame = {{double(dock.from), 0}, {double(length), double(dock.thickness)}}; break;
    case Dock::Edge::bottom:
        frame = {{double(dock.from), double(rootHeight - dock.thickness)}, {double(length), double(dock.thickness)}};
        break;
    }
    const xcb_window_t window = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, x.root(), std::int16_t(frame.minX()), std::int16_t(frame.minY()),
                      std::uint16_t(frame.width()), std::uint16_t(frame.height()), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      x.screen()->root_visual, 0, nullptr);
    const auto atom = [&](const char* name) {
        auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
        const std::uint32_t a = r ? r->atom : 0;
        std::free(r);
        return a;
    };
    const auto cardinals = [&](const char* property, const std::vector<std::uint32_t>& values) {
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(property), XCB_ATOM_CARDINAL, 32,
                            std::uint32_t(values.size()), values.data());
    };
    const std::uint32_t type = atom("_NET_WM_WINDOW_TYPE_DOCK");
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_WINDOW_TYPE"), XCB_ATOM_ATOM, 32, 1, &type);
    cardinals("_NET_WM_PID", {std::uint32_t(pid)});
    // left, right, top, bottom, then the start and end of each: left and right along y, top and
    // bottom along x.
    std::vector<std::uint32_t> strut(12, 0);
    // This relies on Dock::Edge being declared in the strut's order. Bottom is 3, so its thickness
    // goes to index 3 and its range to 10 and 11; reordering the enumerators would reserve the
    // wrong edge.
    const auto side = std::size_t(dock.edge);
    strut[side] = std::uint32_t(dock.thickness);
    strut[4 + 2 * side] = std::uint32_t(dock.from);
    strut[5 + 2 * side] = std::uint32_t(dock.to);
    if (dock.partial) cardinals("_NET_WM_STRUT_PARTIAL", strut);
    // The older property is just the first four values, without a range, and is set in both cases.
    cardinals("_NET_WM_STRUT", {strut.begin(), strut.begin() + 4});
    xcb_map_window(c, window);
    // The reply is of no interest; waiting for it sends the buffered requests and ensures that the
    // server has processed them, the mapping included, before returning.
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    return window;
}

void TestDesktop::setOpacity(std::uint32_t window, double opacity) {
    // 1.0 gives 0xFFFFFFFF and 0.5 gives 0x7FFFFFFF. The opacity has to stay between 0 and 1, as
    // the conversion is undefined outside the range of the integer.
    setCardinals(window, "_NET_WM_WINDOW_OPACITY", {std::uint32_t(opacity * 0xFFFFFFFFu)});
    xcb_flush(x_->get());
}

// Waits for the manager to drop the window from its list, so that a stacking order read next no
// longer contains it.
void TestDesktop::closeWindow(std::uint32_t window) {
    xcb_destroy_window(x_->get(), window);
    xcb_flush(x_->get());
    waitFor([&] {
        const auto list = stackingBottomToTop();
        return std::find(list.begin(), list.end(), window) == list.end();
    });
}

// Needs a window manager that follows EWMH, since both the request and the wait go through
// _NET_ACTIVE_WINDOW.
void TestDesktop::activate(std::uint32_t window) {
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // from a pager: the window manager obeys
    event.data.data32[1] = XCB_CURRENT_TIME;
    // The message goes to the root window, with the event masks a window manager selects there;
    // the window meant is named inside the event.
    xcb_send_event(x_->get(), 0, x_->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(x_->get());
    waitFor([&] { return activeWindow() == window; });
}

// The values are atoms in no particular order, so callers search the list for the one they want.
std::vector<std::uint32_t> TestDesktop::states(std::uint32_t window) {
    return cardinals(*x_, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM);
}

// Both directions travel in one message, so the manager can apply them together.
void TestDesktop::maximize(std::uint32_t window, bool horizontally) {
    const std::uint32_t vertical = atom("_NET_WM_STATE_MAXIMIZED_VERT"), horizontal = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom("_NET_WM_STATE");
    event.data.data32[0] = 1; // add
    event.data.data32[1] = vertical;
    // 0 says that there is no second state to change.
    event.data.data32[2] = horizontally ? horizontal : 0;
    event.data.data32[3] = 2; // from a pager
    xcb_send_event(x_->get(), 0, x_->root(),
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&event));
    xcb_flush(x_->get());
    // When only the vertical state was asked for, a horizontal one that is already set does not
    // hold up the wait.
    waitFor([&] {
        const auto s = states(window);
        return std::find(s.begin(), s.end(), vertical) != s.end() &&
               (!horizontally || std::find(s.begin(), s.end(), horizontal) != s.end());
    });
}

} // namespace veltrik
