#include "core/client/DictationTranscript.hpp"

#include "core/smart/UnicodeText.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using Event = DictationRecognizerEvent;

namespace veltrik {
void PrintTo(const DictationEdit& e, std::ostream* os) { *os << "delete " << e.deleteCount << ", insert \"" << e.insert << "\""; }
} // namespace veltrik

namespace {

Event partial(double time, std::int64_t task, std::string text) { return {time, task, std::move(text), false, false}; }
Event final(double time, std::int64_t task, std::optional<std::string> text) { return {time, task, std::move(text), true, false}; }

// Plays events into a transcript and applies every edit to a produced text, as the controller's
// text field would; the two must always agree.
struct Player {
    DictationTranscript transcript{1.0};
    std::string produced;

    DictationEdit play(const Event& event) {
        const auto edit = transcript.handle(event);
        auto characters = unicode::characters(produced);
        EXPECT_LE(std::size_t(edit.deleteCount), characters.size());
        std::size_t keep = produced.size();
        for (std::int64_t i = 0; i < edit.deleteCount && !characters.empty(); ++i) {
            keep -= characters.back().size();
            characters.pop_back();
        }
        produced = produced.substr(0, keep) + edit.insert;
        EXPECT_TRUE(unicode::canonicallyEqual(produced, transcript.text()))
            << "produced \"" << produced << "\" but the transcript reads \"" << transcript.text() << "\"";
        return edit;
    }
};

} // namespace

TEST(DictationTranscript, MinimalEditsInCharacters) {
    struct Row {
        const char* before;
        const char* after;
        DictationEdit edit;
    };
    const Row rows[] = {
        {"hello wor", "hello world", {0, "ld"}},
        {"hello world", "hello there", {5, "there"}},
        {"hello world", "hello", {6, ""}},
        {"hello", "hello", {0, ""}},
        // An emoji with its skin-tone modifier is one character, and so is a letter with a combining mark.
        {"thumbs \U0001F44D\U0001F3FD up", "thumbs \U0001F44D up", {4, "\U0001F44D up"}},
        {"I like \U0001F355", "I like \U0001F355\U0001F355!", {0, "\U0001F355!"}},
        {"cafe", "cafe\xCC\x81", {1, "e\xCC\x81"}},
        {"cafe\xCC\x81 noir", "cafe\xCC\x81 au lait", {4, "au lait"}},
        // Canonically equal characters need no edit.
        {"caf\xC3\xA9", "cafe\xCC\x81", {0, ""}},
        // Typographic punctuation is typed as plain characters; spaces at the ends go.
        {"it's", "  it\xE2\x80\x99s ok\xE2\x80\xA6\n", {0, " ok..."}},
    };
    for (const auto& row : rows) {
        Player p;
        p.play(partial(0, 0, row.before));
        EXPECT_EQ(p.play(partial(0.1, 0, row.after)), row.edit) << row.before << " -> " << row.after;
        EXPECT_EQ(p.transcript.segmentCount, 0);
    }
}

TEST(DictationTranscript, Separators) {
    struct Row {
        const char* committed;
        const char* fresh;
        const char* live;
    };
    const Row rows[] = {
        {"Hi.", "there", " there"},
        {"Hi ", "there", "there"},
        {"Hi\n", "there", "there"},
        {"Hi.", ", there", ", there"},
        {"Hi", "! yes", "! yes"},
        {"(a", ") b", ") b"},
        {"Hi", "; c", "; c"},
        {"Hi", "\xE2\x80\x94 dash", " - dash"}, // an em dash is typed as "-"
        {"\U0001F44D", "\U0001F44D", " \U0001F44D"},
        {"", "there", "there"},
    };
    for (const auto& row : rows) {
        DictationTranscript t(1.0);
        t.committed = row.committed;
        t.update(row.fresh, false, 0);
        EXPECT_EQ(t.live, row.live) << row.committed << " + " << row.fresh;
    }
}

TEST(DictationTranscript, FinalAndFailedResultsCommit) {
    Player p;
    EXPECT_EQ(p.play(final(1, 0, "ok")), (DictationEdit{0, "ok"}));
    EXPECT_EQ(p.transcript.committed, "ok");
    EXPECT_EQ(p.transcript.live, "");
    EXPECT_EQ(p.transcript.liveSource, "");
    EXPECT_EQ(p.transcript.lastResultTime, std::nullopt);
    EXPECT_EQ(p.transcript.segmentCount, 1);
    EXPECT_EQ(p.transcript.segmentStarts, (std::vector<std::int64_t>{0, 1}));

    // A failed result commits what the task had.
    p.play(partial(2, 0, "then more"));
    EXPECT_EQ(p.play({3, 0, std::nullopt, false, true}), DictationEdit{});
    EXPECT_EQ(p.transcript.committed, "ok then more");
    EXPECT_EQ(p.transcript.segmentStarts, (std::vector<std::int64_t>{0, 1, 3}));

    // A final result with nothing new, and finish with nothing live, count no segment.
    p.play(final(4, 0, "  "));
    p.transcript.finish();
    EXPECT_EQ(p.transcript.segmentCount, 2);
    EXPECT_EQ(p.transcript.text(), "ok then more");
}

TEST(DictationTranscript, TaskSwitches) {
    Player p;
    p.play(partial(0, 1, "first task"));
    ASSERT_EQ(p.transcript.liveTask, 1);

    // A newer task without text is logged and otherwise ignored.
    EXPECT_EQ(p.play({0.5, 2, std::nullopt, false, false}), DictationEdit{});
    EXPECT_EQ(p.play(partial(0.6, 2, "")), DictationEdit{});
    EXPECT_EQ(p.transcript.liveTask, 1);
    EXPECT_EQ(p.transcript.live, "first task");
    EXPECT_EQ(p.transcript.log.size(), 3u);

    // A late result of an older task changes nothing.
    const auto before = p.transcript;
    EXPECT_EQ(p.play(partial(0.7, 0, "stale words")), DictationEdit{});
    EXPECT_EQ(p.transcript.log.size(), 4u);
    auto withoutLog = p.transcript;
    withoutLog.log = before.log;
    EXPECT_EQ(withoutLog, before);

    // The first substantive result of a newer task commits the old one's live text.
    EXPECT_EQ(p.play(partial(0.8, 2, "second")), (DictationEdit{0, " second"}));
    EXPECT_EQ(p.transcript.liveTask, 2);
    EXPECT_EQ(p.transcript.committed, "first task");
    EXPECT_EQ(p.transcript.live, " second");
    EXPECT_EQ(p.transcript.segmentCount, 1);

    // A final result without text also takes over, and commits.
    EXPECT_EQ(p.play(final(0.9, 3, std::nullopt)), DictationEdit{});
    EXPECT_EQ(p.transcript.liveTask, 3);
    EXPECT_EQ(p.transcript.committed, "first task second");
    EXPECT_EQ(p.transcript.lastResultTime, std::nullopt);
}

TEST(DictationTranscript, RestartedRecognizerRepeatsCommittedWords) {
    Player p;
    p.play(partial(0, 1, "hello there how"));
    p.play(final(0.5, 1, "hello there how are you"));
    EXPECT_EQ(p.play(partial(1, 2, "hello there how are you doing")), (DictationEdit{0, " doing"}));
    EXPECT_EQ(p.play(partial(1.2, 2, "Hello there, how are you doing today?")), (DictationEdit{0, " today?"}));
    // A restart that only repeats adds nothing.
    p.play(final(1.4, 2, "hello there how are you doing today?"));
    EXPECT_EQ(p.play(partial(2, 3, "how are you doing today")), DictationEdit{});
    EXPECT_EQ(p.transcript.text(), "hello there how are you doing today?");
}

TEST(DictationTranscript, PausesStartSegments) {
    Player p; // pause gap 1 s
    p.play(partial(0, 0, "hello there"));
    // Within the gap a revision stays live, even one that shares nothing but is not much shorter.
    EXPECT_EQ(p.play(partial(0.5, 0, "yellow pear")), (DictationEdit{11, "yellow pear"}));
    EXPECT_EQ(p.play(partial(0.9, 0, "hello there")), (DictationEdit{11, "hello there"}));
    // After the gap, a result that continues the old one still revises it.
    EXPECT_EQ(p.play(partial(2, 0, "hello there friend")), (DictationEdit{0, " friend"}));
    // After the gap, one that does not continue it starts a new segment.
    EXPECT_EQ(p.play(partial(3.5, 0, "good morning")), (DictationEdit{0, " good morning"}));
    EXPECT_EQ(p.transcript.committed, "hello there friend");
    EXPECT_EQ(p.transcript.segmentCount, 1);
    // The test's own commit keeps the time, so a quick follow-up is within the gap.
    EXPECT_EQ(p.transcript.lastResultTime, 3.5);
    // Within the gap, a result under half as long with nothing in common also starts a segment.
    EXPECT_EQ(p.play(partial(3.6, 0, "ok")), (DictationEdit{0, " ok"}));
    EXPECT_EQ(p.transcript.committed, "hello there friend good morning");
    EXPECT_EQ(p.transcript.segmentStarts, (std::vector<std::int64_t>{0, 3, 5}));
    // A final result never starts a segment by itself.
    EXPECT_EQ(p.play(final(9, 0, "okay then")), (DictationEdit{0, "ay then"}));
    EXPECT_EQ(p.transcript.text(), "hello there friend good morning okay then");
}

TEST(DictationTranscript, LogKeepsTheLatest400) {
    DictationTranscript t(1.0);
    for (int i = 0; i < 401; ++i) t.handle({double(i), 0, std::nullopt, false, false});
    ASSERT_EQ(t.log.size(), 400u);
    EXPECT_EQ(t.log.front().time, 1.0);
    EXPECT_EQ(t.log.back().time, 400.0);
    t.handle(partial(401, 0, "x"));
    ASSERT_EQ(t.log.size(), 400u);
    EXPECT_EQ(t.log.front().time, 2.0);
    EXPECT_EQ(t.log.back(), partial(401, 0, "x"));
}

TEST(DictationTranscript, EventDescriptions) {
    EXPECT_EQ(Event({12.5, 3, "hello world", true, false}).description(), "12.50 t3 FINAL \"hello world\"");
    EXPECT_EQ(Event({3, 7, std::nullopt, false, true}).description(), "3.00 t7 FAIL -");
    EXPECT_EQ(Event({0.125, 0, "", true, true}).description(), "0.12 t0 FINAL FAIL \"\"");
    EXPECT_EQ(Event({-1.005, 12, "a", false, false}).description(), "-1.00 t12 \"a\"");
    // An absent text differs from an empty one.
    EXPECT_NE(Event({1, 1, std::nullopt, false, false}), Event({1, 1, "", false, false}));
}
