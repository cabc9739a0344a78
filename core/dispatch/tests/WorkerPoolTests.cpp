/*
 * Checks that a WorkerPool runs items in parallel, drops waiting ones on stop() and offers a
 * working shared pool. Items are held on a condition or a flag, so each check meets the pool in a
 * known state.
 */
#include "core/dispatch/WorkerPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace veltrik;
using namespace std::chrono_literals;

TEST(WorkerPool, RunsEveryItemOnItsThreadsSeveralAtOnce) {
    WorkerPool pool("pool", 3);
    std::mutex mutex;
    std::condition_variable changed;
    int running = 0, done = 0, peak = 0;
    bool onPool = true;
    for (int i = 0; i < 3; ++i)
        pool.post([&] {
            std::unique_lock lock(mutex);
            onPool = onPool && pool.isCurrent();
            peak = std::max(peak, ++running);
            changed.notify_all();
            // Hold until all three run together, so the pool is shown to run them in parallel.
            changed.wait_for(lock, 10s, [&] { return peak == 3; });
            --running;
            ++done;
            changed.notify_all();
        });
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 20s, [&] { return done == 3; }));
    EXPECT_EQ(peak, 3);
    EXPECT_TRUE(onPool);
    EXPECT_FALSE(pool.isCurrent());
}

TEST(WorkerPool, StopDropsPendingWorkAndRefusesMore) {
    WorkerPool pool("pool", 1);
    std::atomic<bool> release{false}, started{false};
    std::atomic<int> ran{0};
    pool.post([&] {
        started = true;
        while (!release) std::this_thread::sleep_for(1ms);
        ++ran;
    });
    while (!started) std::this_thread::sleep_for(1ms);
    // The single worker is held by the first item, so these ten stay queued until stop() drops
    // them and ran ends at 1.
    for (int i = 0; i < 10; ++i) pool.post([&] { ++ran; });
    std::thread stopper([&] { pool.stop(); });
    std::this_thread::sleep_for(20ms);
    release = true;
    stopper.join();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_FALSE(pool.post([] {}));
}

TEST(WorkerPool, TheSharedPoolRunsWork) {
    std::atomic<bool> ran{false};
    ASSERT_TRUE(WorkerPool::userInitiated()->post([&] { ran = true; }));
    // Polls for up to 2000 * 5 ms = 10 s, as the shared pool is not stopped here and so gives no
    // join to wait on.
    for (int i = 0; i < 2000 && !ran; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(ran.load());
}
