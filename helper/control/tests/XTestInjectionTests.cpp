#include "helper/control/InputDeviceSink.hpp"
#include "platform/x11/EwmhWindowSystem.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/TestDesktop.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

// Xlib's macros (None, Bool, KeyPress, ...) come last.
#include "helper/control/tests/TestWindow.hpp"

#include <X11/keysym.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <future>
#include <thread>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// The display is twice the video in each direction.
const HelperDisplayMapping mapping{{160, 120}, {0, 0}, {320, 240}};

HelperInputEvent move(double x, double y) { return {HelperInputEvent::MouseMove{x, y}}; }
HelperInputEvent button(HelperMouseButton b, bool down) { return {HelperInputEvent::MouseButton{b, down, 20, 20}}; }
HelperInputEvent key(std::uint16_t code, bool down, HelperModifiers m = {}) { return {HelperInputEvent::Key{code, down, m}}; }
HelperInputEvent text(std::string t) { return {HelperInputEvent::Text{std::move(t)}}; }

struct XvfbSession {
    XvfbServer xvfb{320, 240};
    std::unique_ptr<XcbConnection> x = XcbConnection::open(xvfb.display());
    TestWindow window{xvfb.display(), 320, 240};
    std::shared_ptr<QueuedInputInjector> injector = makeXTestInputInjector(xvfb.display());

    XvfbSession() { injector->setMapping(mapping); }
    void send(std::initializer_list<HelperInputEvent> events) {
        for (const auto& e : events) injector->handle(e);
        injector->sync();
    }
    xcb_query_pointer_reply_t pointer() const {
        auto* reply = xcb_query_pointer_reply(x->get(), xcb_query_pointer(x->get(), x->root()), nullptr);
        EXPECT_NE(reply, nullptr);
        xcb_query_pointer_reply_t out = reply ? *reply : xcb_query_pointer_reply_t{};
        std::free(reply);
        return out;
    }
    std::vector<std::uint8_t> keysDown() const {
        auto* reply = xcb_query_keymap_reply(x->get(), xcb_query_keymap(x->get()), nullptr);
        std::vector<std::uint8_t> down;
        for (int byte = 0; reply && byte < 32; ++byte)
            for (int bit = 0; bit < 8; ++bit)
                if (reply->keys[byte] & (1 << bit)) down.push_back(std::uint8_t(byte * 8 + bit));
        std::free(reply);
        return down;
    }
    std::vector<xcb_keysym_t> keymap() const {
        const xcb_setup_t* setup = xcb_get_setup(x->get());
        const auto count = std::uint8_t(setup->max_keycode - setup->min_keycode + 1);
        auto* reply = xcb_get_keyboard_mapping_reply(x->get(), xcb_get_keyboard_mapping(x->get(), setup->min_keycode, count), nullptr);
        std::vector<xcb_keysym_t> out;
        if (reply) {
            const auto* syms = xcb_get_keyboard_mapping_keysyms(reply);
            out.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
            out.push_back(reply->keysyms_per_keycode);
        }
        std::free(reply);
        return out;
    }
    bool unusedIn(const std::vector<xcb_keysym_t>& map, unsigned keycode) const {
        const unsigned per = map.back(), first = xcb_get_setup(x->get())->min_keycode;
        for (unsigned column = 0; column < per; ++column)
            if (map[(keycode - first) * per + column] != 0) return false;
        return true;
    }
};

// The injector's connection is not the test's: what it sent reaches the server a moment later.
template <class P> bool eventually(P&& predicate, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!predicate() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return predicate();
}

std::vector<unsigned> buttonsPressed(const std::vector<TestWindow::Event>& events) {
    std::vector<unsigned> out;
    for (const auto& e : events)
        if (e.type == ButtonPress) out.push_back(e.button);
    return out;
}

} // namespace

TEST(XTestInjection, PointerButtonsAndWheelReachTheDisplay) {
    XvfbSession d;
    d.send({move(50, 60)});
    const auto expected = mapping.displayPoint(50, 60);
    EXPECT_TRUE(eventually([&] {
        const auto p = d.pointer();
        return p.root_x == expected.x && p.root_y == expected.y;
    })) << d.pointer().root_x << ", " << d.pointer().root_y;

    using B = HelperMouseButton;
    d.send({button(B::left, true), button(B::left, false), button(B::right, true), button(B::right, false)});
    // 100 pixels down the page are two and a half clicks of 40, rounded to three; then 50 to the
    // right, one.
    d.send({{HelperInputEvent::Scroll{0, 100, 30, 30}}, {HelperInputEvent::Scroll{50, 0, 30, 30}}});
    const auto presses = buttonsPressed(d.window.waitFor(ButtonPress, 6));
    EXPECT_EQ(presses, (std::vector<unsigned>{1, 3, 5, 5, 5, 7}));
    EXPECT_TRUE(eventually([&] { return d.pointer().root_x == 60; }));
}

// The scrolls that used to make no wheel event at all, through the whole injector at their own
// pace, each with an injector of its own, read back as the window's button presses.
TEST(XTestInjection, SmallAndSlowScrollsReachTheDisplayAsWheelClicks) {
    XvfbSession d;
    struct Row {
        const char* name;
        std::vector<double> dys;
        int apartMs;
        std::size_t clicks;
    };
    const auto times = [](int count, double dy) { return std::vector<double>(std::size_t(count), dy); };
    const Row rows[] = {
        {"one scroll of 30 px", {30}, 0, 1},
        {"30 px in steps of 3", times(10, 3), 10, 1},
        {"20 x 5 px 150 ms apart", times(20, 5), 150, 3},
        {"15 px up", {-15}, 0, 0},
        // A finger resting on the glass: one click down, none back up.
        {"20 px, then 1 px back and forth", {20, -1, 1, -1, 1, -1, 1}, 10, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        d.window.clear();
        auto injector = makeXTestInputInjector(d.xvfb.display());
        injector->setMapping(mapping);
        for (std::size_t i = 0; i < row.dys.size(); ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(row.apartMs));
            injector->handle({HelperInputEvent::Scroll{0, row.dys[i], 30, 30}});
        }
        // A middle click after the scroll: once it has arrived, so has every wheel event before it.
        injector->handle({HelperInputEvent::MouseButton{HelperMouseButton::middle, true, 30, 30}});
        injector->handle({HelperInputEvent::MouseButton{HelperMouseButton::middle, false, 30, 30}});
        injector->sync();
        const auto presses = buttonsPressed(d.window.waitUntil([](const auto& events) {
            return std::any_of(events.begin(), events.end(),
                               [](const auto& e) { return e.type == ButtonPress && e.button == 2; });
        }));
        ASSERT_FALSE(presses.empty());
        EXPECT_EQ(presses.back(), 2u);
        EXPECT_EQ(presses.size() - 1, row.clicks);
        EXPECT_EQ(std::count(presses.begin(), presses.end(), 5u), std::ptrdiff_t(row.clicks));
    }
}

// With no window manager a press gives the window under the pointer the keyboard, as a window
// manager's click would; where one runs (it does that itself), for a wheel click and for a menu
// the focus is left alone. A window manager that ended leaves its check window's name behind on
// the root: that is no window manager.
TEST(XTestInjection, APressFocusesTheWindowUnderThePointerOnlyWhereNoWindowManagerDoes) {
    enum class Manager { none, running, endedLeavingItsName, withoutEwmh };
    struct Row {
        const char* name;
        Manager manager;
        bool menu;  // the window pressed is override-redirect
        bool wheel; // a wheel click rather than a press
        bool focused;
    };
    const Row rows[] = {
        {"no window manager", Manager::none, false, false, true},
        {"a window manager runs", Manager::running, false, false, false},
        {"one ended, its name left behind", Manager::endedLeavingItsName, false, false, true},
        {"one that names itself nowhere (as twm)", Manager::withoutEwmh, false, false, false},
        {"a wheel click", Manager::none, false, true, false},
        {"a menu", Manager::none, true, false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        XvfbServer xvfb(320, 240);
        auto x = XcbConnection::open(xvfb.display());
        xcb_connection_t* c = x->get();
        const auto open = [&](int left, bool overrideRedirect) {
            const xcb_window_t w = xcb_generate_id(c);
            const std::uint32_t values[] = {overrideRedirect ? 1u : 0u, XCB_EVENT_MASK_BUTTON_PRESS};
            xcb_create_window(c, XCB_COPY_FROM_PARENT, w, x->root(), std::int16_t(left), 0, 160, 240, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, x->screen()->root_visual,
                              XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
            xcb_map_window(c, w);
            return w;
        };
        const xcb_window_t first = open(0, false), second = open(160, row.menu);
        xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, first, XCB_CURRENT_TIME);
        if (row.manager == Manager::withoutEwmh) {
            // What makes a window manager: the redirection of the root's children.
            const std::uint32_t redirect = XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT;
            xcb_change_window_attributes(c, x->root(), XCB_CW_EVENT_MASK, &redirect);
        } else if (row.manager != Manager::none) {
            const char name[] = "_NET_SUPPORTING_WM_CHECK";
            auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
            const xcb_window_t check = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, check, x->root(), -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                              XCB_COPY_FROM_PARENT, 0, nullptr);
            for (const xcb_window_t on : {x->root(), check})
                xcb_change_property(c, XCB_PROP_MODE_REPLACE, on, atom->atom, XCB_ATOM_WINDOW, 32, 1, &check);
            std::free(atom);
            if (row.manager == Manager::endedLeavingItsName) xcb_destroy_window(c, check);
        }
        x->sync();

        auto injector = makeXTestInputInjector(xvfb.display());
        injector->setMapping({{320, 240}, {0, 0}, {320, 240}});
        if (row.wheel) {
            injector->handle({HelperInputEvent::Scroll{0, 40, 240, 120}});
        } else {
            injector->handle({HelperInputEvent::MouseButton{HelperMouseButton::left, true, 240, 120}});
            injector->handle({HelperInputEvent::MouseButton{HelperMouseButton::left, false, 240, 120}});
        }
        injector->sync();
        // The press has reached the window, and whatever the injector asked before it is done.
        bool pressed = false;
        ASSERT_TRUE(eventually([&] {
            while (auto* event = xcb_poll_for_event(c)) {
                pressed |= (event->response_type & 0x7F) == XCB_BUTTON_PRESS &&
                           reinterpret_cast<xcb_button_press_event_t*>(event)->event == second;
                std::free(event);
            }
            return pressed;
        }));
        auto* focus = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus->focus, row.focused ? second : first);
        std::free(focus);
    }
}

TEST(XTestInjection, KeysAndTextArriveAsTheirCharacters) {
    XvfbSession d;
    ASSERT_TRUE(d.window.utf8());
    const auto original = d.keymap();

    d.send({text("ab\ncd")});
    auto presses = d.window.waitFor(KeyPress, 5);
    std::vector<KeySym> syms;
    for (const auto& e : presses) syms.push_back(e.keysym);
    EXPECT_EQ(syms, (std::vector<KeySym>{XK_a, XK_b, XK_Return, XK_c, XK_d}));
    EXPECT_EQ(d.window.typed(), "ab\rcd");

    // Neither character is on the keymap: each is typed through a keycode the keymap leaves unused.
    d.window.clear();
    d.send({text("\u00E9\U0001F600")});
    presses = d.window.waitFor(KeyPress, 2);
    EXPECT_EQ(d.window.typed(), "\u00E9\U0001F600");
    for (const auto& e : presses) EXPECT_TRUE(d.unusedIn(original, e.keycode)) << e.keycode;

    // Command+C reaches applications as Control+C.
    d.window.clear();
    d.send({key(8, true, HelperModifiers::command), key(8, false, HelperModifiers::command)});
    presses = d.window.waitFor(KeyPress, 2);
    ASSERT_FALSE(presses.empty());
    const auto c = std::find_if(presses.begin(), presses.end(), [](const auto& e) { return e.keysym == XK_c; });
    ASSERT_NE(c, presses.end());
    EXPECT_TRUE(c->state & ControlMask);
    EXPECT_FALSE(c->state & (Mod1Mask | Mod4Mask));

    // Once the text has settled the keymap is as it was.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (d.keymap() != original && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(d.keymap(), original);
    EXPECT_TRUE(eventually([&] { return d.keysDown().empty(); }));
}

// Shift held by another source (here another client's XTest, as a stuck key would be): text
// still comes out as sent, and that Shift stays held.
TEST(XTestInjection, TextComesOutAsSentWhileAnotherSourceHoldsShift) {
    XvfbSession d;
    ASSERT_TRUE(d.window.utf8());
    xcb_connection_t* c = d.x->get();
    auto* reply = xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr);
    ASSERT_NE(reply, nullptr);
    const xcb_keycode_t shift = xcb_get_modifier_mapping_keycodes(reply)[0]; // the first Shift key
    std::free(reply);
    ASSERT_NE(shift, 0);
    xcb_test_fake_input(c, XCB_KEY_PRESS, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    d.x->sync();
    ASSERT_TRUE(eventually([&] { return (d.pointer().mask & XCB_MOD_MASK_SHIFT) != 0; }));
    for (const std::string sent : {"plain text, 1-2;3", "Mixed Case & Symbols!", "\u00E9t\u00E9 a\u00E9"}) {
        SCOPED_TRACE(sent);
        d.window.clear();
        d.send({text(sent)});
        d.window.waitUntil([&](const auto&) { return d.window.typed() == sent; }, 5);
        EXPECT_EQ(d.window.typed(), sent);
        const auto down = d.keysDown();
        EXPECT_NE(std::find(down.begin(), down.end(), shift), down.end()) << "the other source's Shift was let go of";
    }
    xcb_test_fake_input(c, XCB_KEY_RELEASE, shift, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    d.x->sync();
    d.window.clear();
    d.send({text("after")});
    d.window.waitUntil([&](const auto&) { return d.window.typed() == "after"; }, 5);
    EXPECT_EQ(d.window.typed(), "after");
}

TEST(XTestInjection, ReleaseAllLeavesNothingHeld) {
    XvfbSession d;
    using B = HelperMouseButton;
    d.send({move(10, 10), button(B::left, true), button(B::right, true), key(56, true), key(55, true), key(58, true),
            {HelperInputEvent::Scroll{0, 1, 10, 10}}});
    constexpr auto held = XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 |
                          XCB_BUTTON_MASK_5 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1;
    EXPECT_TRUE(eventually([&] { return d.keysDown().size() == 3; }));
    EXPECT_TRUE(eventually([&] {
        return (d.pointer().mask & held) ==
               (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1);
    }));
    d.injector->releaseAll();
    d.injector->sync();
    EXPECT_TRUE(eventually([&] { return d.keysDown().empty() && (d.pointer().mask & held) == 0; }));
    EXPECT_TRUE(d.keysDown().empty());
    EXPECT_EQ(d.pointer().mask & held, 0);
    d.injector->sync([](const InputInjectorEngine& engine) {
        EXPECT_TRUE(engine.buttons().empty());
        EXPECT_TRUE(engine.modifierKeys().empty());
        EXPECT_FALSE(engine.scrollTimerArmed());
    });
}

// A display that stops answering (its server stopped, or held by another client's grab) never
// holds the input queue: the event that waits for the server's answer gives up, and the queue
// goes on.
TEST(XTestInjection, ADisplayThatStopsAnsweringNeverHoldsTheInputQueue) {
    XvfbSession d;
    d.send({move(10, 10)}); // the device is open
    const double saved = XcbConnection::replyTimeout;
    XcbConnection::replyTimeout = 0.5;
    ASSERT_EQ(::kill(d.xvfb.pid(), SIGSTOP), 0);
    // A character without a key of its own borrows a spare key, which needs the server's answer.
    d.injector->handle(text("\u03A9"));
    auto synced = std::async(std::launch::async, [&] { d.injector->sync(); });
    const bool done = synced.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    ::kill(d.xvfb.pid(), SIGCONT);
    synced.wait();
    XcbConnection::replyTimeout = saved;
    EXPECT_TRUE(done) << "the input queue waited for the stopped display";
}

// A press on a twm title bar starts a move that grabs the server until the button is let go. A
// release held back by that grab would never come, and the display would stop for good.
TEST(XTestInjection, ADragOnTheTitleBarOfAWindowManagerThatGrabsTheServerMovesTheWindow) {
    if (!TestDesktop::available(TestDesktop::Manager::twm)) GTEST_SKIP() << "twm is not installed";
    XvfbServer xvfb(640, 480);
    auto desktop = std::make_unique<TestDesktop>(xvfb, TestDesktop::Manager::twm);
    const auto window = desktop->openWindow({{100, 100}, {200, 150}}, std::int32_t(::getpid()), "dragged");
    auto windows = makeEwmhWindowSystem(xvfb.display());
    const auto before = windows->frame(window);
    ASSERT_TRUE(before);
    auto injector = makeXTestInputInjector(xvfb.display());
    injector->setMapping({{640, 480}, {0, 0}, {640, 480}});
    const Point title{before->center().x, before->minY() + 5};
    auto dragged = std::async(std::launch::async, [&] {
        injector->handle(move(title.x, title.y));
        injector->handle({HelperInputEvent::MouseButton{HelperMouseButton::left, true, title.x, title.y}});
        injector->sync();
        // A finger's drag takes a moment: twm takes the press as the start of a move.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        injector->handle(move(title.x + 40, title.y + 30));
        injector->handle({HelperInputEvent::MouseButton{HelperMouseButton::left, false, title.x + 40, title.y + 30}});
        injector->sync();
        // The display answers others again once the move is over.
        XcbConnection::open(xvfb.display())->sync();
    });
    const bool done = dragged.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!done) desktop.reset(); // ending twm ends its grab
    dragged.wait();
    ASSERT_TRUE(done) << "the display stopped answering";
    EXPECT_TRUE(eventually([&] {
        const auto after = windows->frame(window);
        return after && after->minX() == before->minX() + 40 && after->minY() == before->minY() + 30;
    })) << windows->frame(window)->minX() << ", " << windows->frame(window)->minY();
}
