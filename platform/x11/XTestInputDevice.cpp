#include "platform/x11/XTestInputDevice.hpp"
#include "platform/x11/XcbConnection.hpp"

#include <xcb/xtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace veltrik {

namespace {

constexpr std::uint32_t noSymbol = 0;
constexpr std::uint32_t shiftL = 0xFFE1;

class XTestInputDevice final : public InputDevice {
public:
    explicit XTestInputDevice(std::unique_ptr<XcbConnection> connection) : x_(std::move(connection)) {
        x_->requireExtension(&xcb_test_id, "XTEST");
        // A window manager that grabs the server on a press (twm moving a window by its title)
        // waits for the release: held back by the grab, it would never come.
        xcb_test_grab_control(x_->get(), 1);
        const xcb_setup_t* setup = xcb_get_setup(x_->get());
        minKeycode_ = setup->min_keycode;
        maxKeycode_ = setup->max_keycode;
        loadKeymap();
    }

    ~XTestInputDevice() override {
        try {
            restoreSpareKeys();
            x_->sync();
        } catch (const X11Error&) {
            // The server has gone, and the keymap with it.
        }
    }

    void movePointer(std::int32_t x, std::int32_t y) override {
        constexpr std::int32_t lo = std::numeric_limits<std::int16_t>::min();
        constexpr std::int32_t hi = std::numeric_limits<std::int16_t>::max();
        fake(XCB_MOTION_NOTIFY, 0, std::int16_t(std::clamp(x, lo, hi)), std::int16_t(std::clamp(y, lo, hi)));
    }

    void button(std::uint8_t number, bool down) override {
        // A press of a button, not a wheel click.
        if (down && number >= 1 && number <= 3) focusUnderPointer();
        fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, number);
    }

    bool key(std::uint32_t keysym, bool down) override {
        readEvents();
        const auto found = find(keysym);
        if (!found) return false;
        fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, found->keycode);
        return true;
    }

    bool type(std::uint32_t keysym) override {
        readEvents();
        // Shift may be held by another source (a real keyboard, another client, a stuck key): the
        // character comes out as it is all the same, and a Shift held elsewhere is never let go of.
        const bool shiftHeld = modifierState() & XCB_MOD_MASK_SHIFT;
        auto found = find(keysym);
        if (found && shiftHeld && !found->shifted && shiftedSymbol(found->keycode) != keysym) found.reset();
        if (found) {
            const auto shift = found->shifted && !shiftHeld ? find(shiftL) : std::nullopt;
            if (shift) fake(XCB_KEY_PRESS, shift->keycode);
            fake(XCB_KEY_PRESS, found->keycode);
            fake(XCB_KEY_RELEASE, found->keycode);
            if (shift) fake(XCB_KEY_RELEASE, shift->keycode);
            touch(found->keycode);
            return true;
        }
        // A spare key carries the character on both levels, so a held Shift types it too.
        for (const auto& b : bound_)
            if (symbol(b.keycode, 0) == keysym) {
                fake(XCB_KEY_PRESS, b.keycode);
                fake(XCB_KEY_RELEASE, b.keycode);
                touch(b.keycode);
                return true;
            }
        const auto keycode = spareKeycode();
        if (!keycode) return false;
        bind(*keycode, keysym);
        try {
            x_->check(fakeChecked(XCB_KEY_PRESS, *keycode), "XTestFakeInput");
            x_->check(fakeChecked(XCB_KEY_RELEASE, *keycode), "XTestFakeInput");
        } catch (...) {
            // The spare key is never left bound behind a failed press.
            try {
                restoreSpareKeys();
            } catch (...) {
            }
            throw;
        }
        return true;
    }

    bool hasSpareKeys() const override { return !bound_.empty(); }

    void restoreSpareKeys() override {
        if (bound_.empty()) return;
        const auto bound = std::move(bound_);
        bound_.clear();
        std::vector<std::uint32_t> none(perKeycode_, noSymbol);
        for (const auto& b : bound) {
            setColumns(b.keycode, none);
            x_->check(xcb_change_keyboard_mapping_checked(x_->get(), 1, b.keycode, perKeycode_, none.data()),
                      "ChangeKeyboardMapping");
        }
    }

    void flush() override {
        xcb_flush(x_->get());
        x_->checkAlive();
    }

private:
    struct Found {
        xcb_keycode_t keycode;
        bool shifted;
    };
    struct Binding {
        xcb_keycode_t keycode;
        std::uint64_t lastUse;
    };

    // With no window manager nothing gives a clicked window the keyboard, and typing would go on
    // to whichever window had it: the press gives it to the top-level window under the pointer, as
    // a window manager's click to focus would. Menus and popups (override-redirect) are left alone.
    void focusUnderPointer() {
        if (x_->windowManagerRuns() || rootRedirected()) return;
        xcb_connection_t* c = x_->get();
        const auto pointerCookie = xcb_query_pointer(c, x_->root());
        x_->sync();
        auto* pointer = xcb_query_pointer_reply(c, pointerCookie, nullptr);
        const xcb_window_t window = pointer ? pointer->child : xcb_window_t(XCB_WINDOW_NONE);
        std::free(pointer);
        if (window == XCB_WINDOW_NONE) return;
        const auto attributesCookie = xcb_get_window_attributes(c, window);
        x_->sync();
        auto* attributes = xcb_get_window_attributes_reply(c, attributesCookie, nullptr);
        const bool ownPlace = !attributes || attributes->override_redirect;
        std::free(attributes);
        if (!ownPlace) xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, window, XCB_CURRENT_TIME);
    }

    // A window manager without EWMH (twm) names itself nowhere, but it holds the redirection of
    // the root's children, and gives the focus its own way.
    bool rootRedirected() {
        xcb_connection_t* c = x_->get();
        const auto cookie = xcb_get_window_attributes(c, x_->root());
        x_->sync();
        auto* attributes = xcb_get_window_attributes_reply(c, cookie, nullptr);
        const bool redirected = attributes && (attributes->all_event_masks & XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT);
        std::free(attributes);
        return redirected;
    }

    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
        xcb_test_fake_input(x_->get(), type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? x_->root() : XCB_NONE,
                            x, y, 0);
    }
    xcb_void_cookie_t fakeChecked(std::uint8_t type, std::uint8_t detail) {
        return xcb_test_fake_input_checked(x_->get(), type, detail, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    }

    void loadKeymap() {
        xcb_connection_t* c = x_->get();
        const int count = int(maxKeycode_) - int(minKeycode_) + 1;
        const auto cookie = xcb_get_keyboard_mapping(c, minKeycode_, std::uint8_t(count));
        x_->sync(); // the reply is in after it
        auto* reply = xcb_get_keyboard_mapping_reply(c, cookie, nullptr);
        if (!reply) {
            x_->checkAlive();
            throw X11Error(X11Error::Kind::requestFailed, "GetKeyboardMapping failed");
        }
        perKeycode_ = reply->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
        const int length = xcb_get_keyboard_mapping_keysyms_length(reply);
        keymap_.assign(syms, syms + std::max(length, 0));
        keymap_.resize(std::size_t(count) * perKeycode_, noSymbol);
        std::free(reply);
    }

    // Another client (or this one) changed the keymap: read it again.
    void readEvents() {
        bool changed = false;
        while (xcb_generic_event_t* event = xcb_poll_for_event(x_->get())) {
            if ((event->response_type & 0x7F) == XCB_MAPPING_NOTIFY &&
                reinterpret_cast<xcb_mapping_notify_event_t*>(event)->request == XCB_MAPPING_KEYBOARD)
                changed = true;
            std::free(event);
        }
        x_->checkAlive();
        if (changed) loadKeymap();
    }

    std::uint32_t symbol(xcb_keycode_t keycode, int column) const {
        if (column >= perKeycode_) return noSymbol;
        return keymap_[std::size_t(keycode - minKeycode_) * perKeycode_ + std::size_t(column)];
    }
    void setColumns(xcb_keycode_t keycode, const std::vector<std::uint32_t>& columns) {
        std::copy(columns.begin(), columns.end(), keymap_.begin() + std::ptrdiff_t((keycode - minKeycode_) * perKeycode_));
    }

    // The modifiers down on the display now, whoever holds them.
    std::uint16_t modifierState() {
        const auto cookie = xcb_query_pointer(x_->get(), x_->root());
        x_->sync();
        auto* pointer = xcb_query_pointer_reply(x_->get(), cookie, nullptr);
        if (!pointer) x_->checkAlive();
        const std::uint16_t mask = pointer ? pointer->mask : 0;
        std::free(pointer);
        return mask;
    }

    // What the key types with Shift: its second level, or its first where it has none.
    std::uint32_t shiftedSymbol(xcb_keycode_t keycode) const {
        const auto shifted = symbol(keycode, 1);
        return shifted != noSymbol ? shifted : symbol(keycode, 0);
    }

    // The first key with the keysym unshifted, else the first with it shifted.
    std::optional<Found> find(std::uint32_t keysym) const {
        if (keysym == noSymbol) return std::nullopt;
        for (int column : {0, 1})
            for (int k = minKeycode_; k <= maxKeycode_; ++k)
                if (symbol(xcb_keycode_t(k), column) == keysym) return Found{xcb_keycode_t(k), column == 1};
        return std::nullopt;
    }

    bool unused(xcb_keycode_t keycode) const {
        for (int column = 0; column < perKeycode_; ++column)
            if (symbol(keycode, column) != noSymbol) return false;
        return true;
    }

    // A keycode with no symbol at all; when every one is taken by our own bindings, the one used
    // longest ago.
    std::optional<xcb_keycode_t> spareKeycode() {
        for (int k = maxKeycode_; k >= minKeycode_; --k)
            if (unused(xcb_keycode_t(k))) return xcb_keycode_t(k);
        if (bound_.empty()) return std::nullopt;
        auto oldest = std::min_element(bound_.begin(), bound_.end(),
                                       [](const auto& a, const auto& b) { return a.lastUse < b.lastUse; });
        const xcb_keycode_t keycode = oldest->keycode;
        bound_.erase(oldest);
        return keycode;
    }

    void bind(xcb_keycode_t keycode, std::uint32_t keysym) {
        // Both levels, so that a held Shift types the same character.
        std::vector<std::uint32_t> columns(perKeycode_, noSymbol);
        columns[0] = keysym;
        if (perKeycode_ > 1) columns[1] = keysym;
        bound_.push_back({keycode, ++uses_});
        x_->check(xcb_change_keyboard_mapping_checked(x_->get(), 1, keycode, perKeycode_, columns.data()),
                  "ChangeKeyboardMapping");
        setColumns(keycode, columns);
    }

    void touch(xcb_keycode_t keycode) {
        for (auto& b : bound_)
            if (b.keycode == keycode) b.lastUse = ++uses_;
    }

    std::unique_ptr<XcbConnection> x_;
    xcb_keycode_t minKeycode_ = 8, maxKeycode_ = 255;
    std::uint8_t perKeycode_ = 1;
    std::vector<std::uint32_t> keymap_;
    std::vector<Binding> bound_;
    std::uint64_t uses_ = 0;
};

} // namespace

std::unique_ptr<InputDevice> openXTestInputDevice(const std::optional<std::string>& display) {
    return std::make_unique<XTestInputDevice>(XcbConnection::open(display));
}

} // namespace veltrik
