// Second-reader checks of the key code tables, the keysym translator, the pointer mapping and the
// window tile actions, against values worked out by hand.

#include "core/model/HelperInputMapping.hpp"
#include "core/model/HelperKeyTranslator.hpp"
#include "core/model/MacKeyCode.hpp"
#include "core/model/WindowTileAction.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace veltrik;

namespace {

using E = HelperInputEvent;
using M = HelperModifiers;

// Leaving out mods gives an event with no modifiers, as expected when the last held modifier is
// released.
E key(std::uint16_t code, bool down, HelperModifiers mods = {}) { return E{E::Key{code, down, mods}}; }
E text(std::string t) { return E{E::Text{std::move(t)}}; }

// Used for the failure message only, to show the events in a readable form. Key 18 pressed with
// shift and command prints as "key(18,down,9)", where 9 is shift (1) plus command (8).
std::string describe(const std::vector<E>& events) {
    std::string out;
    for (const auto& e : events) {
        if (auto k = std::get_if<E::Key>(&e.value))
            out += "key(" + std::to_string(k->code) + (k->isDown ? ",down," : ",up,") +
                   std::to_string(k->modifiers.rawValue) + ") ";
        else if (auto t = std::get_if<E::Text>(&e.value))
            out += "text(" + t->text + ") ";
        else
            out += "other ";
    }
    return out;
}

// These are X11 keysyms. Left and right keys have their own numbers, such as 0xFFE1 and 0xFFE2 for
// shift, although the translator treats them as one modifier.
constexpr std::uint32_t shiftL = 0xFFE1, shiftR = 0xFFE2, controlL = 0xFFE3, capsLock = 0xFFE5, metaL = 0xFFE7,
                        altR = 0xFFEA, superL = 0xFFEB, hyperL = 0xFFED;

const M shift = M::shift, control = M::control, option = M::option, command = M::command;

} // namespace

TEST(MacKeyCodeConformance, NamedConstants) {
    // The numbers are macOS virtual key codes, written out instead of taken from the header so
    // that a changed constant fails here.
    EXPECT_EQ(MacKeyCode::returnKey, 36);
    EXPECT_EQ(MacKeyCode::tab, 48);
    EXPECT_EQ(MacKeyCode::space, 49);
    // This is the key that erases backwards, reached from the BackSpace keysym 0xFF08. The Delete
    // keysym 0xFFFF goes to forwardDelete, 117.
    EXPECT_EQ(MacKeyCode::deleteKey, 51);
    EXPECT_EQ(MacKeyCode::escape, 53);
    EXPECT_EQ(MacKeyCode::command, 55);
    EXPECT_EQ(MacKeyCode::shift, 56);
    EXPECT_EQ(MacKeyCode::option, 58);
    EXPECT_EQ(MacKeyCode::control, 59);
    EXPECT_EQ(MacKeyCode::keypadEnter, 76);
    EXPECT_EQ(MacKeyCode::home, 115);
    EXPECT_EQ(MacKeyCode::pageUp, 116);
    EXPECT_EQ(MacKeyCode::forwardDelete, 117);
    EXPECT_EQ(MacKeyCode::end, 119);
    EXPECT_EQ(MacKeyCode::pageDown, 121);
    EXPECT_EQ(MacKeyCode::leftArrow, 123);
    EXPECT_EQ(MacKeyCode::rightArrow, 124);
    EXPECT_EQ(MacKeyCode::downArrow, 125);
    EXPECT_EQ(MacKeyCode::upArrow, 126);
}

TEST(MacKeyCodeConformance, SpecialKeyCodes) {
    // Codes have to be looked up, not computed: F1 to F3 are consecutive keysyms, 0xFFBE to
    // 0xFFC0, but their codes are 122, 120 and 99. The keysyms 0xFFBD and 0xFFD2 lie just outside
    // the run from F1 to F20 and check both ends. Return (0xFF0D) and keypad Enter (0xFF8D) stay
    // apart as 36 and 76.
    struct Case {
        std::uint32_t keysym;
        std::optional<std::uint16_t> code;
    } cases[] = {
        {0xFF08, 51},  {0xFF09, 48},  {0xFF0D, 36},  {0xFF1B, 53},  {0xFF50, 115}, {0xFF51, 123},
        {0xFF52, 126}, {0xFF53, 124}, {0xFF54, 125}, {0xFF55, 116}, {0xFF56, 121}, {0xFF57, 119},
        {0xFF8D, 76},  {0xFFFF, 117}, {0xFFBE, 122}, {0xFFBF, 120}, {0xFFC0, 99},  {0xFFC1, 118},
        {0xFFC2, 96},  {0xFFC3, 97},  {0xFFC4, 98},  {0xFFC5, 100}, {0xFFC6, 101}, {0xFFC7, 109},
        {0xFFC8, 103}, {0xFFC9, 111}, {0xFFCA, 105}, {0xFFCB, 107}, {0xFFCC, 113}, {0xFFCD, 106},
        {0xFFCE, 64},  {0xFFCF, 79},  {0xFFD0, 80},  {0xFFD1, 90},
        // F21 and beyond, other keypad keys, Insert, modifiers and characters have no fixed key.
        {0xFFD2, std::nullopt}, {0xFFBD, std::nullopt}, {0xFFB1, std::nullopt}, {0xFF63, std::nullopt},
        {0xFFE1, std::nullopt}, {0x61, std::nullopt},   {0x20, std::nullopt},   {0xFF0A, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MacKeyCode::specialKeyCode(c.keysym), c.code) << std::hex << c.keysym;
}

TEST(MacKeyCodeConformance, CharacterOfKeysym) {
    // Two forms of keysym stand for characters. Values from 0x20 to 0x7E and from 0xA0 to 0xFF are
    // Latin-1 codes and mean themselves. Larger ones are 0x01000000 plus a Unicode code point, so
    // 0x010020AC minus that offset is 0x20AC, the euro sign. Surrogates, such as 0xD800, and
    // points past 0x10FFFF are refused because they have no valid UTF-8 form; 0x01110000 is the
    // first one too high.
    struct Case {
        std::uint32_t keysym;
        std::optional<std::string> character;
    } cases[] = {
        {0x61, "a"},
        {0x20, " "},
        {0x7E, "~"},
        {0xA0, "\u00A0"},
        {0xE9, "\u00E9"},
        {0xFF, "\u00FF"},
        {0x01000041, "A"},
        {0x0100000A, "\n"}, // control characters are not excluded
        {0x010020AC, "\u20AC"},
        {0x0101F600, "\U0001F600"},
        {0x0110FFFF, "\U0010FFFF"},
        {0x0100D800, std::nullopt},
        {0x0100DFFF, std::nullopt},
        {0x01110000, std::nullopt},
        {0xFF08, std::nullopt},
        {0x7F, std::nullopt},
        {0x1F, std::nullopt},
        {0x9F, std::nullopt},
        {0x100, std::nullopt},
        {0x00FFFFFF, std::nullopt},
        {0xFFFFFFFF, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MacKeyCode::character(c.keysym), c.character) << std::hex << c.keysym;
}

TEST(MacKeyCodeConformance, KeyCodeOfCharacter) {
    using K = MacKeyCode::CharacterKey;
    // The flag in the key says whether shift is needed, so "1" and "!" share code 18 and differ
    // only there. The text must be exactly one character that has a key in the table: the empty
    // string, "ab" and accented letters give no key.
    struct Case {
        const char* character;
        std::optional<K> key;
    } cases[] = {
        {"a", K{0, false}},   {"A", K{0, true}},    {"z", K{6, false}},   {"Z", K{6, true}},
        {"b", K{11, false}},  {"1", K{18, false}},  {"!", K{18, true}},   {"5", K{23, false}},
        {"%", K{23, true}},   {"0", K{29, false}},  {")", K{29, true}},   {"=", K{24, false}},
        {"+", K{24, true}},   {"-", K{27, false}},  {"_", K{27, true}},   {"]", K{30, false}},
        {"}", K{30, true}},   {"[", K{33, false}},  {"{", K{33, true}},   {"'", K{39, false}},
        {"\"", K{39, true}},  {";", K{41, false}},  {":", K{41, true}},   {"\\", K{42, false}},
        {"|", K{42, true}},   {",", K{43, false}},  {"<", K{43, true}},   {"/", K{44, false}},
        {"?", K{44, true}},   {".", K{47, false}},  {">", K{47, true}},   {" ", K{49, false}},
        {"`", K{50, false}},  {"~", K{50, true}},   {"m", K{46, false}},  {"l", K{37, false}},
        {"\u00E9", std::nullopt}, {"\n", std::nullopt}, {"", std::nullopt}, {"ab", std::nullopt},
        {"\u00C9", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MacKeyCode::keyCode(c.character), c.key) << c.character;
}

TEST(MacKeyCodeConformance, Shifted) {
    // Text without a shifted partner comes back unchanged instead of failing. That covers a space,
    // an accented letter, characters that are already shifted such as "A" and "!", and the
    // two-character "\r\n".
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"a", "A"}, {"z", "Z"}, {"1", "!"}, {"/", "?"}, {"`", "~"}, {"\\", "|"}, {"'", "\""},
        {"=", "+"}, {"A", "A"}, {"!", "!"}, {"\u00E9", "\u00E9"}, {"\r\n", "\r\n"}, {" ", " "},
    };
    for (const auto& c : cases) EXPECT_EQ(MacKeyCode::shifted(c.in), c.out) << c.in;
}

TEST(MacKeyCodeConformance, ModifierKeyCodeAndFunctionClass) {
    EXPECT_EQ(MacKeyCode::modifierKeyCode(shift), 56);
    EXPECT_EQ(MacKeyCode::modifierKeyCode(control), 59);
    EXPECT_EQ(MacKeyCode::modifierKeyCode(option), 58);
    EXPECT_EQ(MacKeyCode::modifierKeyCode(command), 55);
    EXPECT_EQ(MacKeyCode::modifierKeyCode(M{}), 55);
    // Only a set holding exactly one modifier gets its own code; an empty or combined set falls
    // back to command, 55. A caller with several modifiers must therefore ask for them one at a
    // time.
    EXPECT_EQ(MacKeyCode::modifierKeyCode(M{shift, control}), 55);

    using F = MacKeyCode::FunctionKeyClass;
    // Arrows, 123 to 126, are a class of their own, and 127 checks that the range stops there. The
    // function class is wider than the F keys: it also takes in Home (115), Page Up (116), forward
    // delete (117), End (119) and Page Down (121). Return, backward delete and keypad Enter belong
    // to neither class.
    struct Case {
        std::uint16_t code;
        F expected;
    } cases[] = {
        {123, F::arrow},    {124, F::arrow},    {125, F::arrow},    {126, F::arrow},
        {122, F::function}, {120, F::function}, {99, F::function},  {64, F::function},
        {90, F::function},  {114, F::function}, {115, F::function}, {116, F::function},
        {117, F::function}, {119, F::function}, {121, F::function}, {36, F::none},
        {51, F::none},      {118, F::function}, {127, F::none},     {0, F::none},
        {76, F::none},      {55, F::none},      {113, F::function}, {112, F::none},
    };
    for (const auto& c : cases) EXPECT_EQ(MacKeyCode::functionKeyClass(c.code), c.expected) << c.code;
}

TEST(KeyTranslatorConformance, Sequences) {
    // The strokes of a case build on each other, because the translator remembers held modifiers
    // and pressed keys.
    struct Stroke {
        std::uint32_t keysym;
        bool down;
    };
    // A character goes out as text on press, with nothing on release, unless control, option or
    // command is held. Then it becomes a key event with a code in both directions. Pressing and
    // releasing "a" alone gives just the text "a", while control with "c" gives key 8 down and up.
    // Shift alone does not turn text into a key; it only changes the character, as "1" to "!".
    struct Case {
        // With command or control held, a character that needs shift gets the shift bit even if no
        // shift key was pressed: command with 0x21, the "!", gives key 18 with shift and command.
        // A character that has no key is still sent as text, so nothing typed is lost.
        const char* name;
        // A release uses the modifiers stored at the press, not those held now. With command down,
        // "a" down, command up and "a" up, the last event still carries command, so the receiver
        // sees a matching pair. A release with no stored press gives nothing, and a repeated press
        // gives another down event but needs only one release.
        std::vector<Stroke> strokes;
        // This is the full output of all the strokes, so a stroke that should give nothing fails
        // the case if it adds an event. A modifier's own event carries the state after the change:
        // control going down carries control, and going up carries nothing. Both shift keys share
        // one bit, so pressing the second gives no event, and the first release of either one
        // clears it.
        std::vector<E> events;
    } cases[] = {
        {"plain letter", {{0x61, true}, {0x61, false}}, {text("a")}},
        {"shifted letter and digit",
         {{shiftL, true}, {0x61, true}, {0x61, false}, {0x31, true}},
         {key(56, true, shift), text("A"), text("!")}},
        {"capital keysym with shift", {{shiftL, true}, {0x41, true}}, {key(56, true, shift), text("A")}},
        {"capital keysym without shift", {{0x41, true}}, {text("A")}},
        {"control chord",
         {{controlL, true}, {0x63, true}, {0x63, false}, {controlL, false}},
         {key(59, true, control), key(8, true, control), key(8, false, control), key(59, false)}},
        {"command and a shifted symbol",
         {{superL, true}, {0x21, true}},
         {key(55, true, command), key(18, true, M{shift, command})}},
        {"command and a character without a key",
         {{superL, true}, {0xE9, true}, {0xE9, false}},
         {key(55, true, command), text("\u00E9")}},
        {"release keeps the modifiers of the press",
         {{superL, true}, {0x61, true}, {superL, false}, {0x61, false}},
         {key(55, true, command), key(0, true, command), key(55, false), key(0, false, command)}},
        {"left and right share a bit",
         {{shiftL, true}, {shiftL, true}, {shiftR, true}, {shiftR, false}, {shiftL, false}},
         {key(56, true, shift), key(56, false)}},
        {"caps lock is nothing", {{capsLock, true}, {capsLock, false}, {0x61, true}}, {text("a")}},
        {"function key", {{0xFFCA, true}, {0xFFCA, false}}, {key(105, true), key(105, false)}},
        {"function key with modifiers",
         {{controlL, true}, {0xFFCA, true}, {controlL, false}, {0xFFCA, false}},
         {key(59, true, control), key(105, true, control), key(59, false), key(105, false, control)}},
        {"release never pressed", {{0x61, false}, {0xFF0D, false}, {controlL, false}}, {}},
        {"meta and alt are option",
         {{metaL, true}, {0x63, true}, {altR, false}},
         {key(58, true, option), key(8, true, option), key(58, false)}},
        {"hyper is command", {{hyperL, true}, {0x76, true}}, {key(55, true, command), key(9, true, command)}},
        {"auto-repeat", {{0xFF51, true}, {0xFF51, true}, {0xFF51, false}, {0xFF51, false}},
         {key(123, true), key(123, true), key(123, false)}},
        {"control shift letter",
         {{shiftL, true}, {controlL, true}, {0x61, true}},
         {key(56, true, shift), key(59, true, M{shift, control}), key(0, true, M{shift, control})}},
        {"control capital adds shift", {{controlL, true}, {0x41, true}},
         {key(59, true, control), key(0, true, M{shift, control})}},
        {"shift leaves non-ASCII as it is", {{shiftL, true}, {0xE9, true}}, {key(56, true, shift), text("\u00E9")}},
        {"keypad digit and insert give nothing", {{0xFFB1, true}, {0xFF63, true}}, {}},
        {"keypad enter with control", {{controlL, true}, {0xFF8D, true}},
         {key(59, true, control), key(76, true, control)}},
        {"line feed keysym types a line feed", {{0x0100000A, true}}, {text("\n")}},
        {"line feed keysym with control is text", {{controlL, true}, {0x0100000A, true}, {0x0100000A, false}},
         {key(59, true, control), text("\n")}},
        {"space is text without modifiers", {{0x20, true}}, {text(" ")}},
        {"space with option is a key", {{metaL, true}, {0x20, true}}, {key(58, true, option), key(49, true, option)}},
        {"shifted space stays a space", {{shiftL, true}, {0x20, true}}, {key(56, true, shift), text(" ")}},
        {"unicode letter keysym", {{0x010000E9, true}}, {text("\u00E9")}},
        {"special key with shift", {{shiftL, true}, {0xFF09, true}}, {key(56, true, shift), key(48, true, shift)}},
    };
    for (const auto& c : cases) {
        // Some cases end with keys still held, for example shift in "shifted letter and digit", so
        // a translator must not be shared between cases.
        HelperKeyTranslator translator;
        std::vector<E> events;
        for (const auto& s : c.strokes)
            for (auto& e : translator.translate(s.keysym, s.down)) events.push_back(e);
        EXPECT_EQ(events, c.events) << c.name << ": " << describe(events);

        // The list form gives the same events, in the same order.
        HelperKeyTranslator again;
        // The list goes to a second, unused translator; the first one may still hold keys from the
        // strokes above and would answer differently.
        std::vector<KeyEvent> list;
        for (const auto& s : c.strokes) list.push_back({s.keysym, s.down});
        EXPECT_EQ(again.translate(list), c.events) << c.name;
    }
}

TEST(KeyTranslatorConformance, ReleaseAll) {
    HelperKeyTranslator t;
    t.translate(shiftL, true);
    t.translate(superL, true);
    t.translate(0xFF51, true); // Left, pressed first
    t.translate(0xFF0D, true); // Return
    const M held{shift, command};
    // Ordinary keys are let go before the modifiers, so they still carry the full held set. Return
    // comes out ahead of Left although it was pressed later. The modifiers then go one by one,
    // each event showing what remains: shift's release still carries command, and command's
    // carries nothing.
    EXPECT_EQ(t.releaseAll(), (std::vector<E>{key(36, false, held), key(123, false, held), key(56, false, command),
                                              key(55, false)}));
    // Releasing also empties the stored state. Without that, the second call would repeat the
    // events and the late release of Return would send another up event.
    EXPECT_TRUE(t.modifiers.isEmpty());
    EXPECT_TRUE(t.pressed.empty());
    EXPECT_TRUE(t.releaseAll().empty());
    // Keys already released are not released again.
    EXPECT_TRUE(t.translate(0xFF0D, false).empty());

    HelperKeyTranslator all;
    // The modifiers are pressed in the opposite order to the one expected below, which shows that
    // the release order is fixed and not the order of pressing: shift, control, option, command.
    // The remaining sets are 14, 12, 8 and 0.
    for (auto sym : {hyperL, metaL, controlL, shiftR}) all.translate(sym, true);
    EXPECT_EQ(all.releaseAll(), (std::vector<E>{key(56, false, M{control, option, command}),
                                                key(59, false, M{option, command}), key(58, false, command),
                                                key(55, false)}));
}

TEST(KeyTranslatorConformance, ModifierTable) {
    // Meta and Alt both become option, and Super and Hyper both become command, on either side of
    // the keyboard. The two lock keys, 0xFFE5 and 0xFFE6, sit inside the range but are not
    // modifiers, so a plain range check would be wrong. 0xFFE0 and 0xFFEF guard the two ends.
    struct Case {
        std::uint32_t keysym;
        std::optional<M> modifier;
    } cases[] = {
        {0xFFE1, shift},   {0xFFE2, shift},   {0xFFE3, control}, {0xFFE4, control}, {0xFFE5, std::nullopt},
        {0xFFE6, std::nullopt}, {0xFFE7, option}, {0xFFE8, option}, {0xFFE9, option}, {0xFFEA, option},
        {0xFFEB, command}, {0xFFEC, command}, {0xFFED, command}, {0xFFEE, command}, {0xFFEF, std::nullopt},
        {0xFFE0, std::nullopt}, {0x61, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperKeyTranslator::modifier(c.keysym), c.modifier) << std::hex << c.keysym;
}

TEST(InputMappingConformance, PointerEvents) {
    EXPECT_EQ(HelperInputMapping::defaultScrollFactor, 4.0);
    using ME = MouseEvent;
    // The factor multiplies the two scroll deltas and nothing else. With 2.5, the deltas 1 and -2
    // become 2.5 and -5, while the position (10, 20) stays as it is. Moves and button events pass
    // through with their coordinates unchanged, including negative ones.
    struct Case {
        ME in;
        double factor;
        E out;
    } cases[] = {
        {ME{ME::Scroll{1, -2, 10, 20}}, 4.0, E{E::Scroll{4, -8, 10, 20}}},
        {ME{ME::Scroll{1, -2, 10, 20}}, 2.5, E{E::Scroll{2.5, -5, 10, 20}}},
        {ME{ME::Move{12.5, 7}}, 4.0, E{E::MouseMove{12.5, 7}}},
        {ME{ME::ButtonDown{MouseButton::right, 3, 4}}, 4.0, E{E::MouseButton{HelperMouseButton::right, true, 3, 4}}},
        {ME{ME::ButtonUp{MouseButton::right, 3, 4}}, 4.0, E{E::MouseButton{HelperMouseButton::right, false, 3, 4}}},
        {ME{ME::ButtonDown{MouseButton::left, -1, 1e6}}, 4.0,
         E{E::MouseButton{HelperMouseButton::left, true, -1, 1e6}}},
        {ME{ME::ButtonUp{MouseButton::left, 0, 0}}, 4.0, E{E::MouseButton{HelperMouseButton::left, false, 0, 0}}},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperInputMapping::map(c.in, c.factor), c.out);
    // With the factor left out the default of 4 applies, so a delta of 3 becomes 12.
    EXPECT_EQ(HelperInputMapping::map(ME{ME::Scroll{0, 3, 1, 1}}), (E{E::Scroll{0, 12, 1, 1}}));
}

TEST(TileActionConformance, PerCaseTable) {
    using A = WindowTileAction;
    constexpr double third = 1.0 / 3.0, twoThirds = 2.0 / 3.0;
    // The order of the rows matters, because a row's position also gives the expected wire value.
    // The unit rectangle is a share of the visible area with y growing downwards: top starts at 0
    // and bottom at 0.5. Restore has none, as it has no fixed place. A keysym of 0 marks an action
    // without a shortcut, and in this table those are the same rows that are not basic.
    struct Case {
        A action;
        const char* raw;
        const char* title;
        const char* shortTitle;
        std::optional<Rect> unit;
        std::uint32_t keysym;
        bool basic;
        // The prefix "^~@" stands for control, option and command in Cocoa's notation, and the
        // arrows use its function key characters from U+F700. Where the keysym is 0 the string
        // ends in a zero byte, so its length has to be given: a plain literal would stop at that
        // byte. The shortcut text has 10 bytes there, three symbols of three bytes plus the zero.
        std::string keyEquivalent;
        std::string shortcutText;
    } cases[] = {
        {A::fill, "fill", "Fill", "Full", Rect{{0, 0}, {1, 1}}, 0x66, true, "^~@f", "\u2303\u2325\u2318F"},
        {A::left, "left", "Left", "Left \u00BD", Rect{{0, 0}, {0.5, 1}}, 0xFF51, true, "^~@\uF702",
         "\u2303\u2325\u2318\u2190"},
        {A::right, "right", "Right", "Right \u00BD", Rect{{0.5, 0}, {0.5, 1}}, 0xFF53, true, "^~@\uF703",
         "\u2303\u2325\u2318\u2192"},
        {A::top, "top", "Top", "Top \u00BD", Rect{{0, 0}, {1, 0.5}}, 0xFF52, true, "^~@\uF700",
         "\u2303\u2325\u2318\u2191"},
        {A::bottom, "bottom", "Bottom", "Bottom \u00BD", Rect{{0, 0.5}, {1, 0.5}}, 0xFF54, true, "^~@\uF701",
         "\u2303\u2325\u2318\u2193"},
        {A::leftThird, "leftThird", "Left Third", "Left \u2153", Rect{{0, 0}, {third, 1}}, 0, false,
         std::string("^~@\0", 4), std::string("\u2303\u2325\u2318\0", 10)},
        {A::rightThird, "rightThird", "Right Third", "Right \u2153", Rect{{twoThirds, 0}, {third, 1}}, 0, false,
         std::string("^~@\0", 4), std::string("\u2303\u2325\u2318\0", 10)},
        {A::leftTwoThirdsTop, "leftTwoThirdsTop", "Left Two Thirds, Top Two Thirds", "L \u2154 top",
         Rect{{0, 0}, {twoThirds, twoThirds}}, 0, false, std::string("^~@\0", 4),
         std::string("\u2303\u2325\u2318\0", 10)},
        {A::rightTwoThirdsTop, "rightTwoThirdsTop", "Right Two Thirds, Top Two Thirds", "R \u2154 top",
         Rect{{third, 0}, {twoThirds, twoThirds}}, 0, false, std::string("^~@\0", 4),
         std::string("\u2303\u2325\u2318\0", 10)},
        {A::center, "center", "Center", "Center", Rect{{0.25, 0.2}, {0.5, 0.6}}, 0x63, true, "^~@c",
         "\u2303\u2325\u2318C"},
        {A::restore, "restore", "Return to Previous Size", "Restore", std::nullopt, 0x72, true, "^~@r",
         "\u2303\u2325\u2318R"},
    };
    // This has to stop the test instead of only noting a failure, because the loop below uses one
    // index for both arrays and could read past the end of the shorter one.
    ASSERT_EQ(std::size(allWindowTileActions), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(allWindowTileActions[i], c.action);
        EXPECT_EQ(rawValue(c.action), c.raw);
        EXPECT_EQ(windowTileAction(c.raw), c.action);
        // Wire values count from 1 in list order, so fill is 1 and restore is 11. An action added
        // in the middle would renumber those after it.
        EXPECT_EQ(wireValue(c.action), i + 1);
        EXPECT_EQ(windowTileActionFromWire(std::uint8_t(i + 1)), c.action);
        EXPECT_EQ(title(c.action), c.title);
        EXPECT_EQ(shortTitle(c.action), c.shortTitle);
        EXPECT_EQ(unitFrame(c.action), c.unit);
        EXPECT_EQ(keysym(c.action), c.keysym);
        EXPECT_EQ(isBasic(c.action), c.basic);
        EXPECT_EQ(keyEquivalent(c.action), c.keyEquivalent);
        EXPECT_EQ(shortcutText(c.action), c.shortcutText);
        // An escape byte, 0x1B, stands before every level of the path, including the first. The
        // title is joined on at run time because a hex escape swallows any hex digits that follow
        // it: written in one literal, "\x1BFill" would take the F as part of the number.
        EXPECT_EQ(menuPath(c.action), "\x1BWindow\x1BMove & Resize\x1B" + std::string(c.title));
    }
    EXPECT_EQ(menuPath(A::left), "\x1B" "Window\x1B" "Move & Resize\x1B" "Left");
}

TEST(TileActionConformance, RawAndWireValues) {
    // The lookup wants the exact raw name. Case and spaces count, and neither a title such as
    // "Center" nor a short title in lower case such as "full" will do.
    for (const char* bad : {"Fill", "FILL", "", " fill", "fill ", "leftthird", "Center", "centre", "full"})
        EXPECT_FALSE(windowTileAction(bad)) << bad;
    EXPECT_EQ(windowTileActionFromWire(1), WindowTileAction::fill);
    EXPECT_EQ(windowTileActionFromWire(11), WindowTileAction::restore);
    // 0 and 12 are the neighbours of the valid range 1 to 11. 0 is not an action, so a zeroed byte
    // cannot be taken for fill.
    for (int byte : {0, 12, 13, 128, 255}) EXPECT_FALSE(windowTileActionFromWire(std::uint8_t(byte))) << byte;

    // The basic list is kept apart from isBasic, so the two must agree: it holds the seven actions
    // marked basic in the table above, in the same order.
    const std::vector<WindowTileAction> basic(std::begin(windowTileActionBasicCases),
                                              std::end(windowTileActionBasicCases));
    EXPECT_EQ(basic, (std::vector<WindowTileAction>{WindowTileAction::fill, WindowTileAction::left,
                                                    WindowTileAction::right, WindowTileAction::top,
                                                    WindowTileAction::bottom, WindowTileAction::center,
                                                    WindowTileAction::restore}));
    // The order counts as well as the contents; it is the order in which the modifiers go down in
    // the ShortcutEvents test.
    const std::vector<KeyModifier> mods(std::begin(windowTileActionShortcutModifiers),
                                        std::end(windowTileActionShortcutModifiers));
    EXPECT_EQ(mods, (std::vector<KeyModifier>{KeyModifier::control, KeyModifier::option, KeyModifier::command}));
}

TEST(TileActionConformance, Frames) {
    using A = WindowTileAction;
    // Stands in wherever the window's own frame should not affect the result. Only the center
    // cases work with a window size.
    const Rect anyWindow{{10, 10}, {300, 200}};
    struct Case {
        A action;
        // Both edges are floored and the size is the difference between them, so neighbouring
        // halves meet without a gap or overlap. In a width of 1511 the middle is 755.5, floored to
        // 755: left is 755 wide, and right starts at 755 and is 756 wide. Rounding the sizes on
        // their own would lose a column.
        Rect visible;
        // Center keeps the window's size instead of using its unit rectangle, and caps it at the
        // visible area: a 2000 by 500 window in 1440 by 875 becomes 1440 by 500. The size is
        // floored before the position is worked out. A width of 400.7 becomes 400, and (1440 -
        // 400) / 2 gives 520; centering 400.7 directly would give 519.
        Rect window;
        // Empty for restore, even with zero rectangles, since a frame to go back to cannot be
        // worked out from these inputs.
        std::optional<Rect> expected;
    } cases[] = {
        {A::left, {{0, 25}, {1511, 957}}, anyWindow, Rect{{0, 25}, {755, 957}}},
        {A::right, {{0, 25}, {1511, 957}}, anyWindow, Rect{{755, 25}, {756, 957}}},
        {A::top, {{0, 25}, {1511, 957}}, anyWindow, Rect{{0, 25}, {1511, 478}}},
        {A::bottom, {{0, 25}, {1511, 957}}, anyWindow, Rect{{0, 503}, {1511, 479}}},
        {A::fill, {{0.5, 0.5}, {100.7, 50.2}}, anyWindow, Rect{{0, 0}, {101, 50}}},
        {A::leftThird, {{0, 0}, {1000, 800}}, anyWindow, Rect{{0, 0}, {333, 800}}},
        {A::rightThird, {{0, 0}, {1000, 800}}, anyWindow, Rect{{666, 0}, {334, 800}}},
        {A::leftTwoThirdsTop, {{0, 0}, {1000, 800}}, anyWindow, Rect{{0, 0}, {666, 533}}},
        {A::rightTwoThirdsTop, {{0, 0}, {1000, 800}}, anyWindow, Rect{{333, 0}, {667, 533}}},
        {A::left, {{-1440, 0}, {1440, 900}}, anyWindow, Rect{{-1440, 0}, {720, 900}}},
        {A::right, {{-1440, 0}, {1440, 900}}, anyWindow, Rect{{-720, 0}, {720, 900}}},
        // Edges are floored, not truncated: -100.5 goes to -101.
        {A::left, {{-100.5, 0}, {201, 100}}, anyWindow, Rect{{-101, 0}, {101, 100}}},
        {A::center, {{0, 25}, {1440, 875}}, {{5, 5}, {2000, 500}}, Rect{{0, 212}, {1440, 500}}},
        {A::center, {{0, 25}, {1440, 875}}, {{900, 900}, {400, 300}}, Rect{{520, 312}, {400, 300}}},
        {A::center, {{0, 25}, {1440, 875}}, {{0, 0}, {400.7, 300.2}}, Rect{{520, 312}, {400, 300}}},
        {A::center, {{0, 0}, {1001, 801}}, {{0, 0}, {2000, 2000}}, Rect{{0, 0}, {1001, 801}}},
        {A::restore, {{0, 25}, {1440, 875}}, anyWindow, std::nullopt},
        {A::restore, {}, {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(frame(c.action, c.visible, c.window), c.expected) << rawValue(c.action) << " in "
                                                                    << c.visible.origin.x << ", " << c.visible.origin.y
                                                                    << ", " << c.visible.size.width << ", "
                                                                    << c.visible.size.height;
}

TEST(TileActionConformance, ShortcutEvents) {
    using A = WindowTileAction;
    auto events = [](std::initializer_list<std::pair<std::uint32_t, bool>> list) {
        std::vector<KeyEvent> out;
        for (auto [sym, down] : list) out.push_back({sym, down});
        return out;
    };
    // The modifiers go down in order, the key is pressed and released, and the modifiers come up
    // in reverse, so the chord is complete while the key is down and nothing stays held
    // afterwards.
    EXPECT_EQ(shortcutEvents(A::top, false),
              events({{0xFFE3, true}, {0xFFE9, true}, {0xFFEB, true}, {0xFF52, true}, {0xFF52, false},
                      {0xFFEB, false}, {0xFFE9, false}, {0xFFE3, false}}));
    // The flag swaps the option keysym from Alt (0xFFE9) to Meta (0xFFE7) and the command keysym
    // from Super (0xFFEB) to Hyper (0xFFED). Control is 0xFFE3 in both forms.
    EXPECT_EQ(shortcutEvents(A::fill, true),
              events({{0xFFE3, true}, {0xFFE7, true}, {0xFFED, true}, {0x66, true}, {0x66, false},
                      {0xFFED, false}, {0xFFE7, false}, {0xFFE3, false}}));
    // Index 3 is the key press, right after the three modifiers. Using at() makes a list that is
    // too short throw instead of reading past its end.
    EXPECT_EQ(shortcutEvents(A::restore, false).at(3), (KeyEvent{0x72, true}));
    // These actions have no keysym, so the list must be empty; sending the modifiers alone would
    // still reach the other side as key presses.
    for (auto a : {A::leftThird, A::rightThird, A::leftTwoThirdsTop, A::rightTwoThirdsTop}) {
        EXPECT_TRUE(shortcutEvents(a, false).empty()) << rawValue(a);
        EXPECT_TRUE(shortcutEvents(a, true).empty()) << rawValue(a);
    }

    // Both keysym choices reach the helper as the same control-option-command chord.
    const M chord{control, option, command};
    for (bool alternative : {false, true}) {
        HelperKeyTranslator translator;
        // The held set grows by one modifier per event, 2, 6, 14, and shrinks back the same way to
        // 0. The alternative keysyms give identical events because the translator maps them to the
        // same modifiers.
        EXPECT_EQ(translator.translate(shortcutEvents(A::top, alternative)),
                  (std::vector<E>{key(59, true, control), key(58, true, M{control, option}), key(55, true, chord),
                                  key(126, true, chord), key(126, false, chord), key(55, false, M{control, option}),
                                  key(58, false, control), key(59, false)}))
            << alternative;
        // The same translator is used again, which works only because the first chord released
        // everything. The keysym 0x63 is a "c", but with the chord held it arrives as key 8 and
        // not as text.
        EXPECT_EQ(translator.translate(shortcutEvents(A::center, alternative)).at(3), key(8, true, chord));
    }
}
