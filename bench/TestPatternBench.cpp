// The test pattern's frame-rate accuracy: a run of a few seconds at each rate, with the measured
// rate and its deviation from the requested one as counters.
#include "helper/server/SyntheticSource.hpp"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>
#include <vector>

using namespace veltrik;

namespace {

// args: frames per second, width, height.
void testPatternRate(benchmark::State& state) {
    const auto fps = state.range(0);
    const int w = int(state.range(1)), h = int(state.range(2));
    double measured = 0, worstGap = 0;
    for (auto _ : state) {
        std::mutex mutex;
        std::vector<double> times;
        SyntheticSource source;
        source.setOnFrame([&](const PixelBufferRef&, double t) {
            std::lock_guard lock(mutex);
            times.push_back(t);
        });
        source.start({double(w), double(h)}, fps, {});
        std::this_thread::sleep_for(std::chrono::seconds(4));
        source.stop();
        std::lock_guard lock(mutex);
        if (times.size() < 2) continue;
        measured = double(times.size() - 1) / (times.back() - times.front());
        for (std::size_t i = 1; i < times.size(); ++i) worstGap = std::max(worstGap, times[i] - times[i - 1]);
    }
    state.counters["fps"] = measured;
    state.counters["deviation_pct"] = 100 * (measured - double(fps)) / double(fps);
    state.counters["worst_gap_ms"] = worstGap * 1000;
}

} // namespace

BENCHMARK(testPatternRate)
    ->ArgNames({"fps", "w", "h"})
    ->Args({30, 1280, 720})
    ->Args({60, 1280, 720})
    ->Args({60, 1920, 1080})
    ->Args({60, 2560, 1600})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

BENCHMARK_MAIN();
