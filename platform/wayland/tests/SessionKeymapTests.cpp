// Typing by key code in a compositor's layout: which key and which level modifiers type a keysym.
#include "platform/wayland/SessionKeymap.hpp"

#include <gtest/gtest.h>

#include <linux/input-event-codes.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdlib>

using namespace veltrik;
using Stroke = SessionKeymap::Stroke;

namespace veltrik {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// SessionKeymap; in the unnamed namespace below, a failed EXPECT_EQ would not print strokes this
// way. Codes come out as plain numbers: Shift+2 reads "key 3 with 42".
void PrintTo(const SessionKeymap::Stroke& s, std::ostream* out) {
    *out << "key " << s.key << " with";
    for (auto m : s.modifiers) *out << " " << m;
}
} // namespace veltrik

namespace {

// The keymap a compositor would send for a layout, in its text form.
std::unique_ptr<SessionKeymap> layout(const char* name) {
    // With this flag the XKB_DEFAULT_* variables of the machine running the tests cannot change
    // the layout.
    xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_ENVIRONMENT_NAMES);
    const xkb_rule_names names{"evdev", "pc105", name, "", ""};
    xkb_keymap* keymap = xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
    // A layout that does not compile leaves keymap, text and map null in turn, so the caller sees
    // one null result.
    char* text = keymap ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1) : nullptr;
    auto map = text ? SessionKeymap::fromText(text) : nullptr;
    // xkbcommon hands over the string malloc'ed. It is gone before the map is used, so the map
    // must not point into it.
    std::free(text);
    if (keymap) xkb_keymap_unref(keymap);
    xkb_context_unref(context);
    return map;
}

} // namespace

TEST(SessionKeymap, EachCharacterIsItsKeyWithTheFewestLevelModifiers) {
    struct Case {
        const char* layout;
        const char* name;
        std::uint32_t keysym;
        std::optional<Stroke> stroke;
    };
    // Keys are evdev codes, named after their US position: KEY_Y is the key that types z on a
    // German layout. Latin-1 keysyms equal their character code, others can be 0x1000000 plus the
    // code point: U+20AC gives 0x10020AC.
    const Case cases[] = {
        {"us", "a letter", 'a', Stroke{KEY_A, {}}},
        {"us", "a capital takes Shift", 'A', Stroke{KEY_A, {KEY_LEFTSHIFT}}},
        {"us", "@ is Shift+2", '@', Stroke{KEY_2, {KEY_LEFTSHIFT}}},
        // Only on a key of its own, beyond what X clients get; nothing else types it.
        {"us", "the euro sign on a US layout", 0x10020AC, Stroke{KEY_EURO, {}}},
        {"us", "no sharp s on a US layout", XKB_KEY_ssharp, std::nullopt},
        {"de", "z and y trade places", 'z', Stroke{KEY_Y, {}}},
        {"de", "@ is AltGr+Q", '@', Stroke{KEY_Q, {KEY_RIGHTALT}}},
        {"de", "the euro sign by its Unicode keysym is AltGr+E", 0x10020AC, Stroke{KEY_E, {KEY_RIGHTALT}}},
        {"de", "the euro sign by its own name", XKB_KEY_EuroSign, Stroke{KEY_E, {KEY_RIGHTALT}}},
        {"de", "an umlaut has a key of its own", XKB_KEY_udiaeresis, Stroke{KEY_LEFTBRACE, {}}},
        {"de", "a capital umlaut takes Shift", XKB_KEY_Udiaeresis, Stroke{KEY_LEFTBRACE, {KEY_LEFTSHIFT}}},
        {"de", "sharp s", XKB_KEY_ssharp, Stroke{KEY_MINUS, {}}},
        {"de", "a backslash is AltGr+sharp s", '\\', Stroke{KEY_MINUS, {KEY_RIGHTALT}}},
        {"de", "a digit from the top row, not the keypad", '1', Stroke{KEY_1, {}}},
        {"de", "a circumflex only a dead key types", '^', std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.layout) + ": " + c.name);
        auto map = layout(c.layout);
        // Ends the whole test, not just this case, since the next lines dereference the map.
        ASSERT_TRUE(map);
        EXPECT_EQ(map->stroke(c.keysym), c.stroke);
        // The same map is queried twice: the first lookup must not alter the second answer,
        // nullopt included.
        EXPECT_EQ(map->stroke(c.keysym), c.stroke) << "asked again";
    }
}

// Both factories report failure as a null pointer; an exception would fail the test too.
TEST(SessionKeymap, NoCompositorAndNoKeymapGiveNone) {
    EXPECT_EQ(SessionKeymap::fromText("not a keymap"), nullptr);
    EXPECT_EQ(SessionKeymap::open("veltrik-no-such-display", 0.1), nullptr);
}
