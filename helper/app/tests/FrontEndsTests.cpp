/*
 * Runs the pair and self-test commands of FrontEnds against a simulated environment, so their
 * waits take no real time. World supplies the callbacks, which share one clock, one list of
 * scheduled writes and one event log. Sleeping advances the clock, and a later poll makes the
 * writes that have come due visible. Tables check exit status and printed text, while the event
 * log checks the order of launching, sleeping and posting.
 */
#include "helper/app/FrontEnds.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace veltrik {
namespace {

using namespace std::chrono_literals;
using WallTime = FrontEndEnvironment::WallTime;

// A front end's world on a virtual clock: sleeping moves the clock, and the "helper" writes its
// files when the clock reaches their times.
// The helper's answer on the bus, as a write with this name.
constexpr const char* directAnswer = "(the helper's direct answer)";

struct World {
    struct Write {
        // Kept apart from mtime so that a case can have a file present from the first poll but
        // dated before the command began, which is how stale files are set up.
        double at; // seconds after the start
        std::string file;
        std::string text;
        double mtime; // seconds after the start (negative: before it)
    };
    const WallTime start = WallTime(std::chrono::seconds(1'766'158'020));
    double clock = 0;
    bool running = true;
    bool launchStartsHelper = true;
    std::vector<Write> writes;
    // Keyed by file name without the folder; the value holds the modification time and the text.
    std::map<std::string, std::pair<double, std::string>> files;
    std::string out;
    std::vector<std::string> events;
    int polls = 0;

    WallTime at(double seconds) const {
        return start + std::chrono::duration_cast<WallTime::duration>(std::chrono::duration<double>(seconds));
    }
    // Replays the whole list on each call, so of several due writes to one file the last listed
    // wins: at 0.5 s the code replaces the closed state from 0.1 s. The tolerance is needed
    // because fifty additions of 0.1 give slightly less than 5.0, and a write due at 5.0 would
    // otherwise miss the fiftieth poll.
    void apply() {
        for (const auto& w : writes)
            if (w.at <= clock + 1e-9) files[w.file] = {w.mtime, w.text};
    }
    FrontEndEnvironment environment() {
        // The callbacks capture this World by pointer, so it must outlive the returned environment
        // and must not be moved meanwhile.
        FrontEndEnvironment env;
        env.supportFolder = "/support";
        env.helperRunning = [this] { return running; };
        env.launchHelper = [this] {
            events.push_back("launch");
            if (launchStartsHelper) running = true;
        };
        env.post = [this](std::string_view member, std::optional<double> minutes) {
            std::string event = "post " + std::string(member);
            // std::to_string gives a double six decimals, so 15 minutes are logged as "post pair
            // 15.000000"; without minutes only the member follows "post".
            if (minutes) event += " " + std::to_string(*minutes);
            events.push_back(event);
        };
        // The one callback that counts polls. It brings in the due writes first, so a file not yet
        // written gives nullopt, just as a missing one would.
        env.modificationTime = [this](const std::filesystem::path& path) -> std::optional<WallTime> {
            ++polls;
            apply();
            auto found = files.find(path.filename().string());
            if (found == files.end()) return std::nullopt;
            return at(found->second.first);
        };
        // Does not apply writes itself: the text belongs to the same state as the last
        // modification time or direct answer asked for.
        env.readText = [this](const std::filesystem::path& path) -> std::optional<std::string> {
            auto found = files.find(path.filename().string());
            if (found == files.end()) return std::nullopt;
            return found->second.second;
        };
        // The direct answer shares the write list under a name of its own, so it arrives on the
        // same clock. Its modification time is never handed out.
        env.pairAnswer = [this]() -> std::optional<std::string> {
            apply();
            auto found = files.find(directAnswer);
            if (found == files.end()) return std::nullopt;
            return found->second.second;
        };
        env.sleep = [this](double seconds) {
            clock += seconds;
            // Logged in whole milliseconds and rounded, so that a product just below 100 is not
            // cut to 99.
            events.push_back("sleep " + std::to_string(int(std::lround(seconds * 1000))));
        };
        env.now = [this] { return at(clock); };
        env.print = [this](std::string_view text) { out += text; };
        return env;
    }
};

constexpr const char* code = "042917\nexpires 3:42 PM UTC\n";
// Begins with the same two lines as the plain code, but its third line lets a case tell which
// source was printed.
constexpr const char* unwritten = "042917\nexpires 3:42 PM UTC\nPairing is open, but its code could not be written to "
                                  "pairing-code.txt: No space left on device\n";

TEST(PairCommand, PrintsTheFreshCodeFileAsItStands) {
    struct Case {
        const char* name;
        std::vector<World::Write> writes;
        bool running;
        int status;
        std::string out;
    };
    const std::string noAnswer(FrontEnds::noAnswerLine);
    const std::string launching(FrontEnds::launchingLine);
    // The times sit on the limits. A file may be up to 0.5 s older than the start, so -0.5 passes
    // and -0.51 does not. Polls come 0.1 s apart: a write at 5.0 is seen by the fiftieth, while
    // one at 5.05 would first show at 5.1, one poll too late. After a launch the polls begin
    // behind a 3 s wait, so the code due at 3.2 is found on the second.
    const Case cases[] = {
        {"running, answers at once", {{0.1, "pairing-code.txt", code, 0.05}}, true, 0, code},
        {"written 0.5 s before the start counts", {{0, "pairing-code.txt", code, -0.5}}, true, 0, code},
        {"written 0.51 s before the start is stale", {{0, "pairing-code.txt", code, -0.51}}, true, 1, noAnswer},
        {"no expiry", {{0.3, "pairing-code.txt", "123456\nno expiry (test mode)\n", 0.3}}, true, 0,
         "123456\nno expiry (test mode)\n"},
        {"the closed state is no answer", {{0.1, "pairing-code.txt", "none (pairing closed)\n", 0.1}}, true, 1, noAnswer},
        {"the closed state, then the code",
         {{0.1, "pairing-code.txt", "none (pairing closed)\n", 0.1}, {0.5, "pairing-code.txt", code, 0.5}},
         true, 0, code},
        {"an empty file is no answer", {{0.1, "pairing-code.txt", "", 0.1}}, true, 1, noAnswer},
        {"half a code is no answer", {{0.1, "pairing-code.txt", "0429", 0.1}}, true, 1, noAnswer},
        {"a code without its line feed", {{0.1, "pairing-code.txt", "042917", 0.1}}, true, 0, "042917"},
        {"seven digits are no code", {{0.1, "pairing-code.txt", "0429170\n", 0.1}}, true, 1, noAnswer},
        {"the last of 50 polls still counts", {{5.0, "pairing-code.txt", code, 5.0}}, true, 0, code},
        {"after 50 polls it is too late", {{5.05, "pairing-code.txt", code, 5.05}}, true, 1, noAnswer},
        {"not running: launched, then the code", {{3.2, "pairing-code.txt", code, 3.2}}, false, 0, launching + code},
        // The helper could not write the file and answered on the bus instead.
        {"the file unwritten, the direct answer", {{0.2, directAnswer, unwritten, 0.2}}, true, 0, unwritten},
        {"a stale file, then the direct answer",
         {{0, "pairing-code.txt", code, -3}, {0.3, directAnswer, unwritten, 0.3}}, true, 0, unwritten},
        {"a fresh file goes first", {{0.1, "pairing-code.txt", code, 0.1}, {0.1, directAnswer, unwritten, 0.1}}, true, 0,
         code},
        {"a direct answer without a code is none", {{0.1, directAnswer, "none (pairing closed)\n", 0.1}}, true, 1,
         noAnswer},
        {"not running and nothing answers", {}, false, 1, launching + noAnswer},
    };
    for (const auto& c : cases) {
        // A new World for each case, so that no clock, file or output carries over.
        World world;
        world.running = c.running;
        world.writes = c.writes;
        const int status = FrontEnds::runPairCommand(7.5, world.environment());
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(world.out, c.out) << c.name;
        // Bounds the polling from above in the successful cases too.
        EXPECT_LE(world.polls, 50) << c.name;
    }
}

// ElementsAre matches the whole log in order, so the first half also proves that a running helper
// is not launched, and the second that the post follows the 3 s wait.
TEST(PairCommand, LaunchesOnlyWhenNotRunningThenWaitsAndPosts) {
    World running;
    running.writes = {{0.1, "pairing-code.txt", code, 0.1}};
    FrontEnds::runPairCommand(15, running.environment());
    EXPECT_THAT(running.events, ::testing::ElementsAre("post pair 15.000000", "sleep 100"));

    World stopped;
    stopped.running = false;
    // Due at 3.1, the launch wait plus one poll interval, hence exactly one "sleep 100" after the
    // post.
    stopped.writes = {{3.1, "pairing-code.txt", code, 3.1}};
    FrontEnds::runPairCommand(2, stopped.environment());
    EXPECT_THAT(stopped.events, ::testing::ElementsAre("launch", "sleep 3000", "post pair 2.000000", "sleep 100"));
}

TEST(SelfTestCommand, PrintsOnlyAFreshAnswer) {
    const std::string answer = "screen capture OK: 2 frames in 4 s (0.5 fps; a still screen sends few frames) at "
                               "1280x720\npreflight screenRecording true accessibility true\n";
    const std::string noAnswer(FrontEnds::noSelfTestAnswerLine);
    struct Case {
        const char* name;
        std::vector<World::Write> writes;
        int status;
        std::string out;
    };
    // Unlike the pair command, this one allows no age at all: a file dated 0 counts and one dated
    // -0.01 does not. The last poll is at 10.0 s, so a write at 10.05 is missed.
    const Case cases[] = {
        {"answered after 4.2 s", {{4.2, "selftest.txt", answer, 4.2}}, 0, answer},
        {"written at the start counts", {{0, "selftest.txt", answer, 0}}, 0, answer},
        {"a stale answer is never printed", {{0, "selftest.txt", answer, -0.01}}, 1, noAnswer},
        {"the last of 100 polls", {{10.0, "selftest.txt", answer, 10.0}}, 0, answer},
        {"too late", {{10.05, "selftest.txt", answer, 10.05}}, 1, noAnswer},
        {"nothing", {}, 1, noAnswer},
    };
    for (const auto& c : cases) {
        World world;
        // With no helper running, a command that launched one would leave "launch" in the log.
        world.running = false;
        world.writes = c.writes;
        EXPECT_EQ(FrontEnds::runSelfTestCommand(world.environment()), c.status) << c.name;
        EXPECT_EQ(world.out, c.out) << c.name;
        // Never launched, whether or not a helper runs.
        EXPECT_EQ(std::count(world.events.begin(), world.events.end(), "launch"), 0) << c.name;
        EXPECT_EQ(world.events.front(), "post selftest") << c.name;
    }
}

TEST(FrontEnds, ACodeIsSixDigitsOnTheFirstLine) {
    for (const char* yes : {"000000\n", "123456", "123456\nexpires 3:07 PM UTC\n"})
        EXPECT_TRUE(FrontEnds::startsWithCode(yes)) << yes;
    // The first line must be exactly six ASCII digits, with no leading space. The last entry holds
    // full-width digits, which are several bytes each in UTF-8 and do not count.
    for (const char* no : {"", "\n", "12345\n", "1234567\n", "12a456\n", " 123456\n", "none (pairing closed)\n",
                           "\uFF11\uFF12\uFF13\uFF14\uFF15\uFF16\n"})
        EXPECT_FALSE(FrontEnds::startsWithCode(no)) << no;
}

} // namespace
} // namespace veltrik
