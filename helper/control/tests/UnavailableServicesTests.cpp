/*
 * Pins down how BigUI behaves where it is unavailable: a request is still answered, with level 0
 * and a note, and scheduling a restore still advances the token. Both tests use the one shared
 * instance, so state carries over between them.
 */
#include "helper/control/BigUI.hpp"
#include "helper/control/InputInjector.hpp"
#include "helper/control/WindowTracker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

using namespace veltrik;

TEST(UnavailableBigUI, AnswersLevelZeroWithoutChangingAnything) {
    auto bigUI = BigUI::shared();
    ASSERT_EQ(bigUI, BigUI::shared());
    std::promise<std::tuple<std::uint8_t, std::string, bool>> answered;
    bigUI->request(2, "device", [&](std::uint8_t level, std::string note, bool changed) {
        answered.set_value({level, note, changed});
    });
    // The promise keeps its value, so an answer given before this line isn't lost.
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto [level, note, changed] = future.get();
    EXPECT_EQ(level, 0);
    EXPECT_EQ(note, "Big UI is not available yet");
    EXPECT_FALSE(changed);
    std::lock_guard hold(bigUI->lock);
    EXPECT_FALSE(bigUI->restore());
}

TEST(UnavailableBigUI, ScheduledRestoresStillMoveTheToken) {
    auto bigUI = BigUI::shared();
    std::int64_t before;
    {
        std::lock_guard hold(bigUI->lock);
        // Compared relatively, as earlier users of the shared instance may have moved it.
        before = bigUI->pendingRestore;
    }
    bigUI->scheduleRestore(20.0);
    std::lock_guard hold(bigUI->lock);
    EXPECT_EQ(bigUI->pendingRestore, before + 1);
}
