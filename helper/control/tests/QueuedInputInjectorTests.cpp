/*
 * Runs the injector on real threads and real time to check that calls from several senders reach
 * the sink on one other thread with each sender's order kept, and that a scroll gesture is ended
 * without a further call. The factory lambda and the test share the ThreadSink, so it can still be
 * read once the injector is gone. Results are read after sync() or by polling with eventually().
 */
#include "helper/control/QueuedInputInjector.hpp"
#include "helper/control/tests/RecordingSink.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// Notes the thread of every post beside the event.
class ThreadSink final : public InputEventSink {
public:
    void post(const PostedEvent& event) override {
        std::lock_guard hold(mutex);
        events.push_back(event);
        threads.insert(std::this_thread::get_id());
    }
    // Takes the mutex itself, so don't call it while holding that mutex: it isn't recursive.
    std::size_t size() {
        std::lock_guard hold(mutex);
        return events.size();
    }
    std::mutex mutex;
    std::vector<PostedEvent> events;
    std::set<std::thread::id> threads;
};

template <class P> bool eventually(P&& predicate, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a predicate that came true during the final sleep.
    return predicate();
}

} // namespace

TEST(QueuedInputInjector, CallsFromManyThreadsArePostedInTheirOrderOnTheQueue) {
    auto sink = std::make_shared<ThreadSink>();
    auto injector = QueuedInputInjector::make([sink](SerialQueue&) { return sink; });
    // Source and target are the same square, so x and y reach the sink as sent and can carry the
    // step and the sender's number.
    injector->setMapping({{10000, 10000}, {0, 0}, {10000, 10000}});
    constexpr int threads = 4, each = 300;
    std::vector<std::thread> senders;
    for (int t = 0; t < threads; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < each; ++i) {
                injector->handle({HelperInputEvent::MouseMove{double(i), double(t)}});
                // At steps 0, 50 and so on up to 250, the other calls are mixed in among the
                // moves.
                if (i % 50 == 0) {
                    injector->handle({HelperInputEvent::Scroll{0, 1.5, 1, 1}});
                    injector->setMapping({{10000, 10000}, {0, 0}, {10000, 10000}});
                    injector->releaseAll();
                }
            }
        });
    for (auto& s : senders) s.join();
    injector->sync();
    std::lock_guard hold(sink->mutex);
    EXPECT_EQ(sink->threads.size(), 1u);
    EXPECT_FALSE(sink->threads.count(std::this_thread::get_id()));
    // Starts at -1 so that each sender's first move, x = 0, passes the strict comparison.
    std::vector<double> last(threads, -1);
    int moves = 0;
    for (const auto& e : sink->events) {
        const auto* m = std::get_if<PostedEvent::Mouse>(&e.value);
        if (!m) continue;
        ++moves;
        const auto t = std::size_t(m->point.y);
        EXPECT_GT(m->point.x, last[t]);
        last[t] = m->point.x;
    }
    EXPECT_EQ(moves, threads * each);
}

TEST(QueuedInputInjector, TheScrollTimerEndsAGestureButDoesNotKeepTheInjectorAlive) {
    auto sink = std::make_shared<ThreadSink>();
    auto injector = QueuedInputInjector::make([sink](SerialQueue&) { return sink; });
    injector->handle({HelperInputEvent::Scroll{0, 3, 1, 1}});
    // The scroll itself, then the ended event that comes without another call.
    ASSERT_TRUE(eventually([&] { return sink->size() == 2; }));
    {
        std::lock_guard hold(sink->mutex);
        EXPECT_EQ(std::get<PostedEvent::Scroll>(sink->events[1].value).phase, HelperScrollPhase::ended);
    }
    // Let go of it with a gesture open: the pending block still runs, the timer then finds nothing.
    injector->handle({HelperInputEvent::Scroll{0, 3, 1, 1}});
    std::weak_ptr<QueuedInputInjector> weak = injector;
    injector.reset();
    // Two events from the first gesture and one from the second, which gets no ended event.
    ASSERT_TRUE(eventually([&] { return sink->size() == 3; }));
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
    // Leaves time for a late timer to post a fourth event, if it still could.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink->size(), 3u);
}
