/*
 * Checks three lookups against tables of literal expectations: an edit shortcut or a Mission
 * Control action becomes a list of key down and key up events, and a HID usage number becomes an
 * optional key. The expected lists are built by small helpers from raw keysyms instead of
 * constants taken from the headers, so a changed value shows up as a mismatch. The tests are
 * independent and share no mutable state.
 */
#include "core/client/EditShortcut.hpp"
#include "core/client/HIDKeyMap.hpp"
#include "core/client/MissionControlAction.hpp"

#include <gtest/gtest.h>

#include <unordered_set>
#include <vector>

using namespace veltrik;
using Events = std::vector<KeyEvent>;
using A = MissionControlAction;

namespace {
KeyEvent down(std::uint32_t s) { return {s, true}; }
KeyEvent up(std::uint32_t s) { return {s, false}; }
// Nests the key inside the outer one: around(superL, 0x63) is superL down, 0x63 down, 0x63 up,
// superL up. The vectors are compared in order, so releasing the outer key first would fail.
Events around(std::uint32_t outer, std::uint32_t key) { return {down(outer), down(key), up(key), up(outer)}; }
constexpr std::uint32_t control = 0xFFE3, superL = 0xFFEB, hyperL = 0xFFED;
} // namespace

TEST(EditShortcut, CommandChords) {
    struct Case {
        EditShortcut s;
        const char* character;
        std::uint32_t keysym;
    } cases[] = {
        {EditShortcut::copy, "c", 0x63},      {EditShortcut::cut, "x", 0x78},    {EditShortcut::paste, "v", 0x76},
        {EditShortcut::selectAll, "a", 0x61}, {EditShortcut::undo, "z", 0x7A},   {EditShortcut::zoomIn, "=", 0x3D},
        {EditShortcut::zoomOut, "-", 0x2D},
    };
    // This has to be an ASSERT: the loop indexes allEditShortcuts by the size of cases, so going
    // on after a mismatch could read past its end.
    ASSERT_EQ(std::size(allEditShortcuts), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(allEditShortcuts[i], c.s);
        EXPECT_EQ(character(c.s), c.character);
        // The flag picks the outer key, superL for false and hyperL for true, around the same
        // inner keysym.
        EXPECT_EQ(keyEvents(c.s, false), around(superL, c.keysym)) << caseName(c.s);
        EXPECT_EQ(keyEvents(c.s, true), around(hyperL, c.keysym)) << caseName(c.s);
    }
}

// Desktop chords add the number to 0x30, so desktop(1) sends 0x31 and desktop(9) sends 0x39; 0, 10
// and -3 lie outside 1 to 9 and give an empty list. For previousDesktop the flag swaps superL for
// hyperL inside the held control key, while showDesktop sends the same bare key either way.
TEST(MissionControlAction, Chords) {
    struct Case {
        A action;
        bool meta;
        Events events;
    } cases[] = {
        {A::desktop(1), false, around(control, 0x31)},
        {A::desktop(9), true, around(control, 0x39)},
        {A::desktop(0), false, {}},
        {A::desktop(10), false, {}},
        {A::desktop(-3), false, {}},
        {A::missionControl(), false, around(control, 0xFF52)},
        {A::appWindows(), true, around(control, 0xFF54)},
        {A::previousDesktop(), true,
         {down(control), down(hyperL), down(0xFF51), up(0xFF51), up(hyperL), up(control)}},
        {A::previousDesktop(), false,
         {down(control), down(superL), down(0xFF51), up(0xFF51), up(superL), up(control)}},
        {A::nextDesktop(), false, {down(control), down(superL), down(0xFF53), up(0xFF53), up(superL), up(control)}},
        {A::showDesktop(), false, {down(0xFFC8), up(0xFFC8)}},
        {A::showDesktop(), true, {down(0xFFC8), up(0xFFC8)}},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i].action.keyEvents(cases[i].meta), cases[i].events) << "case " << i;

    // The list stops at desktop(6) although desktop(9) above still yields a chord, so fewer
    // actions are listed than can be sent. The order of the entries counts here.
    EXPECT_EQ(A::allActions(), (std::vector<A>{A::desktop(1), A::desktop(2), A::desktop(3), A::desktop(4),
                                               A::desktop(5), A::desktop(6), A::missionControl(), A::appWindows(),
                                               A::previousDesktop(), A::nextDesktop(), A::showDesktop()}));
    EXPECT_NE(A::desktop(2), A::desktop(3));
    const auto all = A::allActions();
    // Needs a hash that agrees with ==. Two equal entries would collapse and leave fewer than the
    // list's 11.
    const std::unordered_set<A> distinct(all.begin(), all.end());
    EXPECT_EQ(distinct.size(), all.size());
}

// Letters run from 4 (a) to 29 (z), digits from 30 with 0 last at 39, and F1 to F12 from 58 to 69.
// Control, shift, option and command come in that order at 224 to 227 and again at 228 to 231, so
// two usages share each modifier.
TEST(HIDKeyMap, Usages) {
    using K = SpecialKey;
    const auto ch = [](const char* s) { return std::optional(HIDKey::character(s)); };
    const auto sp = [](SpecialKey k) { return std::optional(HIDKey::special(k)); };
    const auto mod = [](KeyModifier m) { return std::optional(HIDKey::modifier(m)); };
    struct Case {
        // Signed and 64 bits wide, so -1 and 4 + 256 reach the lookup unchanged. Cut down to 8
        // bits, 260 would become 4 and be taken for the letter a.
        std::int64_t usage;
        std::optional<HIDKey> key;
    } cases[] = {
        {4, ch("a")},   {29, ch("z")},   {30, ch("1")},   {38, ch("9")},   {39, ch("0")},
        {40, sp({K::Return{}})}, {41, sp({K::Escape{}})}, {42, sp({K::Backspace{}})}, {43, sp({K::Tab{}})},
        {44, sp({K::Space{}})},  {45, ch("-")}, {46, ch("=")}, {47, ch("[")}, {48, ch("]")}, {49, ch("\\")},
        {50, std::nullopt},      {51, ch(";")}, {52, ch("'")}, {53, ch("`")}, {54, ch(",")}, {55, ch(".")},
        {56, ch("/")},           {57, std::nullopt}, {58, sp(K::f(1))}, {69, sp(K::f(12))},
        {70, std::nullopt},      {73, std::nullopt}, {74, sp({K::Home{}})}, {75, sp({K::PageUp{}})},
        {76, sp({K::Delete{}})}, {77, sp({K::End{}})}, {78, sp({K::PageDown{}})}, {79, sp({K::Right{}})},
        {80, sp({K::Left{}})},   {81, sp({K::Down{}})}, {82, sp({K::Up{}})}, {83, std::nullopt},
        {100, std::nullopt},     {223, std::nullopt},
        {224, mod(KeyModifier::control)}, {225, mod(KeyModifier::shift)}, {226, mod(KeyModifier::option)},
        {227, mod(KeyModifier::command)}, {228, mod(KeyModifier::control)}, {229, mod(KeyModifier::shift)},
        {230, mod(KeyModifier::option)},  {231, mod(KeyModifier::command)}, {232, std::nullopt},
        {0, std::nullopt},       {3, std::nullopt}, {-1, std::nullopt}, {4 + 256, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HIDKeyMap::key(c.usage), c.key) << "usage " << c.usage;
    // Function keys must compare by number as well, or the F1 and F12 rows above would accept any
    // function key.
    EXPECT_NE(HIDKey::special(K::f(1)), HIDKey::special(K::f(2)));
}
