/*
 * Drives an on-screen keyboard state through key presses and compares the key events it returns,
 * the labels it shows and the state it is left in. A press either changes the state and returns no
 * events (shift, a modifier, the layer toggle) or types a key, which uses up one-shot shift and
 * the latched modifiers. Because of that, labels are read before the press, and most cases start
 * from a fresh state. Times are plain numbers passed in, so double taps need no real clock.
 */
#include "core/client/SoftKeyboardState.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

using namespace veltrik;
using Events = std::vector<KeyEvent>;
using S = SoftKeyboardState;
using Style = ShiftedKeyStyle;

namespace {

constexpr std::uint32_t shiftL = 0xFFE1, superL = 0xFFEB;
constexpr auto defaultStyle = Style::shiftedKeysymWithShift;

KeyEvent down(std::uint32_t s) { return {s, true}; }
KeyEvent up(std::uint32_t s) { return {s, false}; }
Events tap(std::uint32_t s) { return {down(s), up(s)}; }
Events around(std::uint32_t outer, std::uint32_t key) { return {down(outer), down(key), up(key), up(outer)}; }
SoftKey key(const char* text) { return SoftKey::character(text); }

// Sets the shift state directly instead of tapping, so no tap time is recorded along the way.
S withShift(S::ShiftState shift) {
    S s;
    s.shift = shift;
    return s;
}

// Puts a space after each label, the last one included, which is why the expected row strings end
// in a space.
std::string labels(const std::vector<SoftKey>& row, const S& s) {
    std::string out;
    for (const auto& k : row) out += s.label(k) + " ";
    return out;
}

} // namespace

// One-shot shift is used up by a key, a locked one stays. Lock acts like caps lock: it turns q
// into Q but leaves 1 as 1. Characters that are already shifted, such as @, get shift held around
// them even when shift is off.
TEST(SoftKeyboard, ShiftedCharacterKeys) {
    struct Case {
        S::ShiftState shift;
        const char* key;
        Style style;
        const char* label;
        Events events;
        S::ShiftState after;
    } cases[] = {
        {S::ShiftState::off, "q", defaultStyle, "q", tap(0x71), S::ShiftState::off},
        {S::ShiftState::once, "q", defaultStyle, "Q", around(shiftL, 0x51), S::ShiftState::off},
        {S::ShiftState::locked, "q", defaultStyle, "Q", around(shiftL, 0x51), S::ShiftState::locked},
        {S::ShiftState::once, "q", Style::shiftPlusBaseKey, "Q", around(shiftL, 0x71), S::ShiftState::off},
        {S::ShiftState::once, "q", Style::shiftedKeysymAlone, "Q", tap(0x51), S::ShiftState::off},
        {S::ShiftState::once, "1", defaultStyle, "!", around(shiftL, 0x21), S::ShiftState::off},
        {S::ShiftState::locked, "1", defaultStyle, "1", tap(0x31), S::ShiftState::locked},
        {S::ShiftState::once, "'", defaultStyle, "\"", around(shiftL, 0x22), S::ShiftState::off},
        {S::ShiftState::once, "?", defaultStyle, "?", around(shiftL, 0x3F), S::ShiftState::off},
        {S::ShiftState::off, "@", defaultStyle, "@", around(shiftL, 0x40), S::ShiftState::off},
    };
    for (const auto& c : cases) {
        S s = withShift(c.shift);
        // The label must be read first, since the press below can turn one-shot shift off and
        // change it.
        EXPECT_EQ(s.label(key(c.key)), c.label) << c.key;
        // The style decides how Q goes out: shift around 0x51 by default, shift around the base
        // 0x71, or 0x51 with no shift at all.
        EXPECT_EQ(s.press(key(c.key), false, c.style, 1), c.events) << c.key << " " << rawValue(c.style);
        EXPECT_EQ(s.shift, c.after) << c.key;
    }
    // A key whose shifted form is no single character types nothing and keeps the state.
    S s = withShift(S::ShiftState::once);
    // A latch is set too, to show that a key that types nothing uses up neither the latch nor the
    // one-shot shift.
    s.latched = {KeyModifier::command};
    EXPECT_EQ(s.press(key("ab"), false, defaultStyle, 1), Events{});
    EXPECT_EQ(s.shift, S::ShiftState::once);
    EXPECT_EQ(s.latched, KeyModifierSet{KeyModifier::command});
    // Caps lock upper-cases a word of letters only.
    EXPECT_EQ(withShift(S::ShiftState::locked).output("ab"), "AB");
    // One character that is no letter is enough to leave the whole text unchanged under lock.
    EXPECT_EQ(withShift(S::ShiftState::locked).output("a1"), "a1");
    // Shifting goes character by character, not byte by byte: the two bytes C3 A9 are one UTF-8
    // letter and become C3 89. Digits and symbols are mapped as well, 1 to ! and / to ?.
    EXPECT_EQ(S::shifted("a1/\xC3\xA9"), "A!?\xC3\x89");
}

// The first tap gives one-shot shift and stores its time. A second tap up to 0.35 s later locks,
// while one 0.4 s later turns shift off instead.
TEST(SoftKeyboard, ShiftTapsLockWithinTheInterval) {
    struct Case {
        double second;
        S::ShiftState after;
    } cases[] = {{0.3, S::ShiftState::locked}, {0.35, S::ShiftState::locked}, {0.4, S::ShiftState::off}};
    for (const auto& c : cases) {
        S s;
        s.press(SoftKey::shift(), false, defaultStyle, 10.0);
        EXPECT_EQ(s.shift, S::ShiftState::once);
        EXPECT_EQ(s.lastShiftTap, 10.0);
        EXPECT_TRUE(s.isActive(SoftKey::shift()));
        EXPECT_EQ(s.press(SoftKey::shift(), false, defaultStyle, 10.0 + c.second), Events{});
        EXPECT_EQ(s.shift, c.after) << c.second;
        // The stored time is cleared whether the second tap locked or not, so a third tap cannot
        // pair with the first.
        EXPECT_EQ(s.lastShiftTap, std::nullopt);
    }
    S s = withShift(S::ShiftState::locked);
    EXPECT_EQ(s.label(SoftKey::shift()), "\u21EA");
    s.press(SoftKey::shift(), false, defaultStyle, 0);
    EXPECT_EQ(s.shift, S::ShiftState::off);
    EXPECT_EQ(s.label(SoftKey::shift()), "\u21E7");
    EXPECT_FALSE(s.isActive(SoftKey::shift()));
    // A tap at a time that is no number cannot lock.
    s.press(SoftKey::shift(), false, defaultStyle, 0);
    // The tap before it left one-shot shift on, so this one is treated like a late second tap and
    // switches shift off.
    s.press(SoftKey::shift(), false, defaultStyle, std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(s.shift, S::ShiftState::off);
}

TEST(SoftKeyboard, LatchedModifiers) {
    S s;
    const auto command = SoftKey::modifier(KeyModifier::command);
    EXPECT_EQ(s.press(command, false, defaultStyle, 0), Events{});
    EXPECT_TRUE(s.isActive(command));
    // The latch holds superL around this one key and is then gone, so the next key would go out
    // plain.
    EXPECT_EQ(s.press(key("c"), false, defaultStyle, 0), around(superL, 0x63));
    EXPECT_TRUE(s.latched.empty());
    EXPECT_FALSE(s.isActive(command));
    s.press(command, false, defaultStyle, 0);
    s.press(command, false, defaultStyle, 0);
    EXPECT_TRUE(s.latched.empty()) << "tapped twice unlatches";
    // With nothing latched, passing true adds no modifier of its own.
    EXPECT_EQ(s.press(key("c"), true, defaultStyle, 0), tap(0x63));

    // Latches and one-shot shift go with any consuming key, special keys included.
    S t = withShift(S::ShiftState::once);
    t.latched = {KeyModifier::control, KeyModifier::option};
    // Modifiers go down as option, control, shift and come up in reverse, with the key innermost.
    // With true, option is sent as 0xFFE7.
    EXPECT_EQ(t.pressSpecial(SpecialKey::f(5), true),
              (Events{down(0xFFE7), down(0xFFE3), down(shiftL), down(0xFFC2), up(0xFFC2), up(shiftL), up(0xFFE3),
                      up(0xFFE7)}));
    // Compares the whole state, so anything left behind by the key would fail here, not just shift
    // or a latch.
    EXPECT_EQ(t, S{});
}

TEST(SoftKeyboard, SpecialKeysAndSpace) {
    struct Case {
        SoftKey key;
        std::uint32_t keysym;
    } cases[] = {
        {SoftKey::arrow(ArrowKey::left), 0xFF51},  {SoftKey::arrow(ArrowKey::right), 0xFF53},
        {SoftKey::arrow(ArrowKey::up), 0xFF52},    {SoftKey::arrow(ArrowKey::down), 0xFF54},
        {SoftKey::enter(), 0xFF0D},                {SoftKey::backspace(), 0xFF08},
        {SoftKey::tab(), 0xFF09},                  {SoftKey::escape(), 0xFF1B},
    };
    for (const auto& c : cases) {
        S once = withShift(S::ShiftState::once);
        EXPECT_EQ(once.press(c.key, false, defaultStyle, 0), around(shiftL, c.keysym));
        EXPECT_EQ(once.shift, S::ShiftState::off);
        S locked = withShift(S::ShiftState::locked);
        // Unlike the digits, these keys take shift from the lock too, and the lock survives them.
        EXPECT_EQ(locked.press(c.key, false, defaultStyle, 0), around(shiftL, c.keysym));
        EXPECT_EQ(locked.shift, S::ShiftState::locked);
        S off;
        EXPECT_EQ(off.press(c.key, false, defaultStyle, 0), tap(c.keysym));
    }
    for (auto style : allShiftedKeyStyles) {
        S s = withShift(S::ShiftState::once);
        // Space goes out without shift in any style, yet it still uses up one-shot shift. A
        // latched modifier, tested below, does wrap it.
        EXPECT_EQ(s.press(SoftKey::space(), false, style, 0), tap(0x20)) << rawValue(style);
        EXPECT_EQ(s.shift, S::ShiftState::off);
    }
    S s;
    s.latched = {KeyModifier::command};
    EXPECT_EQ(s.press(SoftKey::space(), false, defaultStyle, 0), around(superL, 0x20));
    // 0 is no function key, so nothing is sent.
    EXPECT_EQ(s.pressSpecial(SpecialKey::f(0), false), Events{});
}

// The hint is the character the key would give in the other shift state. With one-shot shift the
// label of 1 is already !, so the hint turns back to 1; under lock the label stays 1 and the hint
// stays !. Letters, and characters that are shifted already, have none.
TEST(SoftKeyboard, Hints) {
    struct Case {
        S::ShiftState shift;
        const char* key;
        std::optional<std::string> hint;
    } cases[] = {
        {S::ShiftState::off, "1", "!"},     {S::ShiftState::locked, "1", "!"}, {S::ShiftState::once, "1", "1"},
        {S::ShiftState::off, "q", std::nullopt}, {S::ShiftState::once, "q", std::nullopt},
        {S::ShiftState::off, "/", "?"},     {S::ShiftState::off, "?", std::nullopt},
        {S::ShiftState::off, "`", "~"},     {S::ShiftState::off, "'", "\""},
    };
    for (const auto& c : cases) EXPECT_EQ(withShift(c.shift).hint(key(c.key)), c.hint) << c.key;
    EXPECT_EQ(S().hint(SoftKey::shift()), std::nullopt);
    EXPECT_EQ(S().hint(SoftKey::space()), std::nullopt);
}

TEST(SoftKeyboard, LayersAndLabels) {
    S s;
    // The toggle is labelled with the layer it leads to, so it reads 123 on the letters and ABC on
    // the symbols.
    EXPECT_EQ(s.label(SoftKey::layerToggle()), "123");
    EXPECT_EQ(labels(s.rows()[0], s), "esc tab ctrl opt cmd \u2190 \u2191 \u2193 \u2192 ");
    EXPECT_EQ(labels(s.rows()[1], s), "q w e r t y u i o p \u232B ");
    EXPECT_EQ(labels(s.rows()[2], s), "a s d f g h j k l ' return ");
    EXPECT_EQ(labels(s.rows()[3], s), "\u21E7 z x c v b n m , . / ");
    EXPECT_EQ(labels(s.rows()[4], s), "123 - space ? ! ");
    EXPECT_EQ(s.press(SoftKey::layerToggle(), false, defaultStyle, 0), Events{});
    EXPECT_EQ(s.layer, S::Layer::symbols);
    EXPECT_EQ(s.label(SoftKey::layerToggle()), "ABC");
    EXPECT_EQ(s.rows(), S::symbolRows());
    // Both layers begin with the same row, so the modifiers and arrows stay in place when the
    // layer changes.
    EXPECT_EQ(S::symbolRows()[0], S::letterRows()[0]);
    EXPECT_EQ(labels(s.rows()[1], s), "1 2 3 4 5 6 7 8 9 0 \u232B ");
    EXPECT_EQ(labels(s.rows()[2], s), "- / : ; ( ) $ & @ \" return ");
    EXPECT_EQ(labels(s.rows()[3], s), "\u21E7 [ ] { } # % ^ * + = ");
    EXPECT_EQ(labels(s.rows()[4], s), "ABC _ \\ | space ~ < > ` ");
    EXPECT_EQ(s.label(SoftKey::modifier(KeyModifier::shift)), "shift");
    s.press(SoftKey::layerToggle(), false, defaultStyle, 0);
    EXPECT_EQ(s.rows(), S::letterRows());

    EXPECT_EQ(S::shiftedSymbols().size(), 21u);
    std::unordered_set<SoftKey> keys;
    for (const auto& row : S::letterRows())
        for (const auto& k : row) keys.insert(k);
    // The sum is the length of the five letter rows, 47 keys. A key placed twice, or two keys that
    // compare equal, would make the set smaller.
    EXPECT_EQ(keys.size(), 9u + 11 + 11 + 11 + 5);
}
