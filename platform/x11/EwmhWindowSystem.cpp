/*
 * Answers questions about the windows of an X11 desktop and asks for changes to them, through the
 * EWMH properties a window manager publishes and through plain X requests where it publishes none.
 * Queries first pass through ensure(), which opens the connection on first use and replaces a
 * broken one. Positions and sizes are those of the outer frame, so the decoration's extents are
 * added when reading and taken off when resizing. Moves and resizes meet in apply(), which sends
 * the request and waits briefly for its effect. Activation is watched by a separate thread with a
 * connection of its own.
 */
#include "platform/x11/EwmhWindowSystem.hpp"

#include "platform/x11/XcbConnection.hpp"

#include <xcb/randr.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xtest.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>

namespace veltrik {

namespace {

// How long a move or resize waits for the window manager to apply it.
constexpr int applyWaitMs = 150;
// After a failed open, how long before the display is tried again.
constexpr auto reopenDelay = std::chrono::seconds(1);

// Owns a reply that xcb allocated with malloc and frees it at the end of the scope. It holds null
// when the request failed, for example because the window was destroyed meanwhile, so test it
// before using the arrow. Copying is ruled out because two owners would free the same reply.
template <class T> struct Reply {
    T* p = nullptr;
    explicit Reply(T* v) : p(v) {}
    ~Reply() { std::free(p); }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};

// The decoration's width on each side of the client window, in pixels; all zero for a window
// without a frame.
struct Extents {
    double left = 0, right = 0, top = 0, bottom = 0;
};

class EwmhWindowSystem final : public WindowSystem {
public:
    // Opens nothing yet: the first call that needs the display connects through ensure().
    explicit EwmhWindowSystem(std::optional<std::string> display) : display_(std::move(display)) {}
    ~EwmhWindowSystem() override { close(); }

    std::vector<WindowListEntry> windows() override {
        std::vector<WindowListEntry> out;
        if (!ensure()) return out;
        for (auto window : stackingFrontToBack()) {
            // Windows can vanish between the reading of the list and this request; the reply is
            // then null and the window is left out. Override-redirect windows, such as menus and
            // tooltips, bypass the window manager and are left out too.
            Reply<xcb_get_window_attributes_reply_t> attributes(
                xcb_get_window_attributes_reply(c(), xcb_get_window_attributes(c(), window), nullptr));
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->override_redirect)
                continue;
            // Being mapped does not settle it: a compositing window manager may keep a minimized
            // window mapped and mark it hidden instead.
            if (hasState(window, ewmh_._NET_WM_STATE_HIDDEN)) continue;
            WindowListEntry entry;
            entry.id = window;
            entry.pid = windowPid(window);
            entry.layer = layer(window);
            entry.alpha = opacity(window);
            entry.bounds = frame(window);
            // Tiled to half the screen is maximized one way only: such a window is placed by its
            // owner along the other way, and may end up past a smaller screen's edge.
            entry.maximized = hasState(window, ewmh_._NET_WM_STATE_FULLSCREEN) ||
                              (hasState(window, ewmh_._NET_WM_STATE_MAXIMIZED_VERT) &&
                               hasState(window, ewmh_._NET_WM_STATE_MAXIMIZED_HORZ));
            out.push_back(entry);
        }
        return out;
    }

    std::int32_t frontmostPid() override {
        // Gives 0 both when no window is active and when the active one names no process.
        auto window = activeWindow();
        if (!window) return 0;
        return windowPid(*window).value_or(0);
    }

    std::string applicationName(std::int32_t pid) override {
        if (pid <= 0) return "";
        if (ensure()) {
            // Takes the class of the process's frontmost window that has one; windows without a
            // class are passed over, not taken as the answer.
            for (auto window : stackingFrontToBack()) {
                if (windowPid(window) != pid) continue;
                if (auto name = wmClass(window); !name.empty()) return name;
            }
        }
        // The kernel's name for the process serves when no window gave one. Linux cuts it to 15
        // characters, and for a process that has ended the file cannot be read and the name stays
        // empty.
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::string name;
        std::getline(comm, name);
        return name;
    }

    std::optional<std::uint32_t> focusedWindow(std::int32_t pid) override {
        auto window = activeWindow();
        // A window that vanished since gives no pid, which differs from any number, so the
        // comparison covers that case as well.
        if (!window || windowPid(*window) != pid) return std::nullopt;
        return window;
    }

    std::optional<std::uint32_t> mainWindow(std::int32_t pid) override {
        // windows() lists front to back, so the first match is the frontmost one. Asking for layer
        // 0 keeps the docks, menus and desktop windows of the same process out.
        for (const auto& entry : windows())
            if (entry.pid == pid && entry.layer == 0) return entry.id;
        return std::nullopt;
    }

    std::optional<std::int32_t> windowPid(std::uint32_t window) override {
        if (!ensure()) return std::nullopt;
        std::uint32_t pid = 0;
        if (!xcb_ewmh_get_wm_pid_reply(&ewmh_, xcb_ewmh_get_wm_pid(&ewmh_, window), &pid, nullptr)) {
            // A window without a pid still exists; tell it from a destroyed one.
            Reply<xcb_get_geometry_reply_t> geometry(
                xcb_get_geometry_reply(c(), xcb_get_geometry(c(), window), nullptr));
            // None means the window is gone and 0 that it lives without a stated owner; callers
            // that look for a certain process rely on the difference.
            if (!geometry) return std::nullopt;
            return 0;
        }
        return std::int32_t(pid);
    }

    std::optional<Rect> frame(std::uint32_t window) override {
        if (!ensure()) return std::nullopt;
        Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), window), nullptr));
        if (!geometry) return std::nullopt;
        // The geometry's own position is relative to the parent, which is often the window
        // manager's frame, so the client's corner is translated to root coordinates instead.
        Reply<xcb_translate_coordinates_reply_t> origin(xcb_translate_coordinates_reply(
            c(), xcb_translate_coordinates(c(), window, x_->root(), 0, 0), nullptr));
        if (!origin) return std::nullopt;
        // A client of 800 by 600 at 102, 130 with extents of 2 left, 2 right, 30 top and 2 bottom
        // gives a frame of 804 by 632 at 100, 100.
        const Extents e = extents(window);
        return Rect{{origin->dst_x - e.left, origin->dst_y - e.top},
                    {geometry->width + e.left + e.right, geometry->height + e.top + e.bottom}};
    }

    std::optional<Rect> closeButton(std::uint32_t window) override {
        // The decoration is the window manager's own drawing: its title bar is the top frame
        // extent, and a close button sits at its end, as high as the bar, centred in it.
        auto outer = frame(window);
        if (!outer) return std::nullopt;
        const Extents e = extents(window);
        // No top extent means no title bar from the window manager, as with windows that draw
        // their own, so there is no place to derive a button from.
        if (e.top <= 0) return std::nullopt;
        // With a frame from x 100 to 904 at y 100 and a bar 30 high, this is the 30 by 30 square
        // at 874, 100.
        return Rect{{outer->maxX() - e.top, outer->minY()}, {e.top, e.top}};
    }

    // Every request names all four values (the unchanged ones as they are): window managers treat
    // partial requests differently, some sizing the client by its frame.
    bool setPosition(std::uint32_t window, Point origin) override {
        if (!ensure()) return false;
        // Reads the client's present size, because apply() takes the position of the outer frame
        // but the size of the client inside it.
        Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), window), nullptr));
        if (!g) return false;
        return apply(window, std::lround(origin.x), std::lround(origin.y), g->width, g->height, true);
    }

    bool setSize(std::uint32_t window, Size size) override {
        // Also makes sure of the connection: frame() gives none when there is no display, before
        // extents() sends a request.
        auto outer = frame(window);
        if (!outer) return false;
        const Extents e = extents(window);
        // The size asked for is the outer frame's, the one sent is the client's: 804 by 632 with
        // extents 2, 2, 30 and 2 becomes 800 by 600. It is held at 1 or more, since X refuses a
        // width or height of zero.
        const auto w = std::max(1L, std::lround(size.width - e.left - e.right));
        const auto h = std::max(1L, std::lround(size.height - e.top - e.bottom));
        return apply(window, std::lround(outer->minX()), std::lround(outer->minY()), w, h, false);
    }

    bool activate(std::uint32_t window) override {
        if (!ensure()) return false;
        // With a window manager this is a request it may turn down. The source type names a pager
        // or similar tool acting for the user, which window managers tend to follow more readily
        // than an application that wants focus for itself.
        if (windowManagerRuns()) {
            xcb_ewmh_request_change_active_window(&ewmh_, screenNumber_, window, XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                                  XCB_CURRENT_TIME, XCB_NONE);
        } else {
            // Nobody would act on the message without a window manager, so the window is raised
            // and given the input focus directly.
            const std::uint32_t above = XCB_STACK_MODE_ABOVE;
            xcb_configure_window(c(), window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
            xcb_set_input_focus(c(), XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
        }
        // Success means that the request went out, not that the window is active now.
        return xcb_flush(c()) > 0;
    }

    std::vector<ScreenFrames> screens() override {
        std::vector<ScreenFrames> out;
        if (!ensure()) return out;
        // Asks for active monitors only. Without RandR the reply stays null and the fallback below
        // reports the whole root window as one screen.
        Reply<xcb_randr_get_monitors_reply_t> monitors(
            randr_ ? xcb_randr_get_monitors_reply(c(), xcb_randr_get_monitors(c(), x_->root(), 1), nullptr) : nullptr);
        // Window managers that publish no work area (i3) still keep the docks' struts clear.
        const auto area = workArea();
        // The struts cost requests for many windows, so they are read only when there is no work
        // area to go by.
        const auto bands = area ? std::vector<Strut>() : struts();
        const auto visiblePart = [&](const Rect& frame) { return area ? within(frame, *area) : clearOf(frame, bands); };
        if (monitors) {
            for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors.p); it.rem;
                 xcb_randr_monitor_info_next(&it)) {
                const Rect frame{{double(it.data->x), double(it.data->y)},
                                 {double(it.data->width), double(it.data->height)}};
                const ScreenFrames screen{frame, visiblePart(frame)};
                // The primary monitor goes to the front while the others keep the order in which
                // the server listed them.
                if (it.data->primary) out.insert(out.begin(), screen);
                else out.push_back(screen);
            }
        }
        // Callers get at least one screen whenever the display is reachable, even if RandR is
        // absent or lists no monitor.
        if (out.empty()) {
            const Rect whole{{0, 0}, {double(x_->screen()->width_in_pixels), double(x_->screen()->height_in_pixels)}};
            out.push_back({whole, visiblePart(whole)});
        }
        return out;
    }

    // X has no permission to ask for here; what decides is whether the server offers the XTEST
    // extension, through which input is injected.
    bool inputTrusted() override { return ensure() && xtest_; }

    std::shared_ptr<void> watchActivation(std::function<void()> onChange) override;

private:
    // Needs x_ to be set, so call it only after ensure() has succeeded once.
    xcb_connection_t* c() const { return x_->get(); }

    // Calls of their own (windowPid, frame, ...) run inside others and look again: a connection
    // that broke in between stays in place, its requests failing at once, until a new one is
    // ready, so that what the outer call holds (c(), the root, ewmh_) stays valid.
    bool ensure() {
        // The usual case costs no round trip, so nested calls can repeat this check freely.
        if (x_ && !x_->broken()) return true;
        const auto now = std::chrono::steady_clock::now();
        // Without this pause, a missing display would cost a connection attempt on nearly every
        // call. The time is noted for successful attempts too, so a connection that breaks 300 ms
        // after opening is replaced no sooner than 700 ms later.
        if (triedAt_ && now - *triedAt_ < reopenDelay) return false;
        triedAt_ = now;
        std::unique_ptr<XcbConnection> fresh;
        try {
            fresh = XcbConnection::open(display_);
        } catch (const X11Error&) {
            return false;
        }
        // The atoms are read into a local struct first: if that fails, the new connection is
        // dropped and x_ and ewmh_ stay as they were.
        xcb_ewmh_connection_t ewmh{};
        if (!xcb_ewmh_init_atoms_replies(&ewmh, xcb_ewmh_init_atoms(fresh->get(), &ewmh), nullptr)) return false;
        // The old state must be wiped before ewmh_ is overwritten, or what it points to would
        // leak.
        close();
        x_ = std::move(fresh);
        // A shallow copy: ewmh_ now owns the memory the local struct points to, so the local one
        // must not be wiped.
        ewmh_ = ewmh;
        ewmhReady_ = true;
        // EWMH requests name a screen by its index, so the index is found by comparing root
        // windows.
        for (int i = 0; i < ewmh_.nb_screens; ++i)
            if (ewmh_.screens[i]->root == x_->root()) screenNumber_ = i;
        // Atoms belong to a server, so these are looked up anew for each connection, which may
        // reach a restarted server.
        opacityAtom_ = atom("_NET_WM_WINDOW_OPACITY");
        wmStateAtom_ = atom("WM_STATE");
        // The extension data is cached in the connection and owned by it, so unlike a reply it
        // must not be freed.
        const auto* randr = xcb_get_extension_data(c(), &xcb_randr_id);
        randr_ = randr && randr->present;
        const auto* xtest = xcb_get_extension_data(c(), &xcb_test_id);
        xtest_ = xtest && xtest->present;
        return true;
    }

    // Safe to call when nothing is open: the flag keeps ewmh_ from being wiped before it was
    // filled or a second time. The wipe comes before the connection it belongs to goes away.
    void close() {
        if (ewmhReady_) xcb_ewmh_connection_wipe(&ewmh_);
        ewmhReady_ = false;
        x_.reset();
    }

    xcb_atom_t atom(const char* name) {
        // The 0 asks the server to create the atom if it does not exist, so none comes back only
        // when the request itself fails.
        Reply<xcb_intern_atom_reply_t> r(
            xcb_intern_atom_reply(c(), xcb_intern_atom(c(), 0, std::uint16_t(std::strlen(name)), name), nullptr));
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // A connection error counts as no window manager, so callers take their plain X path, whose
    // requests then fail without throwing.
    bool windowManagerRuns() {
        try {
            return x_->windowManagerRuns();
        } catch (const X11Error&) {
            return false;
        }
    }

    // Whether the running window manager lists the atom in _NET_SUPPORTED.
    bool supports(xcb_atom_t atom) {
        xcb_ewmh_get_atoms_reply_t supported;
        if (!xcb_ewmh_get_supported_reply(&ewmh_, xcb_ewmh_get_supported(&ewmh_, screenNumber_), &supported, nullptr))
            return false;
        const bool found = std::find(supported.atoms, supported.atoms + supported.atoms_len, atom) !=
                           supported.atoms + supported.atoms_len;
        // The atom list lies inside the reply, so the search has to finish before this frees it.
        xcb_ewmh_get_atoms_reply_wipe(&supported);
        return found;
    }

    std::optional<std::uint32_t> activeWindow() override {
        if (!ensure()) return std::nullopt;
        xcb_window_t window = 0;
        if (!xcb_ewmh_get_active_window_reply(&ewmh_, xcb_ewmh_get_active_window(&ewmh_, screenNumber_), &window,
                                              nullptr))
            return focusedTopLevel(); // no window manager publishes one: keys go where the X focus is
        // The property is there but names no window: the window manager says that none is active,
        // so the X focus is not consulted.
        if (window == 0) return std::nullopt;
        return window;
    }

    // The top-level client holding the X input focus (where the focus follows the pointer, the
    // one under the pointer); none when the focus is the root or none.
    std::optional<std::uint32_t> focusedTopLevel() {
        Reply<xcb_get_input_focus_reply_t> focus(xcb_get_input_focus_reply(c(), xcb_get_input_focus(c()), nullptr));
        // The focus reply can carry special values in place of a window id: none here, and below
        // the one by which the focus follows the pointer.
        if (!focus || focus->focus == XCB_NONE || focus->focus == x_->root()) return std::nullopt;
        xcb_window_t window = focus->focus;
        if (window == XCB_INPUT_FOCUS_POINTER_ROOT) {
            Reply<xcb_query_pointer_reply_t> pointer(
                xcb_query_pointer_reply(c(), xcb_query_pointer(c(), x_->root()), nullptr));
            // No child means the pointer is over the bare root, and so over no window.
            if (!pointer || !pointer->same_screen || pointer->child == XCB_NONE) return std::nullopt;
            return clientIn(pointer->child);
        }
        // Up to the root's child (a frame, or the client itself), bounded against a broken tree.
        for (int up = 0; up < 64; ++up) {
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c(), xcb_query_tree(c(), window), nullptr));
            if (!tree) return std::nullopt;
            // The focus often sits on a widget deep inside the client. Climbing from widget to
            // client to frame ends at the frame, whose parent is the root, and clientIn() then
            // steps back down to the client.
            if (tree->parent == x_->root() || tree->parent == XCB_NONE) return clientIn(window);
            window = tree->parent;
        }
        return std::nullopt;
    }

    std::vector<xcb_window_t> stackingFrontToBack() {
        std::vector<xcb_window_t> out;
        xcb_ewmh_get_windows_reply_t list;
        if (xcb_ewmh_get_client_list_stacking_reply(&ewmh_, xcb_ewmh_get_client_list_stacking(&ewmh_, screenNumber_),
                                                    &list, nullptr)) {
            // Copied out before the wipe, since the list points into the reply.
            out.assign(list.windows, list.windows + list.windows_len);
            xcb_ewmh_get_windows_reply_wipe(&list);
        } else {
            // No EWMH window manager: the root's children, bottom to top; where a window manager
            // (twm) framed a client, the client, which carries WM_STATE and its owner's pid.
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c(), xcb_query_tree(c(), x_->root()), nullptr));
            if (tree) {
                const auto* children = xcb_query_tree_children(tree.p);
                out.assign(children, children + xcb_query_tree_children_length(tree.p));
                // Without this step the frames would be listed, and class or pid lookups on them
                // would find nothing of the application.
                for (auto& window : out) window = clientIn(window);
            }
        }
        // Both sources run bottom to top, while callers take the first match as the frontmost
        // window.
        std::reverse(out.begin(), out.end());
        return out;
    }

    bool hasWmState(xcb_window_t window) {
        // Fetches a single unit because only the type matters: a missing property comes back with
        // type none. Window managers put WM_STATE on the top-level clients they manage, which
        // tells a client from its frame.
        Reply<xcb_get_property_reply_t> r(
            xcb_get_property_reply(c(), xcb_get_property(c(), 0, window, wmStateAtom_, wmStateAtom_, 0, 1), nullptr));
        return r && r->type != XCB_ATOM_NONE;
    }

    // The managed client a frame holds, or the window itself when it is a client or holds none.
    xcb_window_t clientIn(xcb_window_t frame) {
        // Without the atom, clients cannot be told from frames, so the window is taken as it is.
        if (wmStateAtom_ == XCB_ATOM_NONE || hasWmState(frame)) return frame;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c(), xcb_query_tree(c(), frame), nullptr));
        if (!tree) return frame;
        const auto* children = xcb_query_tree_children(tree.p);
        // Looks one level down only, at the frame's direct children; a client nested deeper is not
        // found and the frame itself is returned.
        for (int i = 0; i < xcb_query_tree_children_length(tree.p); ++i)
            if (hasWmState(children[i])) return children[i];
        return frame;
    }

    // A window without the state property counts as not having the state, as does one that is
    // already gone.
    bool hasState(xcb_window_t window, xcb_atom_t state) {
        xcb_ewmh_get_atoms_reply_t states;
        if (!xcb_ewmh_get_wm_state_reply(&ewmh_, xcb_ewmh_get_wm_state(&ewmh_, window), &states, nullptr))
            return false;
        const bool found = std::find(states.atoms, states.atoms + states.atoms_len, state) != states.atoms + states.atoms_len;
        xcb_ewmh_get_atoms_reply_wipe(&states);
        return found;
    }

    std::optional<int> layer(xcb_window_t window) {
        xcb_ewmh_get_atoms_reply_t types;
        if (!xcb_ewmh_get_wm_window_type_reply(&ewmh_, xcb_ewmh_get_wm_window_type(&ewmh_, window), &types, nullptr))
            return 0; // no type: a normal window
        int result = 0;
        // Only the first type counts: EWMH lists them in order of preference. An empty list leaves
        // the window at layer 0, like a missing property.
        if (types.atoms_len > 0) {
            const xcb_atom_t type = types.atoms[0];
            if (type == ewmh_._NET_WM_WINDOW_TYPE_NORMAL || type == ewmh_._NET_WM_WINDOW_TYPE_DIALOG) result = 0;
            else if (type == ewmh_._NET_WM_WINDOW_TYPE_DESKTOP) result = -1;
            else if (type == ewmh_._NET_WM_WINDOW_TYPE_DOCK) result = 20;
            else result = 3;
        }
        xcb_ewmh_get_atoms_reply_wipe(&types);
        return result;
    }

    std::optional<double> opacity(xcb_window_t window) {
        if (opacityAtom_ == XCB_ATOM_NONE) return std::nullopt;
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c(), xcb_get_property(c(), 0, window, opacityAtom_, XCB_ATOM_CARDINAL, 0, 1), nullptr));
        // Guards the read below: the value must be made of 32-bit items and hold at least one. A
        // window without the property fails here and reports no opacity, rather than full opacity.
        if (!r || r->format != 32 || xcb_get_property_value_length(r.p) < 4) return std::nullopt;
        const auto raw = *static_cast<const std::uint32_t*>(xcb_get_property_value(r.p));
        // The full 32-bit range maps to 0 through 1, so 0xFFFFFFFF is opaque and 0x80000000 about
        // half transparent.
        return double(raw) / 0xFFFFFFFFu;
    }

    std::vector<std::string> windowClass(std::uint32_t window) override {
        if (!ensure()) return {};
        // The length counts units of four bytes, so up to 1024 bytes of names are read.
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c(), xcb_get_property(c(), 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
        if (!r) return {};
        const auto* data = static_cast<const char*>(xcb_get_property_value(r.p));
        const std::string both(data, std::size_t(xcb_get_property_value_length(r.p)));
        std::vector<std::string> names;
        // "editor", NUL, "Editor", NUL gives two names: the final NUL moves the start to the end
        // of the data, which ends the loop without an empty third name. An empty instance name in
        // front is kept, so the class stays second.
        for (std::size_t from = 0; from < both.size();) {
            auto end = both.find('\0', from);
            if (end == std::string::npos) end = both.size();
            names.push_back(both.substr(from, end - from));
            from = end + 1;
        }
        return names;
    }

    std::string wmClass(xcb_window_t window) {
        Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
            c(), xcb_get_property(c(), 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr));
        if (!r) return "";
        const auto* data = static_cast<const char*>(xcb_get_property_value(r.p));
        const std::string both(data, std::size_t(xcb_get_property_value_length(r.p)));
        // Instance, NUL, class, NUL: the class is the application's name.
        const auto split = both.find('\0');
        // No separator at all: the whole value is taken as the name.
        if (split == std::string::npos) return both;
        std::string cls = both.substr(split + 1);
        if (auto end = cls.find('\0'); end != std::string::npos) cls.resize(end);
        // Falls back to the instance name when the class is empty, so a window with either one
        // still has a name.
        return cls.empty() ? both.substr(0, split) : cls;
    }

    Extents extents(xcb_window_t window) {
        xcb_ewmh_get_extents_reply_t e;
        // The published extents win; the window tree is measured only when the property is
        // missing.
        if (xcb_ewmh_get_frame_extents_reply(&ewmh_, xcb_ewmh_get_frame_extents(&ewmh_, window), &e, nullptr))
            return {double(e.left), double(e.right), double(e.top), double(e.bottom)};
        return frameAround(window);
    }

    // A window manager without EWMH (twm) publishes no extents: its decoration is the frame it
    // put the window in, the root's child holding it.
    Extents frameAround(xcb_window_t window) {
        const auto top = topLevel(window);
        // A window directly under the root has no frame. Under an EWMH window manager, missing
        // extents mean no known decoration, so a parent window is not mistaken for one. That check
        // comes last because it may cost round trips.
        if (!top || *top == window || recentlyManaged()) return {};
        Reply<xcb_get_geometry_reply_t> outer(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), *top), nullptr));
        Reply<xcb_get_geometry_reply_t> inner(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), window), nullptr));
        Reply<xcb_translate_coordinates_reply_t> at(xcb_translate_coordinates_reply(
            c(), xcb_translate_coordinates(c(), window, x_->root(), 0, 0), nullptr));
        if (!outer || !inner || !at) return {};
        // A window's position is that of its border's outer corner, so the border width is added
        // to reach the inside.
        const double x0 = outer->x + outer->border_width, y0 = outer->y + outer->border_width;
        // The frame's own border is left out: twm places the frame's inside where it is asked to.
        const double x1 = x0 + outer->width, y1 = y0 + outer->height;
        // A frame at 100, 100 with a border of 2 and an inside of 804 by 632 starts at 102, 102. A
        // client of 800 by 600 at 104, 132 then gives 2 left, 2 right, 30 top and 2 bottom.
        const Extents e{at->dst_x - x0, x1 - (at->dst_x + inner->width), at->dst_y - y0, y1 - (at->dst_y + inner->height)};
        // A client that reaches past its parent is not framed by it, so no decoration is assumed.
        if (e.left < 0 || e.right < 0 || e.top < 0 || e.bottom < 0) return {};
        return e;
    }

    // Whether an EWMH window manager runs, as seen within the last second: frames are read for
    // every listed window several times a second.
    bool recentlyManaged() {
        const auto now = std::chrono::steady_clock::now();
        // The answer can lag by up to a second when a window manager starts or quits; apply() asks
        // windowManagerRuns() directly instead.
        if (!managedSeenAt_ || now - *managedSeenAt_ > std::chrono::seconds(1)) {
            managedSeen_ = windowManagerRuns();
            managedSeenAt_ = now;
        }
        return managedSeen_;
    }

    // The root's child that holds the window (the window itself when it is one).
    std::optional<xcb_window_t> topLevel(xcb_window_t window) {
        // Each level costs a round trip, so the climb is bounded; a window nested deeper than this
        // yields none and is treated as having no frame.
        for (int depth = 0; depth < 8; ++depth) {
            Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c(), xcb_query_tree(c(), window), nullptr));
            if (!tree) return std::nullopt;
            if (tree->parent == x_->root() || tree->parent == XCB_WINDOW_NONE) return window;
            window = tree->parent;
        }
        return std::nullopt;
    }

    // The work area of the current desktop, when the window manager publishes one.
    std::optional<Rect> workArea() {
        std::uint32_t desktop = 0;
        if (!xcb_ewmh_get_current_desktop_reply(&ewmh_, xcb_ewmh_get_current_desktop(&ewmh_, screenNumber_), &desktop,
                                                nullptr))
            desktop = 0;
        xcb_ewmh_get_workarea_reply_t areas;
        // None here makes screens() work out the free area from the docks' struts instead.
        if (!xcb_ewmh_get_workarea_reply(&ewmh_, xcb_ewmh_get_workarea(&ewmh_, screenNumber_), &areas, nullptr))
            return std::nullopt;
        std::optional<Rect> result;
        if (areas.workarea_len > 0) {
            // A window manager may publish fewer areas than it has desktops; the last one then
            // serves for the rest. With one area, desktop 3 uses index 0.
            const auto& a = areas.workarea[std::min<std::uint32_t>(desktop, areas.workarea_len - 1)];
            result = Rect{{double(a.x), double(a.y)}, {double(a.width), double(a.height)}};
        }
        xcb_ewmh_get_workarea_reply_wipe(&areas);
        return result;
    }

    static Rect within(const Rect& frame, const Rect& area) {
        const double x0 = std::max(frame.minX(), area.minX()), y0 = std::max(frame.minY(), area.minY());
        const double x1 = std::min(frame.maxX(), area.maxX()), y1 = std::min(frame.maxY(), area.maxY());
        // A work area of 1920 by 1050 at 0, 30 cuts a 1920 by 1080 monitor to its lower 1050 rows.
        // A monitor the area does not overlap is returned whole, rather than with an empty visible
        // part.
        return x1 > x0 && y1 > y0 ? Rect{{x0, y0}, {x1 - x0, y1 - y0}} : frame;
    }

    // What a dock keeps clear along one edge of the root window, in root pixels.
    struct Strut {
        // Kept beside the band because a rectangle alone does not tell which side of the monitor
        // it takes away.
        enum class Edge { left, right, top, bottom } edge;
        Rect band;
    };

    // The struts of the mapped docks: top-level windows, or the clients in the frames a window
    // manager made for them.
    std::vector<Strut> struts() {
        std::vector<Strut> out;
        Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c(), xcb_query_tree(c(), x_->root()), nullptr));
        if (!tree) return out;
        const auto* top = xcb_query_tree_children(tree.p);
        std::vector<xcb_window_t> windows(top, top + xcb_query_tree_children_length(tree.p));
        std::vector<xcb_query_tree_cookie_t> below;
        // The requests are all sent before the first reply is read, so the whole set takes about
        // one round trip instead of one for each window.
        for (const auto w : windows) below.push_back(xcb_query_tree(c(), w));
        for (const auto& cookie : below) {
            Reply<xcb_query_tree_reply_t> inner(xcb_query_tree_reply(c(), cookie, nullptr));
            if (!inner) continue;
            const auto* first = xcb_query_tree_children(inner.p);
            // The children join the same list, so a dock is found whether it lies directly under
            // the root or inside a frame.
            windows.insert(windows.end(), first, first + xcb_query_tree_children_length(inner.p));
        }
        // The pending requests for one window; as above, they are sent for all windows before the
        // replies are collected.
        struct Asked {
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_property_cookie_t partial, whole;
        };
        std::vector<Asked> asked;
        for (const auto w : windows)
            asked.push_back({xcb_get_window_attributes(c(), w), xcb_ewmh_get_wm_strut_partial(&ewmh_, w),
                             xcb_ewmh_get_wm_strut(&ewmh_, w)});
        // Struts are measured from the edges of the root window, which spans all monitors, and not
        // from those of the monitor the dock is on.
        const double width = x_->screen()->width_in_pixels, height = x_->screen()->height_in_pixels;
        for (const auto& a : asked) {
            Reply<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(c(), a.attributes, nullptr));
            xcb_ewmh_wm_strut_partial_t s{};
            xcb_ewmh_get_extents_reply_t e{};
            // Both replies are collected before any window is skipped, so that none stays queued
            // in the connection.
            const bool partial = xcb_ewmh_get_wm_strut_partial_reply(&ewmh_, a.partial, &s, nullptr);
            const bool whole = xcb_ewmh_get_wm_strut_reply(&ewmh_, a.whole, &e, nullptr);
            // A dock that is not mapped keeps nothing clear, and a window with neither property is
            // no dock.
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || !(partial || whole)) continue;
            // The older strut reserves whole edges.
            if (!partial) s = {e.left, e.right, e.top, e.bottom, 0, std::uint32_t(height), 0, std::uint32_t(height),
                               0, std::uint32_t(width), 0, std::uint32_t(width)};
            // Ends are taken as past the band: docks write both the last pixel and the one after it.
            const auto span = [](std::uint32_t from, std::uint32_t to) {
                // A band is at least one pixel long: a range from 0 to 0 becomes 0 to 1. With no
                // length it could miss the overlap test in clearOf().
                return std::pair<double, double>(from, std::max<double>(to, double(from) + 1));
            };
            using E = Strut::Edge;
            if (s.left) {
                const auto [y0, y1] = span(s.left_start_y, s.left_end_y);
                out.push_back({E::left, {{0, y0}, {double(s.left), y1 - y0}}});
            }
            if (s.right) {
                const auto [y0, y1] = span(s.right_start_y, s.right_end_y);
                // On a root 3840 wide, a right strut of 50 gives the band from x 3790 to 3840.
                out.push_back({E::right, {{width - s.right, y0}, {double(s.right), y1 - y0}}});
            }
            if (s.top) {
                const auto [x0, x1] = span(s.top_start_x, s.top_end_x);
                out.push_back({E::top, {{x0, 0}, {x1 - x0, double(s.top)}}});
            }
            if (s.bottom) {
                const auto [x0, x1] = span(s.bottom_start_x, s.bottom_end_x);
                // A strut also covers the gap below a shorter monitor: with a root 1440 high, a 40
                // pixel panel at the foot of a 1080 high monitor reserves 400, and the band runs
                // from y 1040 to 1440.
                out.push_back({E::bottom, {{x0, height - s.bottom}, {x1 - x0, double(s.bottom)}}});
            }
        }
        return out;
    }

    // A monitor less the struts that reach into it, each from its own edge.
    static Rect clearOf(const Rect& frame, const std::vector<Strut>& struts) {
        // Starts from the whole monitor and only ever moves the edges inward, so of several docks
        // on one edge the deepest decides, in whatever order they come.
        double x0 = frame.minX(), y0 = frame.minY(), x1 = frame.maxX(), y1 = frame.maxY();
        for (const auto& strut : struts) {
            const Rect& b = strut.band;
            // Bands that merely touch the monitor do not count, so a dock beginning at x 1920
            // leaves a monitor that ends there alone.
            if (!(b.minX() < frame.maxX() && b.maxX() > frame.minX() && b.minY() < frame.maxY() && b.maxY() > frame.minY()))
                continue;
            switch (strut.edge) {
            case Strut::Edge::left: x0 = std::max(x0, b.maxX()); break;
            case Strut::Edge::right: x1 = std::min(x1, b.minX()); break;
            case Strut::Edge::top: y0 = std::max(y0, b.maxY()); break;
            case Strut::Edge::bottom: y1 = std::min(y1, b.minY()); break;
            }
        }
        // If the struts leave nothing, the monitor is reported as fully free instead of empty.
        return x1 > x0 && y1 > y0 ? Rect{{x0, y0}, {x1 - x0, y1 - y0}} : frame;
    }

    // Asks for the change, then waits briefly until the window reports the configuration asked
    // for (a window manager or application may refuse it: then the wait runs out).
    bool apply(xcb_window_t window, long x, long y, long w, long h, bool move) {
        const int flags = XCB_EWMH_MOVERESIZE_WINDOW_X | XCB_EWMH_MOVERESIZE_WINDOW_Y | XCB_EWMH_MOVERESIZE_WINDOW_WIDTH |
                          XCB_EWMH_MOVERESIZE_WINDOW_HEIGHT;
        // The change requests below do not report an unknown window to the caller, so its
        // existence is checked first.
        Reply<xcb_get_geometry_reply_t> exists(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), window), nullptr));
        if (!exists) return false;
        // Subscribes this connection to the window's configure notices, which waitForConfigure()
        // needs to see. Event masks are kept per client, so the application's own selection is
        // untouched.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c(), window, XCB_CW_EVENT_MASK, &mask);
        // Notices of earlier changes must not be taken for this one.
        drainEvents();
        const bool managed = windowManagerRuns();
        // A window manager sizes a maximized window itself and may ignore a requested size, so a
        // resize lifts that state first. A move leaves it in place.
        if (managed && !move)
            xcb_ewmh_request_change_wm_state(&ewmh_, screenNumber_, window, XCB_EWMH_WM_STATE_REMOVE,
                                             ewmh_._NET_WM_STATE_MAXIMIZED_VERT, ewmh_._NET_WM_STATE_MAXIMIZED_HORZ,
                                             XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER);
        // Asked of the running window manager instead of assumed, since a message it does not know
        // would be dropped without a sign.
        if (managed && supports(ewmh_._NET_MOVERESIZE_WINDOW)) {
            // North-west gravity: x and y place the outer frame's top-left corner.
            xcb_ewmh_request_moveresize_window(&ewmh_, screenNumber_, window, XCB_GRAVITY_NORTH_WEST,
                                               XCB_EWMH_CLIENT_SOURCE_TYPE_OTHER,
                                               xcb_ewmh_moveresize_window_opt_flags_t(flags), std::uint32_t(x),
                                               std::uint32_t(y), std::uint32_t(w), std::uint32_t(h));
        } else {
            // A window manager without the EWMH request (awesome) takes a plain configure request,
            // placing the frame's top-left corner at x and y by the window's north-west gravity.
            const std::uint32_t values[] = {std::uint32_t(std::int32_t(x)), std::uint32_t(std::int32_t(y)),
                                            std::uint32_t(w), std::uint32_t(h)};
            // For a managed window the server hands this request to the window manager, which
            // decides on it; without one it takes effect directly.
            xcb_configure_window(c(), window,
                                 XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                                     XCB_CONFIG_WINDOW_HEIGHT,
                                 values);
        }
        // Requests are buffered, so without the flush the wait below could run out before the
        // server had seen the change.
        xcb_flush(c());
        waitForConfigure(window, [&] {
            // A move is judged by the outer frame's corner and a resize by the client's size,
            // because those are what x, y and w, h stand for here.
            if (move) {
                auto f = frame(window);
                return f && std::lround(f->minX()) == x && std::lround(f->minY()) == y;
            }
            Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c(), xcb_get_geometry(c(), window), nullptr));
            return g && g->width == w && g->height == h;
        });
        // True also when the wait ran out: the request was made, and the caller reads the frame
        // back to see what became of it.
        return !x_->broken();
    }

    // Takes what has arrived without blocking. Events are allocated by xcb and must be freed by
    // whoever polls them.
    void drainEvents() {
        while (auto* event = xcb_poll_for_event(c())) std::free(event);
    }

    template <class Applied> void waitForConfigure(xcb_window_t window, Applied applied) {
        // A fixed deadline, so a stream of unrelated events cannot stretch the wait: after 40 ms
        // the next poll gets at most 110.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(applyWaitMs);
        while (!x_->broken()) {
            bool seen = false;
            while (auto* event = xcb_poll_for_event(c())) {
                // The mask removes the bit that marks events sent by another client, because
                // window managers also send configure notices of their own making. Both kinds
                // count.
                seen |= (event->response_type & 0x7f) == XCB_CONFIGURE_NOTIFY &&
                        reinterpret_cast<xcb_configure_notify_event_t*>(event)->window == window;
                std::free(event);
            }
            // The check costs round trips, so it runs only after a notice for this window. One
            // notice may not be enough, since a window manager can apply a change in steps; the
            // loop then goes on. A request that brings no notice uses up the full wait.
            if (seen && applied()) return;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return;
            pollfd fd{x_->fileDescriptor(), POLLIN, 0};
            ::poll(&fd, 1, int(left.count()));
        }
    }

    // Kept for reconnecting, and handed to each activation watch for its own connection.
    std::optional<std::string> display_;
    std::unique_ptr<XcbConnection> x_;
    // When a connection was last attempted, whatever came of it; unset until the first attempt.
    std::optional<std::chrono::steady_clock::time_point> triedAt_;
    xcb_ewmh_connection_t ewmh_{};
    // Set while ewmh_ holds memory that close() has to release.
    bool ewmhReady_ = false;
    int screenNumber_ = 0;
    xcb_atom_t opacityAtom_ = XCB_ATOM_NONE;
    xcb_atom_t wmStateAtom_ = XCB_ATOM_NONE;
    // The time and result of the last look for a window manager, used by recentlyManaged(); the
    // result means nothing while the time is unset.
    std::optional<std::chrono::steady_clock::time_point> managedSeenAt_;
    bool managedSeen_ = false;
    bool randr_ = false;
    bool xtest_ = false;
};

// A thread with its own connection that watches the root window's properties.
class ActivationWatch {
public:
    // The thread starts in the body, after wake_ has been created, because run() polls that
    // descriptor from the beginning. The callback moves into the thread and is called from there
    // alone.
    ActivationWatch(std::optional<std::string> display, std::function<void()> onChange)
        : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        thread_ = std::thread([this, display = std::move(display), onChange = std::move(onChange)] {
            // Linux allows thread names of at most 15 characters, and this one uses them all.
            pthread_setname_np(pthread_self(), "veltrik.windows");
            run(display, onChange);
        });
    }
    // Wakes the thread, waits for it and only then closes the descriptor it polls. A callback
    // under way is waited for, so after this returns no further call comes. For the same reason
    // the token must not be dropped from inside onChange, nor while holding a lock that onChange
    // takes.
    ~ActivationWatch() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        if (thread_.joinable()) thread_.join();
        ::close(wake_);
    }

private:
    void run(const std::optional<std::string>& display, const std::function<void()>& onChange) {
        std::unique_ptr<XcbConnection> x;
        xcb_atom_t active = XCB_ATOM_NONE, stacking = XCB_ATOM_NONE;
        while (true) {
            // Covers the first round as well as a lost connection, so the watch survives a restart
            // of the display server.
            if (!x || x->broken()) {
                x.reset();
                try {
                    x = XcbConnection::open(display);
                    const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
                    // Changes of the root window's properties are how a window manager announces a
                    // new active window or stacking order.
                    xcb_change_window_attributes(x->get(), x->root(), XCB_CW_EVENT_MASK, &mask);
                    active = intern(*x, "_NET_ACTIVE_WINDOW");
                    stacking = intern(*x, "_NET_CLIENT_LIST_STACKING");
                    xcb_flush(x->get());
                } catch (const X11Error&) {
                    // A failure halfway leaves no connection behind, so the next round starts over
                    // from the opening.
                    x.reset();
                }
            }
            // poll() skips a negative descriptor, so without a connection only the wake-up is
            // watched and the timeout of a second sets the pace of retries. With one it sleeps
            // until something happens.
            pollfd fds[2] = {{wake_, POLLIN, 0}, {x ? x->fileDescriptor() : -1, POLLIN, 0}};
            ::poll(fds, 2, x ? -1 : 1000);
            // The wake-up count is never read back, so it stays set: one written while onChange
            // runs is still seen on the next round.
            if (fds[0].revents) return;
            if (!x) continue;
            bool changed = false;
            // Empties the queue before reporting, so a burst of changes, such as a raise that
            // alters both properties, can lead to one call instead of several.
            while (auto* event = xcb_poll_for_event(x->get())) {
                if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY) {
                    const auto atom = reinterpret_cast<xcb_property_notify_event_t*>(event)->atom;
                    changed |= atom == active || atom == stacking;
                }
                std::free(event);
            }
            if (changed) onChange();
        }
    }

    // Works on the thread's own connection, apart from the one EwmhWindowSystem uses, so the two
    // threads share no X state.
    static xcb_atom_t intern(XcbConnection& x, const char* name) {
        Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
            x.get(), xcb_intern_atom(x.get(), 0, std::uint16_t(std::strlen(name)), name), nullptr));
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    int wake_;
    std::thread thread_;
};

// The token is the watch itself: the shared pointer remembers the real type, so dropping the last
// copy runs the destructor and ends the thread. It uses nothing of this object afterwards and may
// outlive it.
std::shared_ptr<void> EwmhWindowSystem::watchActivation(std::function<void()> onChange) {
    return std::make_shared<ActivationWatch>(display_, std::move(onChange));
}

} // namespace

// Succeeds even without a display: queries then give empty results, and later calls try to connect
// again.
std::unique_ptr<WindowSystem> makeEwmhWindowSystem(std::optional<std::string> display) {
    return std::make_unique<EwmhWindowSystem>(std::move(display));
}

} // namespace veltrik
