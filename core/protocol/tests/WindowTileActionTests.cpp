/*
 * Checks that the names, wire bytes and list order of the window tile actions agree in both
 * directions, and that near misses are rejected.
 */
#include "core/protocol/WindowTileAction.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace veltrik;
using A = WindowTileAction;

TEST(WindowTileAction, RawAndWireValues) {
    const char* names[] = {"fill",       "left",           "right",           "top",    "bottom",  "leftThird",
                           "rightThird", "leftTwoThirdsTop", "rightTwoThirdsTop", "center", "restore"};
    // A fatal check, because the loop below indexes both arrays with one counter and would run
    // past the shorter one.
    ASSERT_EQ(std::size(allWindowTileActions), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const A action = allWindowTileActions[i];
        EXPECT_EQ(rawValue(action), names[i]);
        EXPECT_EQ(windowTileAction(names[i]), action);
        // Wire bytes start at 1, so index 0 is sent as 1 and index 10 as 11.
        EXPECT_EQ(wireValue(action), i + 1) << names[i];
        EXPECT_EQ(windowTileActionFromWire(std::uint8_t(i + 1)), action);
    }
    EXPECT_EQ(windowTileActionFromWire(1), A::fill);
    EXPECT_EQ(windowTileActionFromWire(11), A::restore);
    for (int wire : {0, 12, 13, 128, 255}) EXPECT_EQ(windowTileActionFromWire(std::uint8_t(wire)), std::nullopt) << wire;
    // Matching neither trims nor folds case, so each of these must fail.
    for (const char* raw : {"Fill", "FILL", " fill", "fill ", "", "leftthird", "Left Third", "full"})
        EXPECT_EQ(windowTileAction(raw), std::nullopt) << '"' << raw << '"';
    EXPECT_EQ(windowTileAction("fill"), A::fill);
}
