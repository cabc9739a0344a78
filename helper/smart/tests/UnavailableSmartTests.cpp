/*
 * Checks the planner and selector as they come from make() and shared(), with no fixture behind
 * them: they find nothing, yet still answer through their callbacks.
 */
#include "helper/smart/SmartPlanner.hpp"
#include "helper/smart/SmartSelector.hpp"

#include <gtest/gtest.h>

using namespace veltrik;

TEST(UnavailableSmart, FindsNothingAndSaysSo) {
    auto planner = SmartPlanner::make();
    SmartVoiceCommand command;
    command.target = SmartTargetKind::phrases;
    command.startPhrase = "hello";
    // The same command planned twice gets a new id each time, counted from 1.
    const auto first = planner->plan(command, HelperDisplayMapping{{1, 1}, {0, 0}, {1, 1}}, nullptr);
    const auto second = planner->plan(command, HelperDisplayMapping{{1, 1}, {0, 0}, {1, 1}}, nullptr);
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(second.id, 2u);
    EXPECT_EQ(first.method, SmartSelectResult::Method::none);
    EXPECT_TRUE(first.words.empty());

    std::optional<SmartSelectResult> committed;
    // The answer must arrive before commit returns, since the next line reads it. By then a second
    // plan has been made.
    planner->commit(first.id, 0, 0, nullptr, [&](const SmartSelectResult& r) { committed = r; });
    ASSERT_TRUE(committed);
    EXPECT_EQ(committed->method, SmartSelectResult::Method::none);
    EXPECT_EQ(committed->detail, "That preview expired; try again.");

    auto selector = SmartSelector::shared();
    EXPECT_FALSE(selector->selectByOCR(command, nullptr));
    std::optional<SmartSelectResult> selected;
    selector->select(command, nullptr, [&](const SmartSelectResult& r) { selected = r; });
    ASSERT_TRUE(selected);
    EXPECT_EQ(selected->method, SmartSelectResult::Method::none);
}
