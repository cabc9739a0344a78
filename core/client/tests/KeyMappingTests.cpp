/*
 * Checks how typed characters and modifier sets become ordered key-down and key-up events, and
 * when a click should bring up the on-screen keyboard. KeyMapping covers the US layout and wraps
 * keys in modifiers; TextTyping normalizes a text, sends its layout characters through that
 * mapping and falls back to Unicode keysyms for the rest. Event order matters in these
 * expectations, because the receiving side sees only a stream of presses and releases.
 * KeyboardIntent is separate: a small state machine driven by times the caller passes in, so its
 * tests need no real clock.
 */
#include "core/base/Text.hpp"
#include "core/client/KeyMapping.hpp"
#include "core/client/KeyboardIntent.hpp"
#include "core/client/TextTyping.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

using namespace veltrik;
using M = KeyModifier;
using Style = ShiftedKeyStyle;
using Events = std::vector<KeyEvent>;

namespace {

// These are X11 keysyms for the left-hand modifier keys, the values expected on the wire for each
// modifier.
constexpr std::uint32_t shift = 0xFFE1, control = 0xFFE3, superL = 0xFFEB, hyperL = 0xFFED, altL = 0xFFE9;

KeyEvent down(std::uint32_t s) { return {s, true}; }
KeyEvent up(std::uint32_t s) { return {s, false}; }
Events tap(std::uint32_t s) { return {down(s), up(s)}; }
// The inner key is pressed and released while the outer one is held, so the releases run in
// reverse order of the presses.
Events around(std::uint32_t outer, std::uint32_t key) { return {down(outer), down(key), up(key), up(outer)}; }

} // namespace

// The table holds the physical key behind a character, not the character's own code: "A" and "a"
// both map to 0x61, and "!" maps to 0x31, the key for 1.
TEST(KeyMapping, UsLayoutTable) {
    using K = KeyMapping::CharacterKey;
    struct Case {
        std::string c;
        // After the keysym come two flags: the first is true when the character needs shift, the
        // second when it is a letter. An empty optional means the layout has no single key for the
        // text, as with control characters, accented letters, two characters or an empty string.
        std::optional<K> key;
    };
    const Case cases[] = {
        {"a", K{0x61, false, true}},   {"z", K{0x7A, false, true}},   {"A", K{0x61, true, true}},
        {"Z", K{0x7A, true, true}},    {"0", K{0x30, false, false}},  {"9", K{0x39, false, false}},
        {" ", K{0x20, false, false}},  {"\\", K{0x5C, false, false}}, {"`", K{0x60, false, false}},
        {"/", K{0x2F, false, false}},  {"!", K{0x31, true, false}},   {"@", K{0x32, true, false}},
        {")", K{0x30, true, false}},   {"(", K{0x39, true, false}},   {"_", K{0x2D, true, false}},
        {"+", K{0x3D, true, false}},   {"|", K{0x5C, true, false}},   {"\"", K{0x27, true, false}},
        {"?", K{0x2F, true, false}},   {"~", K{0x60, true, false}},   {":", K{0x3B, true, false}},
        {"\n", std::nullopt},          {"\t", std::nullopt},          {"\xC3\xA9", std::nullopt},
        {"e\xCC\x81", std::nullopt},   {"ab", std::nullopt},          {"", std::nullopt},
        {"\x7F", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KeyMapping::keysym(c.c), c.key) << c.c;
        // This shorter form drops the flags, so for "A" it yields 0x61 and the need for shift is
        // lost.
        EXPECT_EQ(KeyMapping::keysymForCharacter(c.c), c.key ? std::optional(c.key->keysym) : std::nullopt) << c.c;
    }
}

TEST(KeyMapping, ModifierOrderAndWrap) {
    // The order is fixed as command, option, control, shift, whatever order the set was written
    // in. Presses follow it and releases reverse it, which keeps the keys nested.
    EXPECT_EQ(KeyMapping::orderedModifiers({M::shift, M::control, M::option, M::command}),
              (std::vector<M>{M::command, M::option, M::control, M::shift}));
    EXPECT_EQ(KeyMapping::wrap(0x61, {M::shift, M::command}, false),
              (Events{down(superL), down(shift), down(0x61), up(0x61), up(shift), up(superL)}));
    // The boolean selects another keysym for a modifier: with true, option goes out as 0xFFE7,
    // with false as altL. Presses and releases need the same value, or the key released is not the
    // one pressed.
    EXPECT_EQ(KeyMapping::modifierDowns({M::option, M::control}, true), (Events{down(0xFFE7), down(control)}));
    EXPECT_EQ(KeyMapping::modifierUps({M::option, M::control}, false), (Events{up(control), up(altL)}));
    EXPECT_EQ(KeyMapping::wrap(0xFF0D, {}, false), tap(0xFF0D));
    // Function keys are numbered consecutively from F1 at 0xFFBE, so F24 is 0xFFBE + 23 = 0xFFD5.
    EXPECT_EQ(KeyMapping::specialEvents(SpecialKey::f(24), {M::control}, false), around(control, 0xFFD5));
    // A function key outside the range yields no events at all, so control isn't pressed around
    // nothing.
    EXPECT_EQ(KeyMapping::specialEvents(SpecialKey::f(0), {M::control}, false), Events{});
}

TEST(KeyMapping, CharacterEvents) {
    // The three styles differ only for characters that need shift. For "!", shiftedKeysymWithShift
    // sends shift around 0x21, shiftPlusBaseKey sends shift around 0x31, and shiftedKeysymAlone
    // sends 0x21 with no shift.
    struct Case {
        std::string c;
        // Shift in this set counts as already held for layout characters, so "1" with shift and
        // control presses only control. A lower-case "a" needs the shift lifted around the key and
        // put back afterwards, or it would arrive as a capital. Return is treated otherwise: "\n"
        // with shift presses shift itself.
        KeyModifierSet modifiers;
        // With true, command goes out as hyperL instead of superL.
        bool meta;
        Style style;
        // An empty list means the character has no key here, as for the accented letter; "\r\n"
        // counts as one Return and gives one tap.
        Events events;
    } cases[] = {
        {"a", {}, false, Style::shiftedKeysymWithShift, tap(0x61)},
        {"A", {}, false, Style::shiftedKeysymWithShift, around(shift, 0x41)},
        {"A", {}, false, Style::shiftedKeysymAlone, tap(0x41)},
        {"A", {}, false, Style::shiftPlusBaseKey, around(shift, 0x61)},
        {"!", {}, false, Style::shiftedKeysymWithShift, around(shift, 0x21)},
        {"!", {}, false, Style::shiftPlusBaseKey, around(shift, 0x31)},
        {"!", {}, false, Style::shiftedKeysymAlone, tap(0x21)},
        {"c", {M::command}, false, Style::shiftedKeysymWithShift, around(superL, 0x63)},
        {"c", {M::command}, true, Style::shiftedKeysymWithShift, around(hyperL, 0x63)},
        {"a", {M::shift, M::control}, false, Style::shiftedKeysymWithShift,
         {down(control), up(shift), down(0x61), up(0x61), down(shift), up(control)}},
        {"1", {M::shift, M::control}, false, Style::shiftedKeysymWithShift, around(control, 0x31)},
        {"\n", {M::shift}, false, Style::shiftedKeysymWithShift, around(shift, 0xFF0D)},
        {"\r", {}, false, Style::shiftedKeysymAlone, tap(0xFF0D)},
        {"\r\n", {}, false, Style::shiftedKeysymAlone, tap(0xFF0D)},
        {"\t", {M::option}, false, Style::shiftedKeysymWithShift, around(altL, 0xFF09)},
        // A character that needs shift while shift is held: the shift is already down.
        {"A", {M::shift}, false, Style::shiftedKeysymWithShift, tap(0x41)},
        {"!", {M::shift, M::command}, false, Style::shiftedKeysymAlone, around(superL, 0x21)},
        // ... except with the base-key style, where the held shift would be lost.
        {"!", {M::shift}, false, Style::shiftPlusBaseKey, around(shift, 0x31)},
        {"\xC3\xA9", {}, false, Style::shiftedKeysymWithShift, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyMapping::events(c.c, c.modifiers, c.meta, c.style), c.events)
            << veltrik::quoted(c.c) << " style " << rawValue(c.style);
}

TEST(TextTyping, UnicodeFallbackAndSkips) {
    const auto typed = [](std::string text, KeyModifierSet m = {}) {
        return TextTyping::keyEvents(text, m, false, Style::shiftedKeysymWithShift);
    };
    // Latin-1 characters use their code point as keysym, so U+00E9 becomes 0xE9.
    EXPECT_EQ(typed("\xC3\xA9"), (std::vector<Events>{tap(0xE9)}));
    // Code points from 0x100 up are added to 0x01000000, so U+20AC becomes 0x010020AC.
    EXPECT_EQ(typed("\xE2\x82\xAC"), (std::vector<Events>{tap(0x010020AC)}));
    // The letter and its combining accent form one character of two code points, which no single
    // keysym expresses, so nothing is typed, not even the plain "e".
    EXPECT_EQ(typed("e\xCC\x81"), std::vector<Events>{});
    EXPECT_EQ(typed("\x07"), std::vector<Events>{});
    // Modifiers apply to layout keys only; one stroke per character; what cannot be typed is left out.
    EXPECT_EQ(typed("a\x07\xC3\xA9!", {M::command}),
              (std::vector<Events>{around(superL, 0x61), tap(0xE9), {down(superL), down(shift), down(0x21), up(0x21),
                                                                      up(shift), up(superL)}}));
    EXPECT_EQ(typed("\xF0\x9F\x98\x80"), (std::vector<Events>{tap(0x0101F600)}));
    // A curly quote and an em dash are typed as their plain forms.
    EXPECT_EQ(typed("\xE2\x80\x9C-\xE2\x80\x94"),
              (std::vector<Events>{around(shift, 0x22), tap(0x2D), tap(0x2D)}));
    // Malformed bytes are skipped, never typed as something else.
    EXPECT_EQ(typed("a\xFF" "b"), (std::vector<Events>{tap(0x61), tap(0x62)}));
    // The flat form joins the strokes into one list and loses the boundaries between characters.
    EXPECT_EQ(TextTyping::flatKeyEvents("ab", {}, false, Style::shiftedKeysymWithShift),
              (Events{down(0x61), up(0x61), down(0x62), up(0x62)}));

    // The rows sit on the edges of the ranges: 0x1F and 0x7F are refused, 0x20, 0x7E, 0x80 and
    // 0xFF map to themselves, and 0x100 is the first to get the 0x01000000 offset.
    struct Case {
        std::string c;
        std::optional<std::uint32_t> keysym;
    } cases[] = {{" ", 0x20},         {"\x1F", std::nullopt}, {"\x7F", std::nullopt}, {"~", 0x7E},
                 {"\xC3\xBF", 0xFF},  {"\xC4\x80", 0x01000100}, {"\xC2\x80", 0x80}, {"ab", std::nullopt},
                 {"", std::nullopt}, {"\xFF", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(TextTyping::unicodeKeysym(c.c), c.keysym) << veltrik::quoted(c.c);
}

// Replaces typographic characters with ones a plain keyboard has. "\r\n" must become one "\n" and
// not two, while a lone "\r" and the Unicode line and paragraph separators each become one. Text
// can grow, since an ellipsis turns into three dots. Malformed bytes pass through unchanged here
// and are dropped only when events are made.
TEST(TextTyping, Normalize) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"\xE2\x80\x9Chi\xE2\x80\x9D\xE2\x80\xA6", "\"hi\"..."},
        {"a\r\nb", "a\nb"},
        {"a\rb\xE2\x80\xA8" "c\xE2\x80\xA9", "a\nb\nc\n"},
        {"\xE2\x80\x98\xE2\x80\x99\xE2\x80\x9A\xE2\x80\xB2", "''''"},
        {"\xE2\x80\x9E\xE2\x80\xB3", "\"\""},
        {"\xE2\x80\x93\xE2\x80\x94\xE2\x88\x92", "---"},
        {"\xC2\xA0\xE2\x80\x87\xE2\x80\xAF", "   "},
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},
        // A quote carrying a combining mark is another character and stays.
        {"\xE2\x80\x99\xCC\x81", "\xE2\x80\x99\xCC\x81"},
        {"bad \xFF\xFE bytes", "bad \xFF\xFE bytes"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(TextTyping::normalize(c.in), c.out) << veltrik::quoted(c.in);
}

TEST(KeyboardIntent, AutoShowAfterClick) {
    KeyboardIntent k(true, 1.0);
    k.noteClick(10.0);
    // The click at 10.0 is 0.5 old, inside the window of 1.0, so focus on a text field raises a
    // request. The click is consumed, and the next focus change finds none.
    EXPECT_TRUE(k.focusChanged(true, 10.5));
    EXPECT_TRUE(k.isRequested);
    EXPECT_EQ(k.requestID, 1);
    EXPECT_FALSE(k.focusChanged(true, 10.6)) << "the click was used";
    EXPECT_EQ(k.requestID, 1);

    KeyboardIntent n(true, 1.0);
    n.noteClick(10.0);
    EXPECT_FALSE(n.focusChanged(false, 10.5));
    EXPECT_TRUE(n.hasPendingClick()) << "a non-text focus keeps the click";
    EXPECT_TRUE(n.focusChanged(true, 10.9));

    // A text focus at a finite time uses up the click even when it raises no request. Only a time
    // that isn't a number leaves it pending, because its age can't be judged. The window includes
    // its end: 11.0 - 10.0 = 1.0 still counts.
    struct Case {
        const char* name;
        bool autoShow, requested;
        double click, now;
        bool result, pendingAfter;
    } cases[] = {
        {"outside the window", true, false, 10.0, 11.01, false, false},
        {"at the window's end", true, false, 10.0, 11.0, true, false},
        {"click after now", true, false, 10.0, 9.9, false, false},
        {"auto show off", false, false, 10.0, 10.2, false, false},
        {"already requested", true, true, 10.0, 10.2, false, false},
        {"time not a number", true, false, 10.0, std::numeric_limits<double>::quiet_NaN(), false, true},
    };
    for (const auto& c : cases) {
        KeyboardIntent s(c.autoShow, 1.0);
        if (c.requested) s.request();
        s.noteClick(c.click);
        // Read after the optional request(), which raises the counter itself, so that the
        // comparison below sees only the effect of focusChanged.
        const auto before = s.requestID;
        EXPECT_EQ(s.focusChanged(true, c.now), c.result) << c.name;
        EXPECT_EQ(s.hasPendingClick(), c.pendingAfter) << c.name;
        EXPECT_EQ(s.requestID, before + (c.result ? 1 : 0)) << c.name;
    }
    KeyboardIntent none(true, 1.0);
    EXPECT_FALSE(none.focusChanged(true, 1.0)) << "no click";
}

TEST(KeyboardIntent, RequestsAndVisibility) {
    KeyboardIntent k(true, 1.0);
    EXPECT_EQ(k, (KeyboardIntent(true, 1.0)));
    EXPECT_FALSE(k.isRequested || k.isOnScreen || k.hasPendingClick());
    k.noteClick(1);
    // Switching on by hand also clears the pending click, so a later focus change cannot raise a
    // second request for it.
    k.toggle();
    EXPECT_TRUE(k.isRequested);
    EXPECT_EQ(k.requestID, 1);
    EXPECT_FALSE(k.hasPendingClick());
    k.toggle();
    EXPECT_FALSE(k.isRequested);
    EXPECT_EQ(k.requestID, 1) << "turning off is no new request";
    k.request();
    k.request();
    // Each request() counts, even while one is active, so the counter goes from 1 to 3.
    EXPECT_EQ(k.requestID, 3);
    k.keyboardShown();
    EXPECT_TRUE(k.isOnScreen);
    k.noteClick(2);
    // With true, only the on-screen state is cleared, and both the request and the click survive.
    // With false, the request and the click are dropped too.
    k.keyboardHidden(true);
    EXPECT_TRUE(k.isRequested && k.hasPendingClick() && !k.isOnScreen);
    k.keyboardHidden(false);
    EXPECT_FALSE(k.isRequested || k.hasPendingClick());
    k.request();
    k.noteClick(3);
    k.dismiss();
    EXPECT_FALSE(k.isRequested || k.hasPendingClick());
    // A click at a time that isn't finite is not stored.
    k.noteClick(std::numeric_limits<double>::infinity());
    EXPECT_FALSE(k.hasPendingClick());
}
