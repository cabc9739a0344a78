// Speed of the controller's per-event work: classifying a cursor picture when the cursor changes,
// and turning a long typed text into key strokes.
#include "core/client/CursorShape.hpp"
#include "core/client/TextTyping.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

using namespace veltrik;

namespace {

// An I-beam filling most of a square picture of the given side.
std::vector<std::uint8_t> iBeamPicture(int side) {
    std::vector<std::uint8_t> alpha(std::size_t(side * side), 0);
    const int left = side / 4, right = side - side / 4, top = side / 8, bottom = side - side / 8;
    for (int x = left; x <= right; ++x) {
        alpha[std::size_t(top * side + x)] = 255;
        alpha[std::size_t(bottom * side + x)] = 255;
    }
    for (int y = top; y <= bottom; ++y) alpha[std::size_t(y * side + side / 2)] = 255;
    return alpha;
}

void analyzeCursor(benchmark::State& state) {
    const int side = int(state.range(0));
    const auto alpha = iBeamPicture(side);
    for (auto _ : state) benchmark::DoNotOptimize(CursorShape::analyze(alpha, side, side, side / 2, side / 2, 128));
    state.SetItemsProcessed(state.iterations() * side * side);
}
BENCHMARK(analyzeCursor)->Arg(32)->Arg(64)->Arg(256);

void typeText(benchmark::State& state) {
    std::string text;
    while (text.size() < std::size_t(state.range(0)))
        text += "\xE2\x80\x9C" "Caf\xC3\xA9 at 10\xE2\x80\x94next!\xE2\x80\x9D she said\xE2\x80\xA6\r\n";
    for (auto _ : state)
        benchmark::DoNotOptimize(TextTyping::keyEvents(text, {}, false, ShiftedKeyStyle::shiftedKeysymWithShift));
    state.SetBytesProcessed(state.iterations() * std::int64_t(text.size()));
}
BENCHMARK(typeText)->Arg(1000)->Arg(100000);

} // namespace

BENCHMARK_MAIN();
