/*
 * Keeps a compiled xkb keymap, read from a Wayland compositor or from text, and searches it for
 * the keys that type a keysym. open connects and waits until the listeners in Wayland have gone
 * from registry to seat to keyboard to keymap, which use then installs. stroke first takes in
 * waiting events through refresh, then answers from the strokes_ cache or tries each set of held
 * modifier keys on the keymap. A new keymap empties that cache. Events are dispatched solely
 * inside these calls, on the caller's thread.
 */
#include "platform/wayland/SessionKeymap.hpp"

#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <linux/input-event-codes.h>
#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace veltrik {

namespace {

// xkb key codes are the evdev codes plus 8.
constexpr std::uint32_t evdevOffset = 8;

} // namespace

// The client's side of the connection. The listeners get this object's address as their data, so
// it must stay where it is while the display can dispatch; the unique_ptr in SessionKeymap sees to
// that.
struct SessionKeymap::Wayland {
    SessionKeymap* owner = nullptr;
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_seat* seat = nullptr;
    wl_keyboard* keyboard = nullptr;

    // The objects belong to the display, so it is disconnected last. The release requests tell the
    // compositor that the object is gone, but exist from certain versions on; an older object is
    // destroyed on the client's side alone.
    ~Wayland() {
        if (keyboard) {
            if (wl_keyboard_get_version(keyboard) >= WL_KEYBOARD_RELEASE_SINCE_VERSION) wl_keyboard_release(keyboard);
            else wl_keyboard_destroy(keyboard);
        }
        if (seat) {
            if (wl_seat_get_version(seat) >= WL_SEAT_RELEASE_SINCE_VERSION) wl_seat_release(seat);
            else wl_seat_destroy(seat);
        }
        if (registry) wl_registry_destroy(registry);
        if (display) wl_display_disconnect(display);
    }

    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
        auto* self = static_cast<Wayland*>(data);
        // The first seat announced is kept and later ones are passed over.
        if (self->seat || std::string(interface) != wl_seat_interface.name) return;
        // Version 5 is the first with wl_seat_release, and the version bound may not exceed what
        // the compositor offers: 7 gives 5, while 3 stays 3.
        self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, std::min<std::uint32_t>(version, 5)));
        wl_seat_add_listener(self->seat, &seatListener, self);
    }
    static void globalRemove(void*, wl_registry*, std::uint32_t) {}

    static void capabilities(void* data, wl_seat* seat, std::uint32_t caps) {
        auto* self = static_cast<Wayland*>(data);
        // Capabilities may be sent again; a keyboard already held is kept, so there is no second
        // listener.
        if ((caps & WL_SEAT_CAPABILITY_KEYBOARD) && !self->keyboard) {
            self->keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(self->keyboard, &keyboardListener, self);
        }
    }
    static void seatName(void*, wl_seat*, const char*) {}

    // The descriptor is this client's to close, whichever way the handler goes. A format other
    // than xkb text, an empty map or a text that does not compile leaves the former keymap in use.
    static void keymap(void* data, wl_keyboard*, std::uint32_t format, int fd, std::uint32_t size) {
        auto* self = static_cast<Wayland*>(data);
        if (format == WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1 && size > 0) {
            void* text = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
            if (text != MAP_FAILED) {
                // The text ends with its NUL within `size`.
                xkb_keymap* map = xkb_keymap_new_from_buffer(self->owner->context_, static_cast<const char*>(text),
                                                             ::strnlen(static_cast<const char*>(text), size),
                                                             XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS);
                ::munmap(text, size);
                if (map) self->owner->use(map);
            }
        }
        ::close(fd);
    }
    static void enter(void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {}
    static void leave(void*, wl_keyboard*, std::uint32_t, wl_surface*) {}
    static void key(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void modifiers(void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {}
    static void repeatInfo(void*, wl_keyboard*, std::int32_t, std::int32_t) {}

    // libwayland keeps a pointer to each listener, so they are static. Their entries follow the
    // order of the protocol's events.
    static constexpr wl_registry_listener registryListener{global, globalRemove};
    static constexpr wl_seat_listener seatListener{capabilities, seatName};
    static constexpr wl_keyboard_listener keyboardListener{keymap, enter, leave, key, modifiers, repeatInfo};
};

SessionKeymap::SessionKeymap() : context_(xkb_context_new(XKB_CONTEXT_NO_FLAGS)) {}

// The connection goes first, as its keymap handler uses context_ and keymap_.
SessionKeymap::~SessionKeymap() {
    wayland_.reset();
    if (keymap_) xkb_keymap_unref(keymap_);
    if (context_) xkb_context_unref(context_);
}

// Takes over the caller's reference. The cached strokes, including those cached as not found,
// describe the old keymap and would give wrong keys with the new one.
void SessionKeymap::use(xkb_keymap* keymap) {
    if (keymap_) xkb_keymap_unref(keymap_);
    keymap_ = keymap;
    strokes_.clear();
}

// Leaves wayland_ null, which turns refresh into a no-op: this keymap stays as it was compiled.
std::unique_ptr<SessionKeymap> SessionKeymap::fromText(const std::string& text) {
    std::unique_ptr<SessionKeymap> map(new SessionKeymap());
    if (!map->context_) return nullptr;
    xkb_keymap* keymap = xkb_keymap_new_from_string(map->context_, text.c_str(), XKB_KEYMAP_FORMAT_TEXT_V1,
                                                    XKB_KEYMAP_COMPILE_NO_FLAGS);
    if (!keymap) return nullptr;
    map->use(keymap);
    return map;
}

namespace {

// wl_display_roundtrip, but given up at `deadline`: a socket whose server never answers (not a
// compositor, or one that hangs) must not hold up the input device for good.
template <class Deadline>
bool roundtrip(wl_display* display, Deadline deadline) {
    // The callback writes here through a pointer. After a false result it may still be pending, so
    // the caller must disconnect the display and not dispatch it again; open does so by dropping
    // its map.
    bool done = false;
    static const wl_callback_listener listener{[](void* data, wl_callback* callback, std::uint32_t) {
        *static_cast<bool*>(data) = true;
        wl_callback_destroy(callback);
    }};
    wl_callback* sync = wl_display_sync(display);
    if (!sync) return false;
    wl_callback_add_listener(sync, &listener, &done);
    while (!done) {
        // prepare_read refuses while events are queued, so these are dispatched until none are
        // left. Once it succeeds, it must be followed by a read or a cancel.
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) return false;
        // The dispatch above may have run the callback already; polling now could wait for data
        // that does not come.
        if (done) {
            wl_display_cancel_read(display);
            break;
        }
        // Sends the sync and whatever the handlers have requested; left in the buffer, they would
        // get no answer.
        wl_display_flush(display);
        // Rounded down to whole milliseconds, so with 0.6 ms left this is 0 and the wait is given
        // up.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{wl_display_get_fd(display), POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, int(left.count())) <= 0) {
            wl_display_cancel_read(display);
            // The callback stays the display's; it goes with the connection.
            return false;
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
    }
    return true;
}

} // namespace

std::unique_ptr<SessionKeymap> SessionKeymap::open(const std::string& display, double seconds) {
    const char* fromEnvironment = std::getenv("WAYLAND_DISPLAY");
    // Given neither a name nor the variable, libwayland would try "wayland-0" by itself; this
    // counts as no compositor.
    if (display.empty() && (!fromEnvironment || !*fromEnvironment)) return nullptr;
    std::unique_ptr<SessionKeymap> map(new SessionKeymap());
    if (!map->context_) return nullptr;
    map->wayland_ = std::make_unique<Wayland>();
    Wayland& w = *map->wayland_;
    w.owner = map.get();
    w.display = wl_display_connect(display.empty() ? nullptr : display.c_str());
    if (!w.display) return nullptr;
    w.registry = wl_display_get_registry(w.display);
    wl_registry_add_listener(w.registry, &Wayland::registryListener, &w);
    // The seat may offer its keyboard only once a first device has typed.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // One round trip is not enough, as each handler's request is answered in a later one: the
    // first brings the registry and binds the seat, the second its capabilities and asks for the
    // keyboard, the third the keymap. Further rounds wait for a keyboard to appear.
    while (!map->keymap_) {
        if (!roundtrip(w.display, deadline)) return nullptr;
        if (map->keymap_ || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!map->keymap_) return nullptr;
    return map;
}

// Takes what has already arrived without waiting, so stroke can call it each time. A connection in
// error is left alone, and the last keymap goes on serving.
void SessionKeymap::refresh() {
    if (!wayland_ || wl_display_get_error(wayland_->display)) return;
    wl_display* d = wayland_->display;
    while (wl_display_prepare_read(d) != 0)
        if (wl_display_dispatch_pending(d) < 0) return;
    wl_display_flush(d);
    // A timeout of 0 merely asks whether there is data; without any, the prepared read has to be
    // cancelled.
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    if (::poll(&p, 1, 0) > 0) wl_display_read_events(d);
    else wl_display_cancel_read(d);
    wl_display_dispatch_pending(d);
}

std::optional<SessionKeymap::Stroke> SessionKeymap::stroke(std::uint32_t keysym) {
    refresh();
    if (!keymap_ || keysym == XKB_KEY_NoSymbol) return std::nullopt;
    // Looked up after refresh, which may have emptied the cache. A keysym that no key types is
    // cached as well, so it is not searched for again under the same keymap.
    if (auto known = strokes_.find(keysym); known != strokes_.end()) return known->second;

    const xkb_keycode_t first = xkb_keymap_min_keycode(keymap_), last = xkb_keymap_max_keycode(keymap_);
    // The key that carries a modifier on its first level, in the first layout: the keyboard's own
    // key for it where it has one (layouts also put AltGr on a key no keyboard has).
    const auto carries = [&](xkb_keycode_t k, xkb_keysym_t sym) {
        const xkb_keysym_t* syms = nullptr;
        return xkb_keymap_key_get_syms_by_level(keymap_, k, 0, 0, &syms) == 1 && syms[0] == sym;
    };
    // The usual key is tried first, then all keys in order. Left Shift is evdev 42, so xkb code 50
    // is asked; right Alt is evdev 100, so 108.
    const auto keyOf = [&](xkb_keysym_t sym, std::initializer_list<std::uint32_t> usual) -> std::optional<xkb_keycode_t> {
        for (const auto evdev : usual)
            if (carries(evdev + evdevOffset, sym)) return evdev + evdevOffset;
        for (xkb_keycode_t k = first; k <= last; ++k)
            if (carries(k, sym)) return k;
        return std::nullopt;
    };
    std::vector<xkb_keycode_t> levelKeys;
    for (auto key : {keyOf(XKB_KEY_Shift_L, {KEY_LEFTSHIFT}), keyOf(XKB_KEY_ISO_Level3_Shift, {KEY_RIGHTALT}),
                     keyOf(XKB_KEY_ISO_Level5_Shift, {})})
        if (key) levelKeys.push_back(*key);

    // Every combination of those keys, the fewest first.
    std::vector<std::vector<xkb_keycode_t>> combinations;
    // Each bit of the mask stands for one key: with three keys there are eight sets, and mask 5
    // (binary 101) holds the first and the third. Mask 0 is the plain key press.
    for (unsigned mask = 0; mask < (1u << levelKeys.size()); ++mask) {
        std::vector<xkb_keycode_t> held;
        for (std::size_t i = 0; i < levelKeys.size(); ++i)
            if (mask & (1u << i)) held.push_back(levelKeys[i]);
        combinations.push_back(std::move(held));
    }
    // Stable, so sets of equal size keep their mask order: with all three keys, Shift comes before
    // level 3 and level 3 before level 5.
    std::stable_sort(combinations.begin(), combinations.end(),
                     [](const auto& a, const auto& b) { return a.size() < b.size(); });

    // A character's keysym may be its Unicode one (0x10020AC) where the layout has its legacy
    // name (EuroSign): they match by character. Keypad keys are left to the keys that type the
    // character whatever Num Lock says.
    const std::uint32_t character = xkb_keysym_to_utf32(keysym);
    const auto types = [&](xkb_keysym_t sym) {
        if (sym == keysym) return true;
        const bool keypad = sym >= XKB_KEY_KP_Space && sym <= XKB_KEY_KP_Equal;
        return character != 0 && !keypad && xkb_keysym_to_utf32(sym) == character;
    };
    // X clients (through XWayland) get key codes up to 255 only: a key beyond (the euro sign on a
    // key of its own, in some layouts) is taken only where no other key with its level carries it.
    constexpr xkb_keycode_t lastForX = 255;
    const auto search = [&](xkb_keycode_t from, xkb_keycode_t to) -> std::optional<Stroke> {
        for (const auto& held : combinations) {
            // A new state for each set, so that no modifier or lock is carried over from the set
            // before.
            xkb_state* state = xkb_state_new(keymap_);
            if (!state) return std::nullopt;
            for (auto k : held) xkb_state_update_key(state, k, XKB_KEY_DOWN);
            std::optional<Stroke> found;
            for (xkb_keycode_t k = from; k <= to && !found; ++k) {
                // A key already held down cannot be pressed as the typing key too.
                if (std::find(held.begin(), held.end(), k) != held.end()) continue;
                const xkb_keysym_t* syms = nullptr;
                // The layout test keeps to the first layout and passes over keys that have none. A
                // key that gives several keysyms at once is no match.
                if (xkb_state_key_get_layout(state, k) == 0 && xkb_state_key_get_syms(state, k, &syms) == 1 &&
                    types(syms[0])) {
                    // Back to evdev codes. On a German layout "@" is Q with AltGr: xkb 24 and 108
                    // become key 16 with modifier 100.
                    found = Stroke{k - evdevOffset, {}};
                    for (auto m : held) found->modifiers.push_back(m - evdevOffset);
                }
            }
            xkb_state_unref(state);
            if (found) return found;
        }
        return std::nullopt;
    };
    // With key codes from 8 to 708, all sets are tried on 8 to 255 before 256 to 708 gets a turn,
    // so a low key with two modifiers wins over a high key with none.
    auto found = search(first, std::min(last, lastForX));
    if (!found && last > lastForX) found = search(std::max(first, lastForX + 1), last);
    strokes_.emplace(keysym, found);
    return found;
}

} // namespace veltrik
