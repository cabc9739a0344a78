// Speed of locating spoken phrases in a large accessibility text (400,000 UTF-16 units, the most
// the helper reads from one element), and of parsing one spoken command on the controller.
#include "core/smart/SmartVoiceParser.hpp"
#include "core/smart/TextLocator.hpp"
#include "core/smart/UnicodeText.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

using namespace veltrik;

namespace {

constexpr std::size_t textUnits = 400'000;

// Sentences of words drawn by a fixed generator, paragraphs of eight sentences, and a known passage
// near the end. With `accents`, some words carry non-ASCII letters and emoji.
std::u16string largeText(bool accents) {
    static const char* plain[] = {"the", "quick", "brown", "fox", "jumps", "over", "lazy", "dog", "and", "then",
                                  "some", "more", "words", "follow", "here", "with", "it's", "o'clock", "5", "report"};
    static const char* accented[] = {"caf\xC3\xA9", "na\xC3\xAFve", "\xC3\xBC" "ber", "\xF0\x9F\x98\x80",
                                     "cafe\xCC\x81"};
    const std::string passage = "Please find the quarterly budget summary attached today. ";
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1664525u + 1013904223u; };
    std::u16string text;
    for (int sentence = 0; text.size() + 200 < textUnits - passage.size(); ++sentence) {
        std::string s;
        const int words = 6 + int(next() >> 28);
        for (int w = 0; w < words; ++w) {
            const bool odd = accents && (next() >> 29) == 0;
            const char* word = odd ? accented[(next() >> 16) % 5] : plain[(next() >> 16) % 20];
            if (w == 0 && !odd) {
                std::string first = word;
                first[0] = char(first[0] - 'a' + 'A');
                s += first;
            } else {
                s += word;
            }
            s += w + 1 < words ? (next() % 9 == 0 ? ", " : " ") : ". ";
        }
        if (sentence % 8 == 7) s += "\n";
        text += unicode::toUtf16(s);
    }
    text += unicode::toUtf16(passage);
    while (text.size() < textUnits) text += u"Tail words end here. ";
    text.resize(textUnits);
    return text;
}

void words(benchmark::State& state) {
    const auto text = largeText(state.range(0) != 0);
    for (auto _ : state) benchmark::DoNotOptimize(TextLocator::words(text));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(words)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A four-word phrase, one word misheard, widened to its sentence.
void locatePhrase(benchmark::State& state) {
    const auto text = largeText(state.range(0) != 0);
    if (!TextLocator::locateRange("quarterly budget summery attached", "", SmartUnit::sentence, text))
        state.SkipWithError("the passage was not found");
    for (auto _ : state)
        benchmark::DoNotOptimize(TextLocator::locateRange("quarterly budget summery attached", "", SmartUnit::sentence, text));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(locatePhrase)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// A start word that occurs thousands of times, each hit searching its 400-word window for the end.
void locateFromCommonWord(benchmark::State& state) {
    const auto text = largeText(state.range(0) != 0);
    if (!TextLocator::locateRange("the", "summary attached today", SmartUnit::range, text))
        state.SkipWithError("the passage was not found");
    for (auto _ : state)
        benchmark::DoNotOptimize(TextLocator::locateRange("the", "summary attached today", SmartUnit::range, text));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(text.size()));
}
BENCHMARK(locateFromCommonWord)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// Each sentence runs the whole grammar: no phrase, no ordinal, and a fallback to all.
void parseCommand(benchmark::State& state) {
    const char* sentences[] = {"Starts with good morning, and ends with regards then cut",
                               "copy the previous paragraph in google chrome", "please copy everything now"};
    for (auto _ : state)
        for (const char* sentence : sentences) benchmark::DoNotOptimize(SmartVoiceParser::parse(sentence));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * 3);
}
BENCHMARK(parseCommand);

} // namespace

BENCHMARK_MAIN();
