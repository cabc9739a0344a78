/*
 * Checks how keysym events become Mac key and text events, how the key code tables below that step
 * fit together, and how pointer events are mapped. Tables of inputs and full expected outputs
 * drive the checks, so an extra, missing or reordered event fails a case. The translator remembers
 * which keys are held, so a case starts with a new one, and releaseAll is expected to bring it
 * back to its freshly built state. The table lookups and the pointer mapping are called without an
 * object and are checked value by value, including both sides of their range limits.
 */
#include "core/model/HelperInputMapping.hpp"
#include "core/model/HelperKeyTranslator.hpp"
#include "core/model/MacKeyCode.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

using namespace veltrik;

namespace {

using E = HelperInputEvent;
using Mods = HelperModifiers;
const Mods shift = Mods::shift, control = Mods::control, option = Mods::option, command = Mods::command;

// An event for a modifier key carries the modifiers in effect after the change. That is why
// key(59, false), with the default empty set, is the expected release of a lone control key, while
// its press is key(59, true, control).
E key(std::uint16_t code, bool isDown, Mods modifiers = {}) { return E{E::Key{code, isDown, modifiers}}; }
// Text has no key code, no modifiers and no up or down state, so a typed character is one event
// and its later release adds nothing to the expected output.
E text(std::string s) { return E{E::Text{std::move(s)}}; }
KeyEvent down(std::uint32_t keysym) { return {keysym, true}; }
KeyEvent up(std::uint32_t keysym) { return {keysym, false}; }

// Several keysyms share one Mac key: either shift gives 56, either control 59, metaL and altR 58,
// and superL, hyperL and hyperR 55. Caps lock is here to prove that it gives no event and leaves
// letters unshifted.
constexpr std::uint32_t shiftL = 0xFFE1, shiftR = 0xFFE2, controlL = 0xFFE3, controlR = 0xFFE4, capsLock = 0xFFE5,
                        metaL = 0xFFE7, altR = 0xFFEA, superL = 0xFFEB, hyperL = 0xFFED, hyperR = 0xFFEE;

} // namespace

// A character is typed as text while control, option and command are up, with shift applied to it.
// Once one of those three is held, the character becomes a press of its Mac key, so that it can
// act as a shortcut. A character with no Mac key, such as e-acute, stays text even then.
TEST(KeyTranslator, Sequences) {
    struct Case {
        const char* name;
        std::vector<KeyEvent> input;
        // The whole output for the whole input. An empty list means that the input must be
        // swallowed silently, as with a release that had no press.
        std::vector<E> output;
    };
    // Under command, 0x21 is "!", which sits on key 18 and needs shift, so the press carries shift
    // and command although shift was never held. A release repeats the modifiers of its press:
    // after command-v with command let go first, key 9 still goes up with command. Left and right
    // share one bit, so shiftL, shiftR down and shiftR up give one down and one up, and the later
    // shiftL up gives nothing. Auto-repeat sends further downs but needs a single up.
    const Case cases[] = {
        {"plain letter is text, its release nothing", {down(0x61), up(0x61)}, {text("a")}},
        {"shift and a", {down(shiftL), down(0x61)}, {key(56, true, shift), text("A")}},
        {"shift and 1", {down(shiftL), down(0x31)}, {key(56, true, shift), text("!")}},
        {"shift and / gives ?", {down(shiftR), down(0x2F)}, {key(56, true, shift), text("?")}},
        {"capital with shift stays", {down(shiftL), down(0x41)}, {key(56, true, shift), text("A")}},
        {"shift and e-acute stays", {down(shiftL), down(0xE9)}, {key(56, true, shift), text("\u00E9")}},
        {"control-c",
         {down(controlL), down(0x63), up(0x63), up(controlL)},
         {key(59, true, control), key(8, true, control), key(8, false, control), key(59, false)}},
        {"command with ! adds shift", {down(superL), down(0x21)}, {key(55, true, command), key(18, true, {shift, command})}},
        {"command with capital A adds shift", {down(hyperR), down(0x41)}, {key(55, true, command), key(0, true, {shift, command})}},
        {"option via Meta_L", {down(metaL), down(0x65)}, {key(58, true, option), key(14, true, option)}},
        {"option via Alt_R", {down(altR), up(altR)}, {key(58, true, option), key(58, false)}},
        {"command with e-acute is text", {down(superL), down(0xE9), up(0xE9)}, {key(55, true, command), text("\u00E9")}},
        {"release keeps the press's modifiers",
         {down(superL), down(0x76), up(superL), up(0x76)},
         {key(55, true, command), key(9, true, command), key(55, false), key(9, false, command)}},
        {"shift pressed twice", {down(shiftL), down(shiftL)}, {key(56, true, shift)}},
        {"one bit for left and right", {down(shiftL), down(shiftR), up(shiftR), up(shiftL)}, {key(56, true, shift), key(56, false)}},
        {"control right", {down(controlR), up(controlL)}, {key(59, true, control), key(59, false)}},
        {"modifier up never pressed", {up(shiftL)}, {}},
        {"caps lock is nothing", {down(capsLock), up(capsLock), down(0xFFE6)}, {}},
        {"F13", {down(0xFFCA), up(0xFFCA)}, {key(105, true), key(105, false)}},
        {"F1 with shift", {down(shiftL), down(0xFFBE), up(shiftL), up(0xFFBE)},
         {key(56, true, shift), key(122, true, shift), key(56, false), key(122, false, shift)}},
        {"F20", {down(0xFFD1)}, {key(90, true)}},
        {"F21 has no key", {down(0xFFD2)}, {}},
        {"return", {down(0xFF0D), up(0xFF0D)}, {key(36, true), key(36, false)}},
        {"keypad enter", {down(0xFF8D)}, {key(76, true)}},
        {"forward delete", {down(0xFFFF)}, {key(117, true)}},
        {"release never pressed", {up(0x61), up(0xFF0D)}, {}},
        {"keypad digit gives nothing", {down(0xFFB1), up(0xFFB1)}, {}},
        {"insert gives nothing", {down(0xFF63)}, {}},
        {"unicode keysym", {down(0x010020AC)}, {text("\u20AC")}},
        {"auto-repeat gives downs and one up",
         {down(0xFF51), down(0xFF51), up(0xFF51), up(0xFF51)},
         {key(123, true), key(123, true), key(123, false)}},
        {"control and shift with a", {down(shiftL), down(controlL), down(0x61)},
         {key(56, true, shift), key(59, true, {shift, control}), key(0, true, {shift, control})}},
        {"control and shift with 1", {down(controlL), down(shiftL), down(0x31)},
         {key(59, true, control), key(56, true, {shift, control}), key(18, true, {shift, control})}},
        {"line feed with shift is text", {down(shiftL), down(0x0100000A)}, {key(56, true, shift), text("\n")}},
        {"capital keysym without shift", {down(0x41)}, {text("A")}},
        {"shift held over a letter and a digit", {down(shiftL), down(0x61), up(0x61), down(0x31)},
         {key(56, true, shift), text("A"), text("!")}},
        {"caps lock does not shift", {down(capsLock), up(capsLock), down(0x61)}, {text("a")}},
        {"function key with control", {down(controlL), down(0xFFCA), up(controlL), up(0xFFCA)},
         {key(59, true, control), key(105, true, control), key(59, false), key(105, false, control)}},
        {"meta down, alt up: the same option key", {down(metaL), down(0x63), up(altR)},
         {key(58, true, option), key(8, true, option), key(58, false)}},
        {"hyper left is command", {down(hyperL), down(0x76)}, {key(55, true, command), key(9, true, command)}},
        {"control capital adds shift", {down(controlL), down(0x41)}, {key(59, true, control), key(0, true, {shift, control})}},
        {"keypad enter with control", {down(controlL), down(0xFF8D)}, {key(59, true, control), key(76, true, control)}},
        {"line feed keysym types a line feed", {down(0x0100000A)}, {text("\n")}},
        {"line feed keysym with control is text", {down(controlL), down(0x0100000A), up(0x0100000A)},
         {key(59, true, control), text("\n")}},
        {"space is text without modifiers", {down(0x20)}, {text(" ")}},
        {"space with option is a key", {down(metaL), down(0x20)}, {key(58, true, option), key(49, true, option)}},
        {"shifted space stays a space", {down(shiftL), down(0x20)}, {key(56, true, shift), text(" ")}},
        {"unicode letter keysym", {down(0x010000E9)}, {text("\u00E9")}},
        {"special key with shift", {down(shiftL), down(0xFF09)}, {key(56, true, shift), key(48, true, shift)}},
    };
    for (const auto& c : cases) {
        // Held keys live in the translator, so sharing one between cases would let a shift left
        // down in one case change the next.
        HelperKeyTranslator translator;
        EXPECT_EQ(translator.translate(c.input), c.output) << c.name;

        // One event at a time gives the same events, in the same order.
        HelperKeyTranslator stepwise;
        std::vector<E> events;
        // An event that changes nothing, such as the second press of a held shift, returns an
        // empty list and appends nothing here. Equal results show that translating a list adds no
        // merging or reordering of its own.
        for (const auto& k : c.input)
            for (auto& e : stepwise.translate(k.keysym, k.isDown)) events.push_back(e);
        EXPECT_EQ(events, c.output) << c.name;
    }
}

// Ordinary keys go up before the modifiers, while shift and command still count as held, so both
// of their releases carry the two. Then shift goes up and leaves command, and command goes up and
// leaves nothing.
TEST(KeyTranslator, ReleaseAllOrder) {
    HelperKeyTranslator translator;
    translator.translate({down(shiftL), down(superL), down(0xFF51), down(0xFF0D)});
    EXPECT_EQ(translator.releaseAll(),
              (std::vector<E>{key(36, false, {shift, command}), key(123, false, {shift, command}),
                              key(56, false, command), key(55, false)}));
    // Comparing with a new translator covers the remembered keys as well as the modifier set, so
    // nothing can linger and alter later input.
    EXPECT_EQ(translator, HelperKeyTranslator{});
    EXPECT_TRUE(translator.releaseAll().empty());
    EXPECT_TRUE(translator.translate(0xFF0D, false).empty()) << "a key already released is not released again";

    // All four modifiers go up in the order shift, control, option, command.
    translator.translate({down(hyperR), down(metaL), down(controlR), down(shiftR)});
    // These four were pressed in the order command, option, control, shift. In the block above
    // shift went down before command, yet it also went up first, so the release order is fixed and
    // does not follow the order of the presses. The set shrinks by one with each event until
    // command goes up with none left.
    EXPECT_EQ(translator.releaseAll(),
              (std::vector<E>{key(56, false, {control, option, command}), key(59, false, {option, command}),
                              key(58, false, command), key(55, false)}));
}

// The modifier keysyms form the run 0xFFE1 to 0xFFEE with a hole at 0xFFE5 and 0xFFE6. The
// neighbours 0xFFE0 and 0xFFEF are included so that a range check that is off by one fails.
TEST(KeyTranslator, ModifierTable) {
    struct Case {
        std::uint32_t keysym;
        std::optional<Mods> modifier;
    };
    const Case cases[] = {
        {0xFFE1, shift},   {0xFFE2, shift},   {0xFFE3, control}, {0xFFE4, control}, {0xFFE5, std::nullopt},
        {0xFFE6, std::nullopt}, {0xFFE7, option}, {0xFFE8, option}, {0xFFE9, option}, {0xFFEA, option},
        {0xFFEB, command}, {0xFFEC, command}, {0xFFED, command}, {0xFFEE, command}, {0xFFEF, std::nullopt},
        {0xFFE0, std::nullopt}, {0x61, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperKeyTranslator::modifier(c.keysym), c.modifier) << std::hex << c.keysym;
}

// Whatever the stream, after releaseAll nothing is held: a receiver that tracks key state by code
// ends with no key down, and each modifier key's downs and ups alternate.
TEST(KeyTranslator, RandomStreamsEndWithNothingDown) {
    // The mix is chosen for collisions: 0x61 and 0x41 share key 0, and 0x31 and 0x21 share key 18,
    // so two keysyms can hold one key at once. It also has characters without a Mac key, a keypad
    // digit that gives nothing, and left and right pairs.
    const std::uint32_t keysyms[] = {0x61, 0x41, 0x31, 0x21, 0x63, 0xE9, 0x010020AC, 0xFF0D, 0xFF51, 0xFF08,
                                     0xFFBE, 0xFFCA, 0xFFB1, shiftL, shiftR, controlL, controlR, capsLock,
                                     metaL, altR, superL, hyperR};
    // The fixed seed makes the streams repeat from run to run, so the round number in a failure
    // message is enough to find the same stream again. Taking remainders directly, without a
    // library distribution, keeps the values the same across standard libraries.
    std::mt19937 random(20240611);
    for (int round = 0; round < 500; ++round) {
        HelperKeyTranslator translator;
        // From here to the end of the loop body this set hides the helper function of the same
        // name. It plays the receiver, which knows keys by code alone.
        std::set<std::uint16_t> down;
        std::set<std::uint16_t> modifiersDown;
        // The ASSERT inside makes a failure return from the lambda only, so the round goes on
        // afterwards. It also requires the lambda to return void.
        auto apply = [&](const std::vector<E>& events) {
            for (const auto& e : events) {
                // Text events give a null pointer here and are skipped, since they hold no key
                // down.
                const auto* k = std::get_if<E::Key>(&e.value);
                if (!k) continue;
                const bool isModifierKey = k->code == 55 || k->code == 56 || k->code == 58 || k->code == 59;
                if (isModifierKey) {
                    // A down is right only if the code is absent from the set, and an up only if
                    // it is present. A second down of 56 without an up between them compares false
                    // with true and fails. Ordinary keys are exempt, because auto-repeat may send
                    // several downs.
                    ASSERT_EQ(modifiersDown.count(k->code) == 0, k->isDown) << "round " << round;
                    if (k->isDown) modifiersDown.insert(k->code); else modifiersDown.erase(k->code);
                }
                // Like the receiving keyboard state: one key-up releases a key however often it
                // went down (auto-repeat, or two keysyms on one key).
                if (k->isDown)
                    down.insert(k->code);
                else
                    down.erase(k->code);
            }
        };
        // The length runs from 0 to 39, so some rounds may call releaseAll on an untouched
        // translator.
        const int length = int(random() % 40);
        for (int i = 0; i < length; ++i) {
            // Drawing the keysym in its own statement fixes which random number picks the key and
            // which picks the direction. As two arguments of one call their order would be up to
            // the compiler.
            const auto keysym = keysyms[random() % std::size(keysyms)];
            apply(translator.translate(keysym, random() % 2 == 0));
        }
        // The final releases pass through the same check, so an up for a modifier that is not down
        // fails here too.
        apply(translator.releaseAll());
        EXPECT_TRUE(down.empty()) << "round " << round;
        EXPECT_TRUE(modifiersDown.empty()) << "round " << round;
        EXPECT_EQ(translator, HelperKeyTranslator{}) << "round " << round;
    }
}

// Printable Latin-1 keysyms equal their code point, while others hold the code point above
// 0x01000000: 0x010020AC less that base is 0x20AC, the euro sign. The cases probe the edges:
// control codes 0x1F, 0x7F and 0x9F, the surrogates 0xD800 and 0xDFFF, and the first value past
// 0x10FFFF give no character.
TEST(MacKeyCode, Characters) {
    struct Case {
        std::uint32_t keysym;
        // A std::string keeps its length, so the one-byte string holding a zero byte is a result
        // distinct from an empty string and from no result.
        std::optional<std::string> character;
    };
    const Case cases[] = {
        {0x61, "a"},
        {0xE9, "\u00E9"},
        {0x9F, std::nullopt},
        {0x010020AC, "\u20AC"},
        {0x20, " "},
        {0x7E, "~"},
        {0x7F, std::nullopt},
        {0x1F, std::nullopt},
        {0xA0, "\u00A0"},
        {0xFF, "\u00FF"},
        {0x100, std::nullopt},
        {0x01000041, "A"},
        {0x0100000A, "\n"},
        {0x01000000, std::string(1, '\0')},
        {0x0101F600, "\U0001F600"},
        {0x0110FFFF, "\U0010FFFF"},
        {0x01110000, std::nullopt},
        {0x0100D800, std::nullopt},
        {0x0100DFFF, std::nullopt},
        {0xFF08, std::nullopt},
        {0xFFFFFFFF, std::nullopt},
        {0x00FFFFFF, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(MacKeyCode::character(c.keysym), c.character) << std::hex << c.keysym;
}

// The whole string must be one character that has a key, so "ab", "" and e-acute give none. The
// flag says whether shift is needed: "1" is key 18 without it and "!" is key 18 with it.
TEST(MacKeyCode, KeyCodesAndShift) {
    using MacKeyCode::CharacterKey;
    struct Case {
        const char* character;
        std::optional<CharacterKey> key;
    };
    const Case cases[] = {
        {"a", CharacterKey{0, false}}, {"z", CharacterKey{6, false}},  {"A", CharacterKey{0, true}},
        {"M", CharacterKey{46, true}}, {"0", CharacterKey{29, false}}, {")", CharacterKey{29, true}},
        {"\\", CharacterKey{42, false}}, {"|", CharacterKey{42, true}}, {"\"", CharacterKey{39, true}},
        {" ", CharacterKey{49, false}}, {"`", CharacterKey{50, false}}, {"~", CharacterKey{50, true}},
        {"\u00E9", std::nullopt},     {"\n", std::nullopt},           {"", std::nullopt},
        {"ab", std::nullopt},         {"\u00C9", std::nullopt},       {"Z", CharacterKey{6, true}},
        {"b", CharacterKey{11, false}}, {"1", CharacterKey{18, false}}, {"!", CharacterKey{18, true}},
        {"5", CharacterKey{23, false}}, {"%", CharacterKey{23, true}},  {"=", CharacterKey{24, false}},
        {"+", CharacterKey{24, true}},  {"-", CharacterKey{27, false}}, {"_", CharacterKey{27, true}},
        {"]", CharacterKey{30, false}}, {"}", CharacterKey{30, true}},  {"[", CharacterKey{33, false}},
        {"{", CharacterKey{33, true}},  {"'", CharacterKey{39, false}}, {";", CharacterKey{41, false}},
        {":", CharacterKey{41, true}},  {",", CharacterKey{43, false}}, {"<", CharacterKey{43, true}},
        {"/", CharacterKey{44, false}}, {"?", CharacterKey{44, true}},  {".", CharacterKey{47, false}},
        {">", CharacterKey{47, true}},  {"m", CharacterKey{46, false}}, {"l", CharacterKey{37, false}},
    };
    for (const auto& c : cases) EXPECT_EQ(MacKeyCode::keyCode(c.character), c.key) << c.character;

    // Every base character and its shifted partner share a key.
    for (const auto& pair : MacKeyCode::shiftedSymbols) {
        // In these pairs the "from" side is the shifted symbol and the "to" side the plain one, so
        // shifting "to" has to give "from" back.
        const auto shifted = MacKeyCode::keyCode(std::string(1, pair.from));
        const auto base = MacKeyCode::keyCode(std::string(1, pair.to));
        // Both lookups must succeed before the lines below dereference them; the ASSERT leaves the
        // test otherwise.
        ASSERT_TRUE(shifted && base) << pair.from;
        EXPECT_EQ(shifted->code, base->code) << pair.from;
        EXPECT_EQ(MacKeyCode::shifted(std::string(1, pair.to)), std::string(1, pair.from));
    }
    struct Shift {
        const char *from, *to;
    };
    // Shifting is stable: "A" and "!" are already shifted and stay as they are. Text without a
    // shifted partner, such as a space, e-acute, "\r\n" or the empty string, passes through
    // unchanged.
    const Shift shifts[] = {{"a", "A"}, {"z", "Z"}, {"A", "A"}, {"1", "!"}, {"/", "?"}, {"!", "!"},
                            {"\u00E9", "\u00E9"}, {"\r\n", "\r\n"}, {" ", " "}, {"", ""},
                            {"`", "~"}, {"\\", "|"}, {"'", "\""}, {"=", "+"}};
    for (const auto& s : shifts) EXPECT_EQ(MacKeyCode::shifted(s.from), s.to) << s.from;
}

// The expected values are literals because the other tests here use the same bare numbers. A
// changed constant then fails on its own line, not as a puzzling sequence.
TEST(MacKeyCode, NamedConstants) {
    EXPECT_EQ(MacKeyCode::returnKey, 36);
    EXPECT_EQ(MacKeyCode::tab, 48);
    EXPECT_EQ(MacKeyCode::space, 49);
    // This is the backspace key, reached from keysym 0xFF08. Deleting forwards is the separate
    // code 117, from 0xFFFF.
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
    // The codes run left, right, down, up, while the keysyms from 0xFF51 run left, up, right,
    // down, so neither can be derived from the other by adding an offset.
    EXPECT_EQ(MacKeyCode::leftArrow, 123);
    EXPECT_EQ(MacKeyCode::rightArrow, 124);
    EXPECT_EQ(MacKeyCode::downArrow, 125);
    EXPECT_EQ(MacKeyCode::upArrow, 126);
}

TEST(MacKeyCode, TablesAndClasses) {
    // Anything but exactly one modifier falls back to 55, the command key. The empty set here and
    // the pair shift and control below take that path, so a result of 55 alone does not prove that
    // command was passed.
    EXPECT_EQ(MacKeyCode::modifierKeyCode({}), 55);
    EXPECT_EQ(MacKeyCode::modifierKeyCode(Mods::shift), 56);
    EXPECT_EQ(MacKeyCode::modifierKeyCode(Mods::control), 59);
    EXPECT_EQ(MacKeyCode::modifierKeyCode(Mods::option), 58);
    EXPECT_EQ(MacKeyCode::modifierKeyCode(Mods::command), 55);
    EXPECT_EQ(MacKeyCode::modifierKeyCode({shift, control}), 55);

    using C = MacKeyCode::FunctionKeyClass;
    for (std::uint16_t code : {123, 124, 125, 126}) EXPECT_EQ(MacKeyCode::functionKeyClass(code), C::arrow) << code;
    // Besides the F keys this class takes in help, home, end, the page keys and forward delete
    // (114 to 117, 119 and 121). The arrows have a class of their own.
    for (std::uint16_t code : {122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79,
                               80, 90, 114, 115, 116, 117, 119, 121})
        EXPECT_EQ(MacKeyCode::functionKeyClass(code), C::function) << code;
    // These include gaps between function keys (110 and 112), 127 just past the last arrow, and
    // the largest 16-bit value.
    for (std::uint16_t code : {0, 36, 49, 51, 53, 55, 76, 110, 112, 118 + 9, 65535})
        EXPECT_EQ(MacKeyCode::functionKeyClass(code), C::none) << code;

    struct Special {
        std::uint32_t keysym;
        std::optional<std::uint16_t> code;
    };
    // The F keys run without a gap from 0xFFBE to 0xFFD1, but their Mac codes follow no order, so
    // all twenty are listed. 0xFFBD and 0xFFD2 lie just outside and must give nothing.
    const Special specials[] = {{0xFF08, 51},  {0xFF09, 48},  {0xFF0D, 36},  {0xFF1B, 53},  {0xFF50, 115},
                                {0xFF51, 123}, {0xFF52, 126}, {0xFF53, 124}, {0xFF54, 125}, {0xFF55, 116},
                                {0xFF56, 121}, {0xFF57, 119}, {0xFF8D, 76},  {0xFFFF, 117}, {0xFFBE, 122},
                                {0xFFCA, 105}, {0xFFD1, 90},  {0xFFBD, std::nullopt}, {0xFFD2, std::nullopt},
                                {0x20, std::nullopt}, {0xFF0A, std::nullopt},
                                {0xFFBF, 120}, {0xFFC0, 99},  {0xFFC1, 118}, {0xFFC2, 96},  {0xFFC3, 97},
                                {0xFFC4, 98},  {0xFFC5, 100}, {0xFFC6, 101}, {0xFFC7, 109}, {0xFFC8, 103},
                                {0xFFC9, 111}, {0xFFCB, 107}, {0xFFCC, 113}, {0xFFCD, 106}, {0xFFCE, 64},
                                {0xFFCF, 79},  {0xFFD0, 80},  {0xFFB1, std::nullopt}, {0xFF63, std::nullopt},
                                {0xFFE1, std::nullopt}, {0x61, std::nullopt}};
    for (const auto& s : specials) {
        EXPECT_EQ(MacKeyCode::specialKeyCode(s.keysym), s.code) << std::hex << s.keysym;
        // Only keysyms that have a code can be looked up backwards. The round trip also shows that
        // no two of them share a code.
        if (s.code) {
            EXPECT_EQ(MacKeyCode::specialKeysym(*s.code), s.keysym) << "the way back for " << *s.code;
        }
    }
    EXPECT_EQ(MacKeyCode::specialKeysym(114), std::nullopt) << "help has no keysym here";
    EXPECT_EQ(MacKeyCode::characterForCode(8), 'c');
    EXPECT_EQ(MacKeyCode::characterForCode(49), ' ');
    // Neither an unassigned code nor a special key such as return, 36, has a character.
    EXPECT_EQ(MacKeyCode::characterForCode(10), std::nullopt);
    EXPECT_EQ(MacKeyCode::characterForCode(36), std::nullopt);

    // Each code of the character table is used once, so the table inverts.
    std::set<std::uint16_t> codes;
    // insert reports false for a code that is already in the set, which catches a duplicate at the
    // entry that repeats it.
    for (const auto& entry : MacKeyCode::characterCodes) EXPECT_TRUE(codes.insert(entry.code).second) << entry.code;
    // A US keyboard has ten digit keys and eleven punctuation keys with a shifted partner, which
    // makes 21.
    EXPECT_EQ(std::size(MacKeyCode::unshiftedSymbols), 21u);
}

// Only scroll deltas are scaled. Positions pass through as they are, and a button press and
// release fold into one event type with a flag.
TEST(HelperInputMapping, PointerEvents) {
    using M = MouseEvent;
    struct Case {
        const char* name;
        M event;
        // Read for scroll events only; the 4 in the move and button cases must have no effect.
        double factor;
        E expected;
    };
    // With factor 1.5 the deltas 1 and -2 become 1.5 and -3, while the position 10, 20 stays. A
    // position of -1, 1e6 is not clamped. The numbers are exact in binary, so plain equality of
    // doubles works.
    const Case cases[] = {
        {"move", {M::Move{10.5, 20}}, 4, E{E::MouseMove{10.5, 20}}},
        {"left down", {M::ButtonDown{MouseButton::left, 1, 2}}, 4, E{E::MouseButton{HelperMouseButton::left, true, 1, 2}}},
        {"right down", {M::ButtonDown{MouseButton::right, 1, 2}}, 4, E{E::MouseButton{HelperMouseButton::right, true, 1, 2}}},
        {"right up", {M::ButtonUp{MouseButton::right, 3, 4}}, 4, E{E::MouseButton{HelperMouseButton::right, false, 3, 4}}},
        {"left up", {M::ButtonUp{MouseButton::left, 3, 4}}, 4, E{E::MouseButton{HelperMouseButton::left, false, 3, 4}}},
        {"scroll scaled", {M::Scroll{1, -2, 10, 20}}, HelperInputMapping::defaultScrollFactor, E{E::Scroll{4, -8, 10, 20}}},
        {"scroll other factor", {M::Scroll{1, -2, 10, 20}}, 1.5, E{E::Scroll{1.5, -3, 10, 20}}},
        {"scroll factor 2.5", {M::Scroll{1, -2, 10, 20}}, 2.5, E{E::Scroll{2.5, -5, 10, 20}}},
        {"left down far away", {M::ButtonDown{MouseButton::left, -1, 1e6}}, 4, E{E::MouseButton{HelperMouseButton::left, true, -1, 1e6}}},
    };
    EXPECT_EQ(HelperInputMapping::defaultScrollFactor, 4.0);
    for (const auto& c : cases) EXPECT_EQ(HelperInputMapping::map(c.event, c.factor), c.expected) << c.name;
    // Leaving the factor out must give the same result as passing the default.
    EXPECT_EQ(HelperInputMapping::map(M{M::Scroll{1, -2, 10, 20}}), (E{E::Scroll{4, -8, 10, 20}}));
}
