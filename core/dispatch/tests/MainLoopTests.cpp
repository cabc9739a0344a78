/*
 * Checks that a MainLoop runs posted work on the thread inside run(), keeps each poster's order,
 * and ends when stop() is called from an item or from another thread. The tests call run() on the
 * test's own thread, so results are read after it returns.
 */
#include "core/dispatch/MainLoop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace veltrik;

TEST(MainLoop, RunsWorkFromOtherThreadsInOrderOnTheRunningThread) {
    MainLoop loop;
    constexpr int threads = 4, perThread = 1000;
    // Appended to by loop items and read after run() returns on the same thread, so it needs no
    // lock.
    std::vector<std::vector<int>> seen(threads);
    std::atomic<bool> offThread{false};
    std::atomic<int> done{0};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            EXPECT_FALSE(loop.isCurrent());
            for (int i = 0; i < perThread; ++i)
                ASSERT_TRUE(loop.post([&, t, i] {
                    if (!loop.isCurrent()) offThread = true;
                    seen[t].push_back(i);
                    // The item that brings the count to 4 * 1000 = 4000 ends the loop; stopping
                    // earlier would drop items.
                    if (++done == threads * perThread) loop.stop();
                }));
        });
    loop.run();
    for (auto& poster : posters) poster.join();
    EXPECT_FALSE(offThread);
    EXPECT_FALSE(loop.isCurrent());
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), std::size_t(perThread));
        for (int i = 0; i < perThread; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST(MainLoop, StopDropsQueuedWorkAndRefusesLaterWork) {
    MainLoop loop;
    auto token = std::make_shared<int>(0);
    std::weak_ptr<int> watch = token;
    int ran = 0;
    loop.post([&] {
        ++ran;
        loop.stop();
    });
    loop.post([&ran, token] { ++ran; });
    // Leaves the queued closure as the sole owner, so an expired watch proves that the closure was
    // destroyed, not just skipped.
    token.reset();
    loop.run();
    EXPECT_EQ(ran, 1);
    EXPECT_TRUE(watch.expired()) << "dropped work is released when run() returns";
    EXPECT_TRUE(loop.stopped());
    EXPECT_FALSE(loop.post([&] { ++ran; }));
    loop.run(); // returns at once once stopped
    EXPECT_EQ(ran, 1);
}

TEST(MainLoop, StopFromAnotherThreadEndsAnIdleLoop) {
    MainLoop loop;
    std::thread stopper([&] {
        // Wait until the loop runs, so the stop meets a waiting loop rather than a fresh one.
        std::atomic<bool> ran{false};
        // The item writes to a local of this thread, which stays alive because the thread spins
        // until the write is seen.
        loop.post([&] { ran = true; });
        while (!ran) std::this_thread::yield();
        loop.stop();
    });
    loop.run();
    stopper.join();
    EXPECT_TRUE(loop.stopped());
}
