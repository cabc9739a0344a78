/*
 * Checks the window tiling actions from their identifiers through to the key events that trigger
 * them. The tests fix each action's name and number, the frame it gives on a screen, its menu
 * texts and its shortcut. Most are tables with one row per action or screen, and they go through
 * the shared action list, whose order also decides the wire numbers. The last test feeds the
 * shortcut events into the key translator, so the two are checked together and not only against
 * fixed lists.
 */
#include "core/model/HelperKeyTranslator.hpp"
#include "core/model/WindowTileAction.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrik;
using A = WindowTileAction;

// The wire number is the position in the list plus one, so 0 means no action and 11 is the last.
// Reordering the list or inserting an action in the middle would change what existing numbers
// mean.
TEST(WindowTileAction, RawAndWireValues) {
    const char* names[] = {"fill",       "left",           "right",           "top",    "bottom",  "leftThird",
                           "rightThird", "leftTwoThirdsTop", "rightTwoThirdsTop", "center", "restore"};
    // The lengths must match before the loop, which indexes both arrays with one counter; ASSERT
    // ends the test instead of reading past the shorter one.
    ASSERT_EQ(std::size(allWindowTileActions), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const A action = allWindowTileActions[i];
        EXPECT_EQ(rawValue(action), names[i]);
        EXPECT_EQ(windowTileAction(names[i]), action);
        EXPECT_EQ(wireValue(action), i + 1) << names[i];
        EXPECT_EQ(windowTileActionFromWire(std::uint8_t(i + 1)), action);
    }
    EXPECT_EQ(windowTileActionFromWire(1), A::fill);
    EXPECT_EQ(windowTileActionFromWire(11), A::restore);
    for (int wire : {0, 12, 13, 128, 255}) EXPECT_EQ(windowTileActionFromWire(std::uint8_t(wire)), std::nullopt) << wire;
    // Names must match exactly: no change of case, no trimming of spaces and no other spelling. An
    // empty name gives nullopt as well.
    for (const char* raw : {"Fill", "FILL", " fill", "fill ", "", "leftthird", "Left Third", "full", "Center", "centre"})
        EXPECT_EQ(windowTileAction(raw), std::nullopt) << '"' << raw << '"';
    EXPECT_EQ(windowTileAction("fill"), A::fill);
}

namespace {
Rect R(double x, double y, double w, double h) { return Rect{{x, y}, {w, h}}; }
} // namespace

TEST(WindowTileAction, Frames) {
    const Rect anyWindow = R(10, 10, 400, 300);
    struct Case {
        const char* name;
        A action;
        Rect visible;
        Rect window;
        std::optional<Rect> frame;
    };
    // These sizes do not divide evenly: half of 1511 is 755.5 and a third of 1000 is 333.33, so
    // the expected frames show where the rounding falls.
    const Rect v1 = R(0, 25, 1511, 957), v2 = R(0, 0, 1000, 800);
    // Edges are floored and the size is the difference between them. On v1 the middle is
    // floor(755.5) = 755, so the left half is 755 wide and the right half 1511 - 755 = 756. On the
    // screen at -1511 the middle is -755.5, which floors to -756, where truncation would give
    // -755. For centring, the window's size is capped to the screen and floored first: 300.7
    // becomes 300, and (1000 - 300) / 2 = 350, whereas the unfloored width would give 349.
    const Case cases[] = {
        {"left half", A::left, v1, anyWindow, R(0, 25, 755, 957)},
        {"right half", A::right, v1, anyWindow, R(755, 25, 756, 957)},
        {"fill", A::fill, v1, anyWindow, R(0, 25, 1511, 957)},
        {"top half", A::top, v1, anyWindow, R(0, 25, 1511, 478)},
        {"bottom half", A::bottom, v1, anyWindow, R(0, 503, 1511, 479)},
        {"left third", A::leftThird, v2, anyWindow, R(0, 0, 333, 800)},
        {"right third", A::rightThird, v2, anyWindow, R(666, 0, 334, 800)},
        {"left two thirds top", A::leftTwoThirdsTop, v2, anyWindow, R(0, 0, 666, 533)},
        {"right two thirds top", A::rightTwoThirdsTop, v2, anyWindow, R(333, 0, 667, 533)},
        {"center shrinks a wide window", A::center, R(0, 25, 1440, 875), R(0, 0, 2000, 500), R(0, 212, 1440, 500)},
        {"center keeps a small window", A::center, v2, R(900, 700, 301, 201), R(349, 299, 301, 201)},
        {"center floors a fractional size", A::center, v2, R(0, 0, 300.7, 200.2), R(350, 300, 300, 200)},
        {"center of a too tall window", A::center, v2, R(0, 0, 100, 5000), R(450, 0, 100, 800)},
        // Edges are floored, not truncated and not the sizes: negative and fractional origins.
        {"left half on a screen to the left", A::left, R(-1511, 25, 1511, 957), anyWindow, R(-1511, 25, 755, 957)},
        {"right half on a screen to the left", A::right, R(-1511, 25, 1511, 957), anyWindow, R(-756, 25, 756, 957)},
        {"fractional visible frame", A::fill, R(0.5, 24.9, 100.4, 50.2), anyWindow, R(0, 24, 100, 51)},
        {"fractional right half", A::right, R(0.5, -0.5, 101, 10), anyWindow, R(51, -1, 50, 10)},
        {"restore has no frame", A::restore, v1, anyWindow, std::nullopt},
        {"restore of an empty screen", A::restore, R(0, 0, 0, 0), R(0, 0, 0, 0), std::nullopt},
        {"fill rounds a fractional frame outwards", A::fill, R(0.5, 0.5, 100.7, 50.2), anyWindow, R(0, 0, 101, 50)},
        {"left half of a screen at -1440", A::left, R(-1440, 0, 1440, 900), anyWindow, R(-1440, 0, 720, 900)},
        {"right half of a screen at -1440", A::right, R(-1440, 0, 1440, 900), anyWindow, R(-720, 0, 720, 900)},
        {"-100.5 floors to -101", A::left, R(-100.5, 0, 201, 100), anyWindow, R(-101, 0, 101, 100)},
        {"center of a window off the screen", A::center, R(0, 25, 1440, 875), R(900, 900, 400, 300), R(520, 312, 400, 300)},
        {"center floors a fractional size below a menu bar", A::center, R(0, 25, 1440, 875), R(0, 0, 400.7, 300.2),
         R(520, 312, 400, 300)},
        {"center of a window larger every way", A::center, R(0, 0, 1001, 801), R(0, 0, 2000, 2000), R(0, 0, 1001, 801)},
    };
    for (const auto& c : cases) EXPECT_EQ(frame(c.action, c.visible, c.window), c.frame) << c.name;

    // Neighbouring tiles meet exactly whatever the screen.
    for (double w : {1511.0, 1512.0, 1000.0, 1001.0, 1002.0, 333.3}) {
        // The fractional origin and height keep the shared edges off whole numbers. For a width of
        // 1511 the middle is -7.25 + 755.5 = 748.25, and both halves must put it at 748. Flooring
        // widths instead of edges could leave a gap or an overlap of one unit.
        const Rect v = R(-7.25, 3, w, 600.5);
        // Dereferencing the optional is valid here because these actions have a frame; restore is
        // the one that gives none.
        const Rect l = *frame(A::left, v, anyWindow), r = *frame(A::right, v, anyWindow);
        EXPECT_EQ(l.maxX(), r.minX()) << w;
        const Rect t = *frame(A::top, v, anyWindow), b = *frame(A::bottom, v, anyWindow);
        EXPECT_EQ(t.maxY(), b.minY()) << w;
        // These pairs meet at the two-thirds line, and the next pair at the one-third line, so
        // both dividing lines are covered.
        const Rect l2 = *frame(A::leftTwoThirdsTop, v, anyWindow), r1 = *frame(A::rightThird, v, anyWindow);
        EXPECT_EQ(l2.maxX(), r1.minX()) << w;
        const Rect l1 = *frame(A::leftThird, v, anyWindow), r2 = *frame(A::rightTwoThirdsTop, v, anyWindow);
        EXPECT_EQ(l1.maxX(), r2.minX()) << w;
    }
}

TEST(WindowTileAction, TitlesPreviewsAndShortcuts) {
    struct Case {
        A action;
        const char* title;
        const char* shortTitle;
        std::optional<Rect> unit;
        bool basic;
        std::uint32_t keysym;
        std::string keyEquivalent;
        std::string shortcutText;
    };
    const double third = 1.0 / 3, twoThirds = 2.0 / 3;
    // The length is given explicitly because a string made from the literal "\0" would stop at the
    // terminator and be empty. Actions without a key have the modifier prefix followed by this one
    // zero character.
    const std::string nul(1, '\0');
    const Case cases[] = {
        {A::fill, "Fill", "Full", R(0, 0, 1, 1), true, 0x66, "^~@f", "\u2303\u2325\u2318F"},
        {A::left, "Left", "Left \u00BD", R(0, 0, 0.5, 1), true, 0xFF51, "^~@\uF702", "\u2303\u2325\u2318\u2190"},
        {A::right, "Right", "Right \u00BD", R(0.5, 0, 0.5, 1), true, 0xFF53, "^~@\uF703", "\u2303\u2325\u2318\u2192"},
        {A::top, "Top", "Top \u00BD", R(0, 0, 1, 0.5), true, 0xFF52, "^~@\uF700", "\u2303\u2325\u2318\u2191"},
        {A::bottom, "Bottom", "Bottom \u00BD", R(0, 0.5, 1, 0.5), true, 0xFF54, "^~@\uF701",
         "\u2303\u2325\u2318\u2193"},
        {A::leftThird, "Left Third", "Left \u2153", R(0, 0, third, 1), false, 0, "^~@" + nul,
         "\u2303\u2325\u2318" + nul},
        {A::rightThird, "Right Third", "Right \u2153", R(twoThirds, 0, third, 1), false, 0, "^~@" + nul,
         "\u2303\u2325\u2318" + nul},
        {A::leftTwoThirdsTop, "Left Two Thirds, Top Two Thirds", "L \u2154 top", R(0, 0, twoThirds, twoThirds),
         false, 0, "^~@" + nul, "\u2303\u2325\u2318" + nul},
        {A::rightTwoThirdsTop, "Right Two Thirds, Top Two Thirds", "R \u2154 top", R(third, 0, twoThirds, twoThirds),
         false, 0, "^~@" + nul, "\u2303\u2325\u2318" + nul},
        {A::center, "Center", "Center", R(0.25, 0.2, 0.5, 0.6), true, 0x63, "^~@c", "\u2303\u2325\u2318C"},
        {A::restore, "Return to Previous Size", "Restore", std::nullopt, true, 0x72, "^~@r", "\u2303\u2325\u2318R"},
    };
    // Without this check, a newly added action could be missing from the table and go untested.
    ASSERT_EQ(std::size(cases), std::size(allWindowTileActions));
    for (const auto& c : cases) {
        const auto name = rawValue(c.action);
        EXPECT_EQ(title(c.action), c.title) << name;
        EXPECT_EQ(shortTitle(c.action), c.shortTitle) << name;
        // Unit frames are fractions of the screen and are compared exactly, so the thirds must be
        // the same doubles as 1.0 / 3 and 2.0 / 3, not rounded decimals.
        EXPECT_EQ(unitFrame(c.action), c.unit) << name;
        EXPECT_EQ(isBasic(c.action), c.basic) << name;
        EXPECT_EQ(keysym(c.action), c.keysym) << name;
        EXPECT_EQ(keyEquivalent(c.action), c.keyEquivalent) << name;
        EXPECT_EQ(shortcutText(c.action), c.shortcutText) << name;
        // Each part of the path, the first included, is preceded by the byte 0x1B. The title is
        // appended as a separate string because a hex escape takes in as many hex digits as
        // follow: "\x1BFill" in one literal would read the F as part of the escape.
        EXPECT_EQ(menuPath(c.action), "\x1BWindow\x1BMove & Resize\x1B" + std::string(c.title)) << name;
    }
    EXPECT_EQ(menuPath(A::left), "\x1BWindow\x1BMove & Resize\x1BLeft");
    // The exact bytes of one short title and one shortcut text.
    EXPECT_EQ(shortTitle(A::leftThird), "Left \xE2\x85\x93");
    EXPECT_EQ(shortcutText(A::left), "\xE2\x8C\x83\xE2\x8C\xA5\xE2\x8C\x98\xE2\x86\x90");

    // The short list holds the actions marked basic in the table above, in menu order. They are
    // also the ones whose keysym is not zero.
    EXPECT_EQ(std::vector<A>(std::begin(windowTileActionBasicCases), std::end(windowTileActionBasicCases)),
              (std::vector<A>{A::fill, A::left, A::right, A::top, A::bottom, A::center, A::restore}));
    EXPECT_EQ(std::vector<KeyModifier>(std::begin(windowTileActionShortcutModifiers),
                                       std::end(windowTileActionShortcutModifiers)),
              (std::vector<KeyModifier>{KeyModifier::control, KeyModifier::option, KeyModifier::command}));
}

TEST(WindowTileAction, ShortcutEvents) {
    using Events = std::vector<KeyEvent>;
    struct Case {
        const char* name;
        A action;
        bool alternative;
        Events events;
    };
    // The three modifiers go down, the key is pressed and released, and the modifiers come up in
    // reverse order, eight events in all. The alternative form swaps the second and third modifier
    // keysyms and keeps the first. An action without a key gives an empty list, so no modifier is
    // pressed for nothing.
    const Case cases[] = {
        {"top", A::top, false,
         {{0xFFE3, true}, {0xFFE9, true}, {0xFFEB, true}, {0xFF52, true}, {0xFF52, false}, {0xFFEB, false},
          {0xFFE9, false}, {0xFFE3, false}}},
        {"top with alternative keysyms", A::top, true,
         {{0xFFE3, true}, {0xFFE7, true}, {0xFFED, true}, {0xFF52, true}, {0xFF52, false}, {0xFFED, false},
          {0xFFE7, false}, {0xFFE3, false}}},
        {"restore", A::restore, false,
         {{0xFFE3, true}, {0xFFE9, true}, {0xFFEB, true}, {0x72, true}, {0x72, false}, {0xFFEB, false},
          {0xFFE9, false}, {0xFFE3, false}}},
        {"fill with alternative keysyms", A::fill, true,
         {{0xFFE3, true}, {0xFFE7, true}, {0xFFED, true}, {0x66, true}, {0x66, false}, {0xFFED, false},
          {0xFFE7, false}, {0xFFE3, false}}},
        {"left third", A::leftThird, false, {}},
        {"left third with alternative keysyms", A::leftThird, true, {}},
        {"right third", A::rightThird, true, {}},
        {"left two thirds", A::leftTwoThirdsTop, false, {}},
        {"right two thirds", A::rightTwoThirdsTop, true, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(shortcutEvents(c.action, c.alternative), c.events) << c.name;

    // Both keysym choices reach the helper as the same control-option-command chord.
    using E = HelperInputEvent;
    using Mods = HelperModifiers;
    auto key = [](std::uint16_t code, bool isDown, Mods m = {}) { return E{E::Key{code, isDown, m}}; };
    // The modifier set as it grows while the chord goes down: one key, then two, then all three.
    const Mods control = Mods::control, co{Mods::control, Mods::option}, chord{Mods::control, Mods::option, Mods::command};
    for (bool alternative : {false, true}) {
        HelperKeyTranslator translator;
        // Each event carries the modifiers as they stand after it. Pressing 59 already reports
        // control, and releasing 55 reports only control and option, so the final release of 59
        // carries none.
        EXPECT_EQ(translator.translate(shortcutEvents(A::top, alternative)),
                  (std::vector<E>{key(59, true, control), key(58, true, co), key(55, true, chord), key(126, true, chord),
                                  key(126, false, chord), key(55, false, co), key(58, false, control), key(59, false)}))
            << alternative;
        // Index 3 is the key press itself, after the three modifier presses. The translator is
        // reused on purpose of the check: the earlier chord ended with its keys released, so this
        // one must again show exactly the full chord. If the list were too short, at() would throw
        // instead of reading past the end.
        EXPECT_EQ(translator.translate(shortcutEvents(A::center, alternative)).at(3), key(8, true, chord));
    }
}
