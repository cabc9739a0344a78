// Speed of the controller's touch handling, which runs for every touch event and every display
// refresh: an aiming finger, and a two-finger scroll that then coasts.
#include "core/client/TouchGestureEngine.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>

using namespace veltrik;

namespace {

TouchGestureEngine engine() {
    const TouchConfiguration c(0.3, 10, 0.3, 30, 0.4, 30, 0.1, 0.3, 20, 10, 40, 0.2, 300, 600, 3, true, 100, 0.3, 20,
                               2);
    return TouchGestureEngine(c, ScrollAccumulator(1, false, ScrollAccumulator::defaultPixelsPerWheelStep),
                              {{1000, 800}, {2000, 1600}, {0, 0}, 0.5});
}

void aim(benchmark::State& state) {
    auto e = engine();
    std::int64_t events = 0;
    for (auto _ : state) {
        double t = 0;
        e.touchBegan(1, {100, 100}, t);
        // Time is simulated, not waited for: each move adds 8 ms, so the finger travels 1 across
        // and 0.5 down per step, ending one step short of the lift at (600, 350).
        for (int i = 0; i < 500; ++i) benchmark::DoNotOptimize(e.touchMoved(1, {100.0 + i, 100.0 + i * 0.5}, t += 0.008));
        e.touchEnded(1, {600, 350}, t += 0.008);
        // One touch down, 500 moves and one lift.
        events += 502;
    }
    state.SetItemsProcessed(events);
}
BENCHMARK(aim);

void scrollAndCoast(benchmark::State& state) {
    std::int64_t events = 0;
    for (auto _ : state) {
        // A fresh engine per gesture keeps touches and momentum from carrying over; building it is
        // timed too.
        auto e = engine();
        double t = 0;
        e.touchBegan(1, {400, 400}, t);
        e.touchBegan(2, {500, 400}, t += 0.01);
        // The fingers take turns, so each moves 3 every 8 ms, or 375 a second, reaching y = 1000
        // after 200 steps.
        for (int i = 1; i <= 200; ++i) {
            benchmark::DoNotOptimize(e.touchMoved(1, {400, 400.0 + i * 3}, t += 0.004));
            benchmark::DoNotOptimize(e.touchMoved(2, {500, 400.0 + i * 3}, t += 0.004));
        }
        // Both lifts reuse the last move's time, leaving no pause before the release.
        e.touchEnded(1, {400, 1000}, t);
        e.touchEnded(2, {500, 1000}, t);
        events += 404;
        // The engine decides how many ticks the coast lasts, so they are counted as they run.
        while (e.hasMomentum()) {
            benchmark::DoNotOptimize(e.momentumTick(t += 1.0 / 120));
            ++events;
        }
    }
    state.SetItemsProcessed(events);
}
BENCHMARK(scrollAndCoast);

} // namespace

BENCHMARK_MAIN();
