/*
 * Checks key events by comparing tables of hand-written numbers and names with what the key
 * functions return. The tables cover modifiers, special keys and shifted-key styles, each with
 * inputs that must be refused. The last test builds on the modifier range checked earlier, since
 * grouping splits a stroke by that same predicate. A row's name or raw value is printed in many of
 * the checks, to show which row failed.
 */
#include "core/input/KeyEvent.hpp"
#include "core/input/KeyEventPacing.hpp"
#include "core/input/KeyModifier.hpp"
#include "core/input/ShiftedKeyStyle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrik;
using M = KeyModifier;

// Runs every modifier through the name lookup, the keysym function and the event factory, so the
// three have to agree.
TEST(KeyModifier, RawValuesAndKeysyms) {
    struct Case {
        M modifier;
        const char* raw;
        std::uint32_t plain, meta;
    };
    const Case cases[] = {
        {M::shift, "shift", 0xFFE1, 0xFFE1},
        {M::control, "control", 0xFFE3, 0xFFE3},
        {M::option, "option", 0xFFE9, 0xFFE7},
        {M::command, "command", 0xFFEB, 0xFFED},
    };
    // Stops the test before the loop, which would read past the end of a shorter allKeyModifiers.
    ASSERT_EQ(std::size(allKeyModifiers), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allKeyModifiers[i], c.modifier) << "case order";
        EXPECT_EQ(rawValue(c.modifier), c.raw);
        EXPECT_EQ(keyModifier(c.raw), c.modifier);
        EXPECT_EQ(keysym(c.modifier, false), c.plain) << c.raw;
        EXPECT_EQ(keysym(c.modifier, true), c.meta) << c.raw;
        // These four lines cover each pairing of down state and meta form, so swapped bool
        // arguments would be caught.
        EXPECT_EQ(KeyEvent::modifier(c.modifier, true, false), (KeyEvent{c.plain, true}));
        EXPECT_EQ(KeyEvent::modifier(c.modifier, false, true), (KeyEvent{c.meta, false}));
        EXPECT_EQ(KeyEvent::modifier(c.modifier, true, true), (KeyEvent{c.meta, true}));
        EXPECT_EQ(KeyEvent::modifier(c.modifier, false, false), (KeyEvent{c.plain, false}));
        // Both forms must count as modifiers, or grouping would put the meta form in a run with
        // ordinary keys.
        EXPECT_TRUE(KeyEvent::isModifierKeysym(c.plain) && KeyEvent::isModifierKeysym(c.meta));
    }
    for (const char* raw : {"Shift", "SHIFT", "cmd", "alt", "", "shift "}) EXPECT_EQ(keyModifier(raw), std::nullopt) << raw;
    // Press order is not the reverse of allKeyModifiers by rule but a list of its own, so it is
    // checked separately.
    EXPECT_EQ(std::vector<M>(std::begin(keyModifierPressOrder), std::end(keyModifierPressOrder)),
              (std::vector<M>{M::command, M::option, M::control, M::shift}));
}

TEST(KeyEvent, ModifierKeysymRangeAndEquality) {
    struct Case {
        std::uint32_t keysym;
        bool isModifier;
    };
    // Besides both edges of the range, 0x1FFE1 has the low 16 bits of Shift_L and must not match,
    // which rules out a comparison on those bits alone. 0 and 0xFFFFFFFF are the ends of the
    // 32-bit type.
    const Case cases[] = {{0xFFE0, false}, {0xFFE1, true},  {0xFFE5, true}, {0xFFEE, true},  {0xFFEF, false},
                          {0x61, false},   {0xFF0D, false}, {0, false},     {0x1FFE1, false}, {0xFFFFFFFF, false}};
    for (const auto& c : cases) EXPECT_EQ(KeyEvent::isModifierKeysym(c.keysym), c.isModifier) << std::hex << c.keysym;
    EXPECT_EQ((KeyEvent{0x61, true}), (KeyEvent{0x61, true}));
    EXPECT_NE((KeyEvent{0x61, true}), (KeyEvent{0x61, false}));
    // Together with the line above, this shows that the keysym and the down state each take part
    // in equality.
    EXPECT_NE((KeyEvent{0x61, true}), (KeyEvent{0x62, true}));
}

TEST(SpecialKey, Keysyms) {
    using K = SpecialKey;
    struct Case {
        const char* name;
        SpecialKey key;
        std::optional<std::uint32_t> keysym;
    };
    // f1 to f24 map to consecutive keysyms. The huge number must give none, just like 0, 25 and
    // -1, instead of a value computed past the range.
    const Case cases[] = {
        {"f1", K::f(1), 0xFFBE},         {"f12", K::f(12), 0xFFC9},      {"f24", K::f(24), 0xFFD5},
        {"f0", K::f(0), std::nullopt},   {"f25", K::f(25), std::nullopt}, {"f-1", K::f(-1), std::nullopt},
        {"f huge", K::f(std::int64_t(1) << 40), std::nullopt},
        {"return", {K::Return{}}, 0xFF0D}, {"backspace", {K::Backspace{}}, 0xFF08}, {"tab", {K::Tab{}}, 0xFF09},
        {"escape", {K::Escape{}}, 0xFF1B}, {"left", {K::Left{}}, 0xFF51},       {"right", {K::Right{}}, 0xFF53},
        {"up", {K::Up{}}, 0xFF52},         {"down", {K::Down{}}, 0xFF54},       {"delete", {K::Delete{}}, 0xFFFF},
        {"home", {K::Home{}}, 0xFF50},     {"end", {K::End{}}, 0xFF57},         {"pageUp", {K::PageUp{}}, 0xFF55},
        {"pageDown", {K::PageDown{}}, 0xFF56}, {"space", {K::Space{}}, 0x20},
    };
    for (const auto& c : cases) EXPECT_EQ(c.key.keysym(), c.keysym) << c.name;
    EXPECT_EQ(K::f(3), K::f(3));
    EXPECT_NE(K::f(3), K::f(4));
    // Two keys without a number are told apart by the alternative they hold.
    EXPECT_NE(SpecialKey{K::Home{}}, SpecialKey{K::End{}});
}

TEST(ShiftedKeyStyle, RawValuesAndTitles) {
    using S = ShiftedKeyStyle;
    struct Case {
        S style;
        const char* raw;
        const char* title;
    };
    const Case cases[] = {
        {S::shiftedKeysymWithShift, "shiftedKeysymWithShift", "Shifted keysym + Shift (default)"},
        {S::shiftedKeysymAlone, "shiftedKeysymAlone", "Shifted keysym alone"},
        {S::shiftPlusBaseKey, "shiftPlusBaseKey", "Shift + base key (build 6)"},
    };
    // Guards the indexing below: the loop is only valid while both arrays have the same length.
    ASSERT_EQ(std::size(allShiftedKeyStyles), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(allShiftedKeyStyles[i], cases[i].style);
        EXPECT_EQ(rawValue(cases[i].style), cases[i].raw);
        EXPECT_EQ(title(cases[i].style), cases[i].title);
        EXPECT_EQ(shiftedKeyStyle(cases[i].raw), cases[i].style);
    }
    EXPECT_EQ(shiftedKeyStyle("ShiftPlusBaseKey"), std::nullopt);
    // A title is not a raw name, so the lookup must refuse it even though it belongs to a real
    // style.
    EXPECT_EQ(shiftedKeyStyle("Shift + base key (build 6)"), std::nullopt);
    EXPECT_EQ(shiftedKeyStyle("ShiftedKeysymAlone"), std::nullopt);
    EXPECT_EQ(shiftedKeyStyle(""), std::nullopt);
}

// Return (0xFF0D) counts as an ordinary key although its keysym is near the modifiers, so it
// shares a run with letters.
TEST(KeyEventPacing, GroupsRunsOfModifiersAndKeys) {
    const KeyEvent cmdDown{0xFFEB, true}, cmdUp{0xFFEB, false}, cDown{0x63, true}, cUp{0x63, false};
    const KeyEvent shiftDown{0xFFE1, true}, ctrlDown{0xFFE3, true}, aDown{0x61, true}, retDown{0xFF0D, true};
    using Groups = std::vector<std::vector<KeyEvent>>;
    struct Case {
        const char* name;
        std::vector<KeyEvent> events;
        Groups groups;
    };
    // In the modifiers-only row a shift press and a command release share a run: neither the key
    // nor its direction splits one. In the alternating row each event changes kind, so four events
    // give four runs.
    const Case cases[] = {
        {"empty", {}, {}},
        {"one key", {aDown}, {{aDown}}},
        {"command-c", {cmdDown, cDown, cUp, cmdUp}, {{cmdDown}, {cDown, cUp}, {cmdUp}}},
        {"two modifiers then a key", {shiftDown, ctrlDown, aDown}, {{shiftDown, ctrlDown}, {aDown}}},
        {"keys only", {aDown, retDown, cUp}, {{aDown, retDown, cUp}}},
        {"modifiers only", {shiftDown, cmdUp}, {{shiftDown, cmdUp}}},
        {"alternating", {aDown, shiftDown, cDown, ctrlDown}, {{aDown}, {shiftDown}, {cDown}, {ctrlDown}}},
        {"0xFFEF is no modifier", {shiftDown, {0xFFEF, true}}, {{shiftDown}, {{0xFFEF, true}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(KeyEventPacing::groups(c.events), c.groups) << c.name;
}
