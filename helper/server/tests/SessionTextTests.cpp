/*
 * Pins down how SessionText turns session data into log text, cleans text sent by a peer and spots
 * coordinates that are not finite. The first two tests run tables of inputs and exact results; the
 * third checks single events and commands.
 */
#include "helper/server/SessionText.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace veltrik;

TEST(SessionText, DescribesEventsAndCommandsOnOneLine) {
    struct Case {
        std::string text, expected;
    };
    // Whole numbers print without decimals and modifiers as their raw value, 8 for command. In
    // text the quote is escaped and the newline dropped, which keeps the description on one line.
    const Case cases[] = {
        {SessionText::describe(HelperInputEvent{HelperInputEvent::MouseMove{10, 20.5}}), "mouseMove(x: 10, y: 20.5)"},
        {SessionText::describe(HelperInputEvent{HelperInputEvent::MouseButton{HelperMouseButton::right, true, 1, 2}}),
         "mouseButton(button: right, isDown: true, x: 1, y: 2)"},
        {SessionText::describe(HelperInputEvent{HelperInputEvent::Key{36, false, HelperModifiers::command}}),
         "key(code: 36, isDown: false, modifiers: 8)"},
        {SessionText::describe(HelperInputEvent{HelperInputEvent::Text{"a\"b\nc"}}), "text(\"a\\\"bc\")"},
        {SessionText::describe(HelperWindowCommand{HelperWindowCommand::Tile{WindowTileAction::leftThird}}),
         "tile(leftThird)"},
        {SessionText::describe(HelperWindowCommand{HelperWindowCommand::MoveTo{3, -4}}), "moveTo(dx: 3, dy: -4)"},
        {SessionText::describe(HelperWindowCommand{HelperWindowCommand::MissionControl{}}), "missionControl"},
        {SessionText::describe(std::vector<HelperVideoCodec>{HelperVideoCodec::hevc, HelperVideoCodec::h264}),
         "[hevc, h264]"},
        {SessionText::describe(std::vector<HelperVideoCodec>{}), "[]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected);
}

TEST(SessionText, PeerTextLosesControlsAndLength) {
    struct Case {
        std::string in, expected;
        std::size_t max;
    };
    // Control characters are removed, not replaced by spaces. Of the escape sequence only the ESC
    // byte goes, and the printable "[2J" stays. The literal before "dir" is split because d is a
    // hex digit and would otherwise extend \xAE.
    const Case cases[] = {
        {"Anna's iPad", "Anna's iPad", 64},
        {"evil\x1b[2Jname\r\n", "evil[2Jname", 64},
        {"tab\there\x7f", "tabhere", 64},
        {"caf\xC3\xA9 \xE2\x80\xAE" "dir", "caf\xC3\xA9 dir", 64},   // a bidi override is dropped
        {"bad\xFF byte", "bad\xEF\xBF\xBD byte", 64},              // invalid UTF-8 becomes U+FFFD
        {"\xC3\xA9\xC3\xA9\xC3\xA9", "\xC3\xA9\xC3\xA9", 2},         // cut by characters, not bytes
        {std::string(100, 'x'), std::string(64, 'x'), 64},
    };
    // The input is printed on failure, since the loop has one assertion for the whole table.
    for (const auto& c : cases) EXPECT_EQ(SessionText::peerText(c.in, c.max), c.expected) << c.in;
}

TEST(SessionText, NonFiniteCoordinatesAreCaught) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_TRUE(SessionText::isFinite(HelperInputEvent{HelperInputEvent::MouseMove{1, 2}}));
    // One bad field is enough, whichever it is: here the first, in the scroll the second, in the
    // transform the third.
    EXPECT_FALSE(SessionText::isFinite(HelperInputEvent{HelperInputEvent::MouseMove{nan, 2}}));
    EXPECT_FALSE(SessionText::isFinite(HelperInputEvent{HelperInputEvent::Scroll{0, inf, 1, 1}}));
    // Events and commands without coordinates, such as a key or SizeBegin, count as finite.
    EXPECT_TRUE(SessionText::isFinite(HelperInputEvent{HelperInputEvent::Key{1, true, {}}}));
    EXPECT_FALSE(SessionText::isFinite(HelperWindowCommand{HelperWindowCommand::TransformTo{0, 0, nan, 0}}));
    EXPECT_TRUE(SessionText::isFinite(HelperWindowCommand{HelperWindowCommand::SizeBegin{}}));
}
