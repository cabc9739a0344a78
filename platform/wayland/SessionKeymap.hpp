#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct wl_display;
struct xkb_context;
struct xkb_keymap;

namespace veltrik {

// The keyboard layout the Wayland compositor types with, as every client gets it (the seat
// keyboard's keymap), so that a character can be typed by key code with the modifiers of its
// level: a compositor's own call for a keysym may lose the level (AltGr, Shift) on layouts such as
// German. Owned and used by one thread.
class SessionKeymap {
public:
    // The keys that type a character: its key and the modifier keys held around it, as evdev codes.
    struct Stroke {
        std::uint32_t key = 0;
        std::vector<std::uint32_t> modifiers;
        bool operator==(const Stroke&) const = default;
    };

    // Connects to the compositor behind `display` (a socket name or path; WAYLAND_DISPLAY when
    // empty) and waits at most `seconds` for its seat to offer a keyboard and the keymap. None when
    // there is no compositor or no keyboard yet.
    static std::unique_ptr<SessionKeymap> open(const std::string& display = {}, double seconds = 1);
    // A keymap from its text (xkbcommon's text form), for tests; none when it does not compile.
    static std::unique_ptr<SessionKeymap> fromText(const std::string& text);
    ~SessionKeymap();
    SessionKeymap(const SessionKeymap&) = delete;
    SessionKeymap& operator=(const SessionKeymap&) = delete;

    // How to type `keysym` in the first layout: the key with the fewest modifiers. None when no
    // key carries it (it may still be reachable through a dead key, which this never uses).
    std::optional<Stroke> stroke(std::uint32_t keysym);

private:
    SessionKeymap();
    void use(xkb_keymap* keymap);
    // Takes a new keymap the compositor sent meanwhile.
    void refresh();

    struct Wayland;
    std::unique_ptr<Wayland> wayland_;
    xkb_context* context_ = nullptr;
    xkb_keymap* keymap_ = nullptr;
    std::map<std::uint32_t, std::optional<Stroke>> strokes_;
};

} // namespace veltrik
