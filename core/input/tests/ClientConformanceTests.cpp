// Second-reader checks of the controller's key and pointer vocabulary, against values worked out
// by hand.

#include "core/input/GestureOutput.hpp"
#include "core/input/HapticKind.hpp"
#include "core/input/KeyEvent.hpp"
#include "core/input/KeyEventPacing.hpp"
#include "core/input/KeyModifier.hpp"
#include "core/input/MouseButton.hpp"
#include "core/input/MouseEvent.hpp"
#include "core/input/PointerAction.hpp"
#include "core/input/ScrollAccumulator.hpp"
#include "core/input/ScrollButtonTiming.hpp"
#include "core/input/ShiftedKeyStyle.hpp"
#include "core/input/TouchConfiguration.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

using namespace veltrik;

namespace {

// Both values feed the invalid-input rows of the scroll tests below.
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double notNumber = std::numeric_limits<double>::quiet_NaN();

// Only the three scroll-gain settings vary; the other values are fixed. Nearly all the arguments
// are doubles, so two swapped ones would still compile: keep them in the constructor's order.
TouchConfiguration config(double start, double range, double maxGain) {
    return TouchConfiguration(0.25, 10, 0.3, 30, 0.3, 30, 0.08, 0.3, 12, 8, 40, 0.15, start, range, maxGain, true, 200,
                              0.3, 20, 2.0);
}

} // namespace

// Expected keysyms are written as numbers and not taken from the Keysym constants, so a wrong
// constant fails here instead of agreeing with itself.
TEST(KeyVocabularyConformance, Modifiers) {
    // Copying the array into a vector lets one comparison check its length and its order.
    const std::vector<KeyModifier> all(std::begin(allKeyModifiers), std::end(allKeyModifiers));
    EXPECT_EQ(all, (std::vector<KeyModifier>{KeyModifier::shift, KeyModifier::control, KeyModifier::option,
                                             KeyModifier::command}));
    // Shift and control have the same number in both columns; only option and command change with
    // metaKeysyms.
    struct Case {
        KeyModifier m;
        const char* raw;
        std::uint32_t keysym, metaKeysym;
    } cases[] = {
        {KeyModifier::shift, "shift", 0xFFE1, 0xFFE1},
        {KeyModifier::control, "control", 0xFFE3, 0xFFE3},
        {KeyModifier::option, "option", 0xFFE9, 0xFFE7},
        {KeyModifier::command, "command", 0xFFEB, 0xFFED},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rawValue(c.m), c.raw);
        EXPECT_EQ(keyModifier(c.raw), c.m);
        EXPECT_EQ(keysym(c.m, false), c.keysym) << c.raw;
        EXPECT_EQ(keysym(c.m, true), c.metaKeysym) << c.raw;
        // The second argument is the key's down state and the third selects the meta keysyms. This
        // line and the next flip both together, so they cover two of the four combinations.
        EXPECT_EQ(KeyEvent::modifier(c.m, true, true), (KeyEvent{c.metaKeysym, true}));
        EXPECT_EQ(KeyEvent::modifier(c.m, false, false), (KeyEvent{c.keysym, false}));
    }
    // Wrong case, other names for the same key, an empty string and a trailing space must all
    // fail, since the lookup neither folds case nor trims.
    for (const char* bad : {"Shift", "SHIFT", "", "alt", "cmd", "shift "}) EXPECT_FALSE(keyModifier(bad)) << bad;

    const std::vector<KeyModifier> pressOrder(std::begin(keyModifierPressOrder), std::end(keyModifierPressOrder));
    EXPECT_EQ(pressOrder, (std::vector<KeyModifier>{KeyModifier::command, KeyModifier::option, KeyModifier::control,
                                                    KeyModifier::shift}));

    // The modifier range runs from 0xFFE1 to 0xFFEE. The numbers just outside it, 0xFFE0 and
    // 0xFFEF, are listed so that moving either bound by one fails.
    struct Sym {
        std::uint32_t keysym;
        bool modifier;
    } syms[] = {{0xFFE0, false}, {0xFFE1, true}, {0xFFE5, true}, {0xFFEE, true}, {0xFFEF, false}, {0x61, false},
                {0xFF0D, false}};
    for (const auto& s : syms) EXPECT_EQ(KeyEvent::isModifierKeysym(s.keysym), s.modifier) << std::hex << s.keysym;
    // Press and release of one key must compare unequal, or the expected event lists in these
    // tests could not tell them apart.
    EXPECT_NE((KeyEvent{0x61, true}), (KeyEvent{0x61, false}));
}

// Function keys count up from f1 at 0xFFBE, so f12 is 0xFFBE + 11 = 0xFFC9 and f24 is 0xFFBE + 23
// = 0xFFD5. Numbers outside 1 to 24 have no keysym.
TEST(KeyVocabularyConformance, SpecialKeys) {
    using K = SpecialKey;
    struct Case {
        SpecialKey key;
        // Empty for a key that must have no keysym, so one comparison serves the valid and the
        // rejected rows.
        std::optional<std::uint32_t> keysym;
    } cases[] = {
        {K::f(1), 0xFFBE},     {K::f(12), 0xFFC9},    {K::f(24), 0xFFD5},    {K::f(0), std::nullopt},
        {K::f(25), std::nullopt}, {K::f(-1), std::nullopt}, {{K::Return{}}, 0xFF0D}, {{K::Backspace{}}, 0xFF08},
        {{K::Tab{}}, 0xFF09},  {{K::Escape{}}, 0xFF1B}, {{K::Left{}}, 0xFF51},  {{K::Right{}}, 0xFF53},
        {{K::Up{}}, 0xFF52},   {{K::Down{}}, 0xFF54},  {{K::Delete{}}, 0xFFFF}, {{K::Home{}}, 0xFF50},
        {{K::End{}}, 0xFF57},  {{K::PageUp{}}, 0xFF55}, {{K::PageDown{}}, 0xFF56}, {{K::Space{}}, 0x20},
    };
    for (const auto& c : cases) EXPECT_EQ(c.key.keysym(), c.keysym);
    EXPECT_EQ(K::f(3), K::f(3));
    // The number takes part in equality, not just the fact that both are function keys.
    EXPECT_NE(K::f(3), K::f(4));
}

TEST(KeyVocabularyConformance, ShiftedKeyStyles) {
    struct Case {
        ShiftedKeyStyle style;
        const char* raw;
        const char* title;
    } cases[] = {
        {ShiftedKeyStyle::shiftedKeysymWithShift, "shiftedKeysymWithShift", "Shifted keysym + Shift (default)"},
        {ShiftedKeyStyle::shiftedKeysymAlone, "shiftedKeysymAlone", "Shifted keysym alone"},
        {ShiftedKeyStyle::shiftPlusBaseKey, "shiftPlusBaseKey", "Shift + base key (build 6)"},
    };
    // This must be an ASSERT: the loop indexes allShiftedKeyStyles by the size of cases, and a
    // shorter array would be read past its end.
    ASSERT_EQ(std::size(allShiftedKeyStyles), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(allShiftedKeyStyles[i], cases[i].style);
        EXPECT_EQ(rawValue(cases[i].style), cases[i].raw);
        // Titles are compared word for word, so rewording one means changing this table too.
        EXPECT_EQ(title(cases[i].style), cases[i].title);
        EXPECT_EQ(shiftedKeyStyle(cases[i].raw), cases[i].style);
    }
    // Differs from a valid name only in the case of its first letter.
    EXPECT_FALSE(shiftedKeyStyle("ShiftedKeysymAlone"));
    EXPECT_FALSE(shiftedKeyStyle(""));
}

// A run changes only when the kind of key changes. For command-c, cmdDown opens the first run,
// cDown is no modifier and opens the second, cUp joins it, and cmdUp opens the third.
TEST(KeyVocabularyConformance, Groups) {
    using G = std::vector<std::vector<KeyEvent>>;
    const KeyEvent cmdDown{0xFFEB, true}, cmdUp{0xFFEB, false}, cDown{0x63, true}, cUp{0x63, false},
        shiftDown{0xFFE1, true}, ctrlDown{0xFFE3, true}, aDown{0x61, true}, bDown{0x62, true};
    // Shift and control next to each other share a run, because which modifier it is does not
    // matter. No events give no runs, not one empty run. 0xFFEF lies one past the modifier range,
    // so it stays with the letters.
    struct Case {
        std::vector<KeyEvent> events;
        G groups;
    } cases[] = {
        {{cmdDown, cDown, cUp, cmdUp}, {{cmdDown}, {cDown, cUp}, {cmdUp}}},
        {{shiftDown, ctrlDown, aDown}, {{shiftDown, ctrlDown}, {aDown}}},
        {{}, {}},
        {{aDown}, {{aDown}}},
        {{aDown, shiftDown, bDown}, {{aDown}, {shiftDown}, {bDown}}},
        {{aDown, bDown, KeyEvent{0xFFEF, true}}, {{aDown, bDown, KeyEvent{0xFFEF, true}}}},
    };
    for (const auto& c : cases) EXPECT_EQ(KeyEventPacing::groups(c.events), c.groups);
}

// Pins the order of the lists and the values of the constants, so a change to either has to be
// made here as well.
TEST(PointerVocabularyConformance, Orders) {
    const std::vector<MouseButton> buttons(std::begin(allMouseButtons), std::end(allMouseButtons));
    EXPECT_EQ(buttons, (std::vector<MouseButton>{MouseButton::left, MouseButton::right}));
    const std::vector<HapticKind> haptics(std::begin(allHapticKinds), std::end(allHapticKinds));
    EXPECT_EQ(haptics, (std::vector<HapticKind>{HapticKind::click, HapticKind::rightClick, HapticKind::dragStart,
                                                HapticKind::dragEnd}));
    EXPECT_EQ(ScrollButtonTiming::pressSteps, 3);
    // Exact comparison of doubles works here because both sides come from the same literal.
    EXPECT_EQ(ScrollButtonTiming::repeatDelay, 0.4);
    EXPECT_EQ(ScrollButtonTiming::repeatInterval, 0.1);
    EXPECT_EQ(ScrollButtonTiming::repeatSteps, 2);
    EXPECT_EQ(ScrollAccumulator::defaultPixelsPerWheelStep, 2.5);
}

// Each unequal pair differs in a single respect, so a failure points at the one field or
// alternative that equality ignores.
TEST(PointerVocabularyConformance, Equality) {
    using ME = MouseEvent;
    EXPECT_NE((ME{ME::Scroll{0, 2, 10, 10}}), (ME{ME::Scroll{0, 2, 10, 11}}));
    EXPECT_EQ((ME{ME::Scroll{0, 2, 10, 10}}), (ME{ME::Scroll{0, 2, 10, 10}}));
    // Same button and position on both sides; only the alternative held by the variant differs.
    EXPECT_NE((ME{ME::ButtonDown{MouseButton::left, 1, 1}}), (ME{ME::ButtonUp{MouseButton::left, 1, 1}}));
    EXPECT_NE((ME{ME::ButtonDown{MouseButton::left, 1, 1}}), (ME{ME::ButtonDown{MouseButton::right, 1, 1}}));

    using PA = PointerAction;
    EXPECT_EQ((PA{PA::Scroll{3}}), (PA{PA::Scroll{3}}));
    EXPECT_NE((PA{PA::Scroll{3}}), (PA{PA::Scroll{2}}));
    EXPECT_NE((PA{PA::Scroll{3}}), (PA{PA::Click{}}));
    EXPECT_NE((PA{PA::ToggleDrag{}}), (PA{PA::ReleaseDrag{}}));

    using GO = GestureOutput;
    EXPECT_EQ((GO{GO::Haptic{HapticKind::dragEnd}}), (GO{GO::Haptic{HapticKind::dragEnd}}));
    EXPECT_NE((GO{GO::Haptic{HapticKind::dragEnd}}), (GO{GO::Haptic{HapticKind::dragStart}}));
    EXPECT_NE((GO{GO::DragLockChanged{true}}), (GO{GO::DragLockChanged{false}}));
    EXPECT_NE((GO{GO::ViewZoom{2, {1, 1}}}), (GO{GO::ViewZoom{2, {1, 2}}}));
    // A pan and a pointer move with the same numbers must still differ.
    EXPECT_NE((GO{GO::ViewPan{{1, 1}}}), (GO{GO::Mouse{ME{ME::Move{1, 1}}}}));

    const TouchConfiguration a = config(100, 200, 3);
    TouchConfiguration b = a;
    EXPECT_EQ(a, b);
    // config() sets this field to 2.0. It is the last one in the struct, so the comparison has to
    // reach the end to see the change.
    b.momentumMaxDuration = 2.5;
    EXPECT_NE(a, b);
}

// Works through carrying, sign, sensitivity, rejected input and equality, with numbers that can be
// checked by hand.
TEST(PointerVocabularyConformance, ScrollAccumulator) {
    ScrollAccumulator acc(1, false, 2.5);
    EXPECT_EQ(acc.remainder(), (Point{0, 0}));
    // 6 / 2.5 is 2.4, so 2 steps go out and 6 - 5 = 1 stays behind.
    EXPECT_EQ(acc.add(0, 6), (Point{0, 2}));
    EXPECT_EQ(acc.remainder(), (Point{0, 1}));
    // The 1 carried over plus -1.2 is -0.2: turning back uses up the old remainder first and sends
    // no step.
    EXPECT_EQ(acc.add(0, -1.2), std::nullopt);
    // 1 - 1.2 is not exactly -0.2 in binary floating point, hence the tolerance.
    EXPECT_NEAR(acc.remainder().y, -0.2, 1e-12);
    EXPECT_EQ(acc.remainder().x, 0);

    ScrollAccumulator natural(1, true, 2.5);
    // Natural scrolling flips the sign before the division, so the steps and the remainder are
    // both negative.
    EXPECT_EQ(natural.add(0, 6), (Point{0, -2}));
    EXPECT_EQ(natural.remainder(), (Point{0, -1}));

    // Travel adds up to 1, then 2, both short of 2.5. The third call makes 3, which sends one step
    // and leaves 0.5.
    ScrollAccumulator steps(1, false, 2.5);
    EXPECT_EQ(steps.add(0, 1), std::nullopt);
    EXPECT_EQ(steps.add(0, 1), std::nullopt);
    EXPECT_EQ(steps.add(0, 1), (Point{0, 1}));
    EXPECT_DOUBLE_EQ(steps.remainder().y, 0.5);
    steps.reset();
    EXPECT_EQ(steps.remainder(), (Point{0, 0}));

    ScrollAccumulator both(2, false, 2.5);
    // Sensitivity 2 doubles the travel to 10 and -5, which are exactly 4 and -2 steps, so nothing
    // is left on either axis.
    EXPECT_EQ(both.add(5, -2.5), (Point{4, -2}));
    EXPECT_EQ(both.remainder(), (Point{0, 0}));
    EXPECT_EQ(both.add(-0.5, 0.5), std::nullopt);
    // The remainder holds travel after scaling: -0.5 and 0.5 are kept as -1 and 1.
    EXPECT_EQ(both.remainder(), (Point{-1, 1}));

    // Each row has one invalid number: a step that is zero, negative or not finite, a travel that
    // is not finite, or a sensitivity that is not finite.
    struct Bad {
        double sensitivity, step, dx, dy;
    } bad[] = {
        {1, 0, 0, 10},    {1, -2.5, 0, 10},     {1, inf, 0, 10},  {1, notNumber, 0, 10}, {1, 2.5, notNumber, 0},
        {1, 2.5, 0, inf}, {1, 2.5, -inf, 0},   {notNumber, 2.5, 0, 10}, {inf, 2.5, 0, 10},
    };
    for (const auto& b : bad) {
        ScrollAccumulator a(b.sensitivity, false, b.step);
        // With a usable step and sensitivity this stores 1, so a reset to zero would show. In the
        // rows with an invalid sensitivity this call is turned away too, and the remainder stays
        // zero.
        if (std::isfinite(b.step) && b.step > 0) a.add(0, 1); // leave a remainder to keep
        const Point before = a.remainder();
        EXPECT_EQ(a.add(b.dx, b.dy), std::nullopt) << b.sensitivity << " " << b.step << " " << b.dx << " " << b.dy;
        const Point after = a.remainder();
        // NaN never equals itself, so two NaN values are matched separately.
        EXPECT_TRUE((after.x == before.x || (std::isnan(after.x) && std::isnan(before.x))) &&
                    (after.y == before.y || (std::isnan(after.y) && std::isnan(before.y))));
    }

    ScrollAccumulator x(1, false, 2.5), y(1, false, 2.5);
    EXPECT_EQ(x, y);
    x.add(0, 1);
    EXPECT_NE(x, y); // the remainder takes part in equality
}

// With start 100 and range 200, a speed of 200 gives 1 + 100/200 = 1.5 and 300 gives 2; 1000 would
// give 5.5 but is capped at 3. A speed that is not finite, or a range of zero or less, gives 1. A
// cap of 0.5 is raised to 1, so the gain never slows scrolling.
TEST(PointerVocabularyConformance, ScrollGain) {
    struct Case {
        double start, range, maxGain, speed, gain;
    } cases[] = {
        {100, 200, 3, 50, 1},     {100, 200, 3, 100, 1},   {100, 200, 3, 300, 2},       {100, 200, 3, 200, 1.5},
        {100, 200, 3, 1000, 3},   {100, 200, 3, inf, 1},   {100, 200, 3, -inf, 1},      {100, 200, 3, notNumber, 1},
        {100, 0, 3, 300, 1},      {100, -1, 3, 300, 1},    {100, 200, 0.5, 300, 1},     {100, 200, 1, 1000, 1},
        {0, 100, 10, -50, 1},
    };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(config(c.start, c.range, c.maxGain).scrollGain(c.speed), c.gain)
            << c.start << " " << c.range << " " << c.maxGain << " " << c.speed;
}
