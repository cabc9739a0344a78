/*
 * Exercises SerialQueue against real time: order, thread naming, timers, stopping and teardown. An
 * empty runSync() serves as a barrier in many tests: it is posted behind earlier work, so once it
 * returns that work has run and plain variables written by it can be read. Timing checks mostly
 * set lower bounds or allow generous waits, so a slow machine does not fail them.
 */
#include "core/dispatch/SerialQueue.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace veltrik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(SerialQueue, RunsPostedWorkInOrderOnItsNamedThread) {
    SerialQueue queue("veltrik.server");
    std::vector<int> seen;
    std::string threadName;
    for (int i = 0; i < 10000; ++i) queue.post([&seen, i] { seen.push_back(i); });
    // Queued behind the 10000 items, so its return means seen is complete and can be read here
    // without a lock.
    ASSERT_TRUE(queue.runSync([&] {
        // Room for the 15 bytes Linux allows plus the terminating null.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        threadName = name;
        EXPECT_TRUE(queue.isCurrent());
    }));
    EXPECT_FALSE(queue.isCurrent());
    ASSERT_EQ(seen.size(), 10000u);
    for (int i = 0; i < 10000; ++i) ASSERT_EQ(seen[i], i);
    EXPECT_EQ(threadName, "veltrik.server");
}

TEST(SerialQueue, LongNamesAreCutToTheThreadNameLimit) {
    SerialQueue queue("veltrik.synthetic");
    std::string threadName;
    queue.runSync([&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        threadName = name;
    });
    // The full name has 17 bytes and the thread keeps the first 15, while name() still returns it
    // whole.
    EXPECT_EQ(threadName, "veltrik.synthet");
    EXPECT_EQ(queue.name(), "veltrik.synthetic");
}

TEST(SerialQueue, PostsFromManyThreadsKeepEachThreadsOrderAndNeverOverlap) {
    SerialQueue queue("order");
    constexpr int threads = 8, perThread = 2000;
    std::vector<std::vector<int>> seen(threads);
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::vector<std::thread> posters;
    for (int t = 0; t < threads; ++t)
        posters.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i)
                queue.post([&, t, i] {
                    // fetch_add returns the previous count, so anything but 0 means another item
                    // is still between the add and the subtract.
                    if (running.fetch_add(1) != 0) overlapped = true;
                    seen[t].push_back(i);
                    running.fetch_sub(1);
                });
        });
    // The posters must finish first; only then does the barrier below stand behind all 8 * 2000
    // items.
    for (auto& p : posters) p.join();
    queue.runSync([] {});
    EXPECT_FALSE(overlapped.load());
    for (int t = 0; t < threads; ++t) {
        ASSERT_EQ(seen[t].size(), size_t(perThread));
        for (int i = 0; i < perThread; ++i) ASSERT_EQ(seen[t][i], i);
    }
}

TEST(SerialQueue, DelayedWorkRunsNoEarlierThanAsked) {
    SerialQueue queue("delay");
    std::vector<std::promise<Clock::time_point>> fired(4);
    const double delays[] = {0.0, 0.01, 0.05, 0.12};
    // Taken before any timer is scheduled, so the measured wait can exceed the delay but not fall
    // short of it.
    const auto start = Clock::now();
    for (size_t i = 0; i < 4; ++i)
        queue.postAfter(delays[i], [&fired, i] { fired[i].set_value(Clock::now()); });
    for (size_t i = 0; i < 4; ++i) {
        auto f = fired[i].get_future();
        ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "delay " << delays[i];
        const double waited = std::chrono::duration<double>(f.get() - start).count();
        EXPECT_GE(waited, delays[i]) << "delay " << delays[i];
    }
}

TEST(SerialQueue, DelayedWorkKeepsOrderByDeadline) {
    SerialQueue queue("deadline");
    std::vector<int> seen;
    std::promise<void> done;
    // Posted first but due last: the deadlines of 60, 20 and 40 ms must give 1, 2, 3. Its promise
    // is set after the final push, so seen is complete when the test reads it.
    queue.postAfter(0.06, [&] { seen.push_back(3); done.set_value(); });
    queue.postAfter(0.02, [&] { seen.push_back(1); });
    queue.postAfter(0.04, [&] { seen.push_back(2); });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
}

TEST(SerialQueue, CancelledDelayedWorkNeverRuns) {
    SerialQueue queue("cancel");
    std::atomic<int> runs{0};
    auto timer = queue.postAfter(0.05, [&] { ++runs; });
    EXPECT_TRUE(timer.active());
    timer.cancel();
    // The second call finds the flag already set and returns without posting another cancellation.
    timer.cancel();
    EXPECT_FALSE(timer.active());
    // Sleeps well past the 50 ms deadline, so a timer that had survived would have fired by now.
    std::this_thread::sleep_for(150ms);
    queue.runSync([] {});
    EXPECT_EQ(runs.load(), 0);
}

TEST(SerialQueue, RepeatingTimerTicksUntilCancelledOnItsQueue) {
    SerialQueue queue("repeat");
    std::atomic<int> ticks{0};
    Timer timer;
    std::promise<void> five;
    // Creating the timer on the queue's thread keeps that thread busy until timer is assigned, so
    // the first tick cannot use an empty handle.
    queue.runSync([&] {
        timer = queue.every(0.01, [&] {
            if (++ticks == 5) {
                timer.cancel(); // on the queue: no further tick may run
                five.set_value();
            }
        });
    });
    ASSERT_EQ(five.get_future().wait_for(5s), std::future_status::ready);
    // Long enough for about eight more ticks of 10 ms, had the timer been armed again after the
    // fifth.
    std::this_thread::sleep_for(80ms);
    queue.runSync([] {});
    EXPECT_EQ(ticks.load(), 5);
    EXPECT_FALSE(timer.active());
}

TEST(SerialQueue, RepeatingTimerHonoursItsFirstDelayAndInterval) {
    SerialQueue queue("interval");
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    const auto start = Clock::now();
    auto timer = queue.every(0.03, [&] {
        std::lock_guard lock(mutex);
        times.push_back(Clock::now());
    }, 0.0);
    std::this_thread::sleep_for(200ms);
    timer.cancel();
    queue.runSync([] {});
    std::lock_guard lock(mutex);
    // Ticks are due at 0, 30, 60 ms and so on up to 180, seven in the 200 ms; asking for three
    // leaves room for a slow machine.
    ASSERT_GE(times.size(), 3u);
    for (size_t i = 0; i < times.size(); ++i) {
        // Deadlines are start + i·interval; a tick never comes before its deadline.
        const double at = std::chrono::duration<double>(times[i] - start).count();
        // Allows 1 ms of slack: tick 2 may come no earlier than 59 ms after start.
        EXPECT_GE(at, 0.03 * double(i) - 1e-3) << "tick " << i;
    }
}

TEST(SerialQueue, StopWithPendingWorkRunsNothingTwiceAndRefusesNewWork) {
    for (int round = 0; round < 20; ++round) {
        auto queue = std::make_unique<SerialQueue>("stop");
        std::vector<std::atomic<int>> runs(500);
        std::atomic<bool> release{false};
        // Holds the queue's thread so that the 500 items and the timer are still pending when
        // stop() is called.
        queue->post([&] {
            while (!release.load()) std::this_thread::sleep_for(1ms);
        });
        for (size_t i = 0; i < runs.size(); ++i) queue->post([&runs, i] { ++runs[i]; });
        std::atomic<int> delayedRuns{0};
        auto delayed = queue->postAfter(0.01, [&delayedRuns] { ++delayedRuns; });
        std::thread stopper([&] { queue->stop(); });
        // Gives the stopper time to reach stop(), which then waits in its join until the item is
        // released. If it is late some items do run, so the checks below ask for at most one run,
        // not zero.
        std::this_thread::sleep_for(2ms);
        release = true;
        stopper.join();
        EXPECT_TRUE(queue->stopped());
        EXPECT_FALSE(queue->post([&runs] { ++runs[1]; }));
        EXPECT_FALSE(queue->runSync([&runs] { ++runs[1]; }));
        queue->stop(); // a second stop is harmless
        queue.reset();
        for (size_t i = 0; i < runs.size(); ++i) ASSERT_LE(runs[i].load(), 1) << "item " << i;
        ASSERT_LE(delayedRuns.load(), 1);
    }
}

TEST(SerialQueue, StopFromItsOwnThreadEndsAfterTheCurrentItem) {
    auto queue = std::make_unique<SerialQueue>("self-stop");
    std::atomic<int> after{0};
    std::promise<void> stopped;
    queue->post([&] {
        // On its own thread stop() sets the flag and returns without joining; the join is left to
        // the reset() below.
        queue->stop();
        stopped.set_value();
    });
    // Either queued before the stop and dropped, or posted after it and refused; after stays 0
    // both ways.
    queue->post([&] { ++after; });
    ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
    queue.reset();
    EXPECT_EQ(after.load(), 0);
}

TEST(SerialQueue, ReleasingTheLastOwnerFromItsOwnThreadIsSafe) {
    auto queue = std::make_shared<SerialQueue>("self-release");
    std::promise<void> released, done;
    auto ownersGone = released.get_future().share();
    queue->post([ownersGone, keep = queue, &done]() mutable {
        // Waits until the test has released its own pointer, which makes keep the last owner.
        ownersGone.wait();
        keep.reset(); // the queue is destroyed here, on its own thread
        done.set_value();
    });
    queue.reset();
    released.set_value();
    EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(SerialQueue, AnItemThatThrowsDoesNotKillTheQueue) {
    SerialQueue queue("throws");
    queue.post([] { throw std::runtime_error("boom"); });
    bool ran = false;
    // The exception leaves io_context::run() and is caught in the thread's loop, which calls run()
    // again and so reaches this item.
    EXPECT_TRUE(queue.runSync([&] { ran = true; }));
    EXPECT_TRUE(ran);
}

TEST(SerialQueue, DestroyingAQueueWithArmedTimersReleasesTheirWork) {
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> weak = token;
    Timer outlives;
    {
        SerialQueue queue("teardown");
        outlives = queue.postAfter(60, [token] {});
        queue.every(60, [token] {});
        token.reset();
        // Makes sure both timers are armed, so teardown has pending waits to destroy along with
        // the closures that hold the token.
        queue.runSync([] {});
    }
    EXPECT_TRUE(weak.expired());
    // A handle that outlives its queue stays safe to use.
    EXPECT_TRUE(outlives.active());
    // The queue is gone, so its weak pointer yields nothing and cancel() just sets the flag. Until
    // then the handle counts as active, as destroying a queue does not mark its timers cancelled.
    outlives.cancel();
    EXPECT_FALSE(outlives.active());
}

TEST(SerialQueue, CancellingReleasesTheWorkAtOnce) {
    SerialQueue queue("release");
    auto token = std::make_shared<int>(1);
    std::weak_ptr<int> weak = token;
    auto timer = queue.every(60, [token] {});
    token.reset();
    timer.cancel();
    queue.runSync([] {});
    // A second barrier is needed: the first may already be queued when the cancelled wait's
    // handler, which owns the work, is put behind it.
    queue.runSync([] {});
    EXPECT_TRUE(weak.expired());
}
