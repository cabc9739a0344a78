// Speed of the controller's per-event work: classifying a cursor picture when the cursor changes,
// turning a long typed text into key strokes, and one recogniser result late in a long dictation.
#include "core/client/CursorShape.hpp"
#include "core/client/DictationTranscript.hpp"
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

// A partial result growing by one word, with the given number of words already committed: every
// result re-reads the committed words to drop what a restarted recogniser repeats.
void dictationResult(benchmark::State& state) {
    DictationTranscript transcript(1.5);
    std::string sentence;
    for (int i = 0; i < state.range(0); ++i) sentence += (i % 7 ? " word" : " Then") + std::to_string(i % 13);
    transcript.committed = sentence;
    transcript.segmentStarts = {0, std::int64_t(state.range(0))};
    std::int64_t task = 1;
    double time = 0;
    for (auto _ : state) {
        transcript.handle({time += 0.1, task, std::string("and here are some"), false, false});
        benchmark::DoNotOptimize(transcript.handle({time += 0.1, task, std::string("and here are some more"), false, false}));
        state.PauseTiming();
        transcript.live.clear();
        transcript.liveSource.clear();
        ++task;
        state.ResumeTiming();
    }
}
BENCHMARK(dictationResult)->Arg(100)->Arg(10000);

} // namespace

BENCHMARK_MAIN();
