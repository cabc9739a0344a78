// Speed of locating spoken phrases in a large accessibility text (400,000 UTF-16 units, the most
// the helper reads from one element), and of parsing one spoken command on the controller.
#include "core/smart/SmartVoiceParser.hpp"
#include "core/smart/TextLocator.hpp"
#include "core/smart/UnicodeText.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <span>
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

// 10 000 words of non-ASCII text (accented Latin, Greek, Cyrillic), one in four written decomposed,
// as the locator's words of it; a four-word phrase of the same words.
std::vector<TextLocator::Word> accentedWords() {
    static const char* vocabulary[] = {"caf\u00e9", "na\u00efve", "\u00fcber", "gr\u00f6\u00dfe", "fa\u00e7ade",
                                       "se\u00f1or", "\u00e6r\u00f8", "\u03b4\u03ad\u03bb\u03c4\u03b1",
                                       "\u0441\u043b\u043e\u0432\u043e", "cafe\u0301", "e\u0301te\u0301", "cre\u0300me"};
    std::uint32_t seed = 777;
    std::string text;
    for (int i = 0; i < 10'000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        text += vocabulary[(seed >> 16) % 12];
        text += ' ';
    }
    return TextLocator::words(unicode::toUtf16(text));
}

const FuzzyWords::WordList accentedPhrase = {"caf\u00e9", "\u00fcber", "se\u00f1or", "na\u00efve"};

// The matcher over the text words, as the locator runs it for a start or an end phrase.
void matchAccentedWords(benchmark::State& state) {
    const auto words = accentedWords();
    for (auto _ : state) benchmark::DoNotOptimize(TextLocator::matches(accentedPhrase, words, 0));
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(words.size()));
}
BENCHMARK(matchAccentedWords)->Unit(benchmark::kMillisecond);

// The same matching with words compared byte for byte, the yardstick for the one above.
void matchAccentedWordsByBytes(benchmark::State& state) {
    struct Bytes {
        const std::string* text;
        bool operator==(const Bytes& o) const { return *text == *o.text; }
    };
    const auto words = accentedWords();
    std::vector<Bytes> text, phrase;
    for (const auto& w : words) text.push_back({&w.text});
    for (const auto& w : accentedPhrase) phrase.push_back({&w});
    const auto n = std::int64_t(phrase.size()), count = std::int64_t(text.size());
    for (auto _ : state) {
        std::vector<TextLocator::Candidate> out;
        for (std::int64_t i = 0; i < count; ++i)
            for (std::int64_t k = n - 1; k <= n + 1 && i + k <= count; ++k) {
                const std::span<const Bytes> candidate(text.data() + i, std::size_t(k));
                const double score = double(FuzzyWords::lcs(phrase, candidate)) / double(std::max(n, k));
                if (score >= 0.7) out.push_back({i, i + k - 1, score});
            }
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(std::int64_t(state.iterations()) * std::int64_t(words.size()));
}
BENCHMARK(matchAccentedWordsByBytes)->Unit(benchmark::kMillisecond);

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
