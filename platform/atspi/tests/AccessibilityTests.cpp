/*
 * Checks the offset conversions, the limit on string values, the role names, the watch tokens and
 * how the AT-SPI backend behaves without a bus. Most tests run a table of cases and print the
 * failing case's input or label. MemoryAccessibility supplies the elements, so no desktop or
 * running bus is needed.
 */
#include "platform/atspi/AccessibilityStringValue.hpp"
#include "platform/atspi/AtspiAccessibility.hpp"
#include "platform/atspi/AtspiRoles.hpp"
#include "platform/atspi/MemoryAccessibility.hpp"
#include "platform/atspi/TextInputRoles.hpp"
#include "platform/atspi/Utf16Offsets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace veltrik;

TEST(Utf16Offsets, ConvertBetweenCodePointsAndUnits) {
    // "a😀é𝄞b": a (1 unit), U+1F600 (2), é (1), U+1D11E (2), b (1).
    const std::string text = "a\xF0\x9F\x98\x80\xC3\xA9\xF0\x9D\x84\x9E" "b";
    struct Case { std::int64_t codePoints, units; };
    // Units add up along the text: 3 code points are 1 + 2 + 1 = 4 units. 9 lies past the end and
    // clamps to the full 7; -2 clamps to 0.
    const Case cases[] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {4, 6}, {5, 7}, {9, 7}, {-2, 0}};
    for (const auto& c : cases) EXPECT_EQ(utf16Offset(text, c.codePoints), c.units) << c.codePoints;
    struct Back { std::int64_t units, codePoints; };
    // Offsets inside a surrogate pair (2 and 5) count as the start of the pair.
    const Back backs[] = {{0, 0}, {1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 3}, {6, 4}, {7, 5}, {100, 5}, {-1, 0}};
    for (const auto& b : backs) EXPECT_EQ(codePointOffset(text, b.units), b.codePoints) << b.units;
    EXPECT_EQ(utf16Length(text), 7);
    EXPECT_EQ(utf16Length(""), 0);
}

TEST(AccessibilityStringValue, OnlyNonEmptyTextUpToTheLimit) {
    MemoryAccessibility ax;
    // Adds a fresh node for each case, so no case sees the value of an earlier one.
    const auto make = [&](std::optional<AccessibleValue> value) {
        MemoryAccessibility::Node n;
        n.value = std::move(value);
        return ax.element(ax.add(n));
    };
    const std::string limit(400'000, 'x');
    const std::string over(400'001, 'x');
    // 200,000 emoji are 400,000 units in 200,000 code points; one more is over the limit.
    std::string emoji;
    // Each emoji is four bytes, so this string is 800,000 bytes long; a limit counted in bytes
    // would wrongly refuse it, and one counted in code points would accept the longer case below.
    for (int i = 0; i < 200'000; ++i) emoji += "\xF0\x9F\x98\x80";
    struct Case {
        const char* what;
        std::optional<AccessibleValue> value;
        bool kept;
    };
    const Case cases[] = {
        {"no value", std::nullopt, false},
        {"a number", AccessibleValue{42.0}, false},
        {"an empty string", AccessibleValue{std::string()}, false},
        {"400,000 units", AccessibleValue{limit}, true},
        {"400,001 units", AccessibleValue{over}, false},
        {"400,000 units of emoji", AccessibleValue{emoji}, true},
        {"400,001 units with emoji", AccessibleValue{emoji + "x"}, false},
        {"text", AccessibleValue{std::string("Hello")}, true},
    };
    for (const auto& c : cases) {
        auto value = accessibilityStringValue(ax, make(c.value));
        EXPECT_EQ(value.has_value(), c.kept) << c.what;
        // A kept value must come back whole, not cut to the limit. The std::get is valid because
        // the kept cases all hold strings.
        if (value) {
            EXPECT_EQ(*value, std::get<std::string>(*c.value)) << c.what;
        }
    }
    // The same text that was kept above must give nothing once the tree cannot be reached.
    ax.reachable = false;
    EXPECT_FALSE(accessibilityStringValue(ax, make(AccessibleValue{std::string("Hello")})));
}

TEST(TextInputRoles, AreTheFourTextRoles) {
    EXPECT_EQ(textInputRoles(),
              (std::unordered_set<std::string>{"AXTextArea", "AXTextField", "AXComboBox", "AXSearchField"}));
    // Equal addresses show that both calls return the same set and not a copy.
    EXPECT_EQ(&textInputRoles(), &textInputRoles());
}

TEST(AtspiRoles, TextRolesMapToTheNamesTheRecordsUse) {
    struct Case { AtspiRole role; bool singleLine; const char* name; };
    // Only the plain text role is listed with both flags, giving a field or an area; an entry
    // stays a field even with singleLine false. The invalid role must still yield a name,
    // "AXUnknown".
    const Case cases[] = {
        {ATSPI_ROLE_TEXT, true, "AXTextField"},     {ATSPI_ROLE_TEXT, false, "AXTextArea"},
        {ATSPI_ROLE_ENTRY, false, "AXTextField"},   {ATSPI_ROLE_PASSWORD_TEXT, true, "AXTextField"},
        {ATSPI_ROLE_COMBO_BOX, true, "AXComboBox"}, {ATSPI_ROLE_PUSH_BUTTON, false, "AXButton"},
        {ATSPI_ROLE_CHECK_BOX, false, "AXCheckBox"}, {ATSPI_ROLE_SCROLL_BAR, false, "AXScrollBar"},
        {ATSPI_ROLE_LINK, false, "AXLink"},         {ATSPI_ROLE_INVALID, false, "AXUnknown"},
    };
    for (const auto& c : cases) EXPECT_EQ(axRoleName(c.role, c.singleLine), c.name) << c.name;
    EXPECT_EQ(axSubroleName(ATSPI_ROLE_PASSWORD_TEXT), "AXSecureTextField");
    // A role without a special subrole gives no value, not an empty string.
    EXPECT_EQ(axSubroleName(ATSPI_ROLE_ENTRY), std::nullopt);
}

TEST(AccessibilityWatchers, NoCallAfterTheTokenIsDropped) {
    MemoryAccessibility ax;
    int calls = 0;
    // The callback refers to calls, which is declared before the token and so outlives it.
    auto token = ax.watch(7, [&] { ++calls; });
    ax.emit(7);
    // The watch is for process 7, so an event for process 8 must leave the count at 1.
    ax.emit(8);
    EXPECT_EQ(calls, 1);
    token.reset();
    ax.emit(7);
    EXPECT_EQ(calls, 1);
}

TEST(AtspiAccessibility, WithoutABusEveryReadFailsSoftAndAtOnce) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/veltrik-bus", 1);
    ::unsetenv("DISPLAY");
    ::unsetenv("AT_SPI_BUS_ADDRESS");
    // The clock starts before the backend is made, so time spent trying to connect counts too.
    const auto started = std::chrono::steady_clock::now();
    auto ax = makeAtspiAccessibility();
    EXPECT_FALSE(ax->available());
    EXPECT_FALSE(ax->application(1));
    EXPECT_FALSE(ax->focusedElement(1));
    MemoryAccessibility other;
    // An element made by another implementation: the backend must turn it down in reads and writes
    // instead of taking its handle for one of its own.
    const auto foreign = other.element(other.add({}));
    EXPECT_FALSE(ax->role(foreign));
    EXPECT_FALSE(ax->selectedRange(foreign));
    EXPECT_FALSE(ax->setSelectedRange(foreign, {0, 0}));
    EXPECT_TRUE(ax->children(foreign).empty());
    // A watch still returns a token, so callers can hold one whether or not a bus exists.
    EXPECT_TRUE(ax->watch(1, [] {}));
    // Bounds the whole sequence, so a call that waits long for a missing bus fails the test.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}
