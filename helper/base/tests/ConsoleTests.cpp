/*
 * Checks what debugLog, permissionsLog and categoryLog send to the console stream and to the
 * system log. Most tests log through the real functions, read the lines back from a temporary file
 * or a pipe, and compare the system log's side through an in-memory log. The console stream, the
 * consoleLogging flag, the installed log and the locale are process-wide, so each test sets what
 * it needs and the fixture resets the flag, the log and the locale afterwards. The last two tests
 * work without the fixture: one writes to the real syslog, the other logs from a thread during
 * process exit.
 */
#include "helper/base/Console.hpp"
#include "platform/log/SystemLog.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include <atomic>
#include <clocale>
#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

using namespace veltrik;

namespace {

// Captures console lines in a temporary file for the length of a test.
class ConsoleCapture {
public:
    ConsoleCapture() : file_(std::tmpfile()) { setConsoleStream(file_); }
    // The stream is detached before it is closed, so no later line can be written to a closed
    // FILE.
    ~ConsoleCapture() {
        setConsoleStream(nullptr);
        std::fclose(file_);
    }
    // Flushing and rewinding let the same handle be read after writing, and each call returns
    // everything captured from the start.
    std::vector<std::string> lines() {
        std::fflush(file_);
        std::rewind(file_);
        std::vector<std::string> out;
        std::string line;
        // An int, because a char could not tell EOF from the byte 0xff.
        int c;
        while ((c = std::fgetc(file_)) != EOF) {
            if (c == '\n') {
                out.push_back(line);
                line.clear();
            } else {
                line += char(c);
            }
        }
        // An unfinished last line is marked, so that it cannot compare equal to a complete one.
        if (!line.empty()) out.push_back(line + "<no line feed>");
        return out;
    }

private:
    std::FILE* file_;
};

class Console : public ::testing::Test {
protected:
    void SetUp() override {
        log_ = std::make_shared<MemorySystemLog>();
        setSystemLog(log_);
    }
    // Runs after the test body's locals are gone, so a ConsoleCapture has already detached its
    // stream.
    void TearDown() override {
        consoleLogging = false;
        setSystemLog(nullptr);
        std::setlocale(LC_ALL, "C");
    }
    std::shared_ptr<MemorySystemLog> log_;
};

} // namespace

TEST_F(Console, TimestampHasThreeDecimalsAndAPointInAnyLocale) {
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing (locales-all)";
    char probe[16];
    // Proves that printf really uses the comma now; without this the cases below would pass even
    // if the timestamp followed the locale.
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    ASSERT_STREQ(probe, "1,5") << "the locale switch did not take";
    struct Case { double t; const char* text; };
    // The decimals are rounded, not cut: 12.3456 gives 12.346. 5.0005 gives 5.000 because the
    // nearest double lies just below the half.
    const Case cases[] = {{12.3456, "[12.346] "}, {0, "[0.000] "}, {5.0005, "[5.000] "}, {86400.1, "[86400.100] "},
                          {1234567.0009, "[1234567.001] "}};
    for (const auto& c : cases) EXPECT_EQ(consoleTimestamp(c.t), c.text) << c.t;

    ConsoleCapture capture;
    consoleLogging = true;
    debugLog("hello");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    // The time itself varies, so only the line's shape is matched.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[[0-9]+\.[0-9]{3}\] hello)"))) << lines[0];
}

TEST_F(Console, NothingIsPrintedWithTheFlagOffButPermissionsStillReachTheSystemLog) {
    ConsoleCapture capture;
    consoleLogging = false;
    debugLog("quiet");
    permissionsLog("Screen Recording granted");
    categoryLog("BigUI", "level 1");
    EXPECT_TRUE(capture.lines().empty());
    // Three calls leave two entries: debugLog goes to the console only, while the other two reach
    // the system log whatever the flag says.
    const auto entries = log_->entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (MemorySystemLog::Entry{"Permissions", LogLevel::standard, "Screen Recording granted"}));
    EXPECT_EQ(entries[1], (MemorySystemLog::Entry{"BigUI", LogLevel::standard, "level 1"}));
}

TEST_F(Console, PermissionLinesCarryTheirCategoryOnTheConsole) {
    ConsoleCapture capture;
    consoleLogging = true;
    permissionsLog("iPad asked: relaunch");
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[[0-9]+\.[0-9]{3}\] Permissions iPad asked: relaunch)")))
        << lines[0];
    ASSERT_EQ(log_->entries().size(), 1u);
}

// The console is fully buffered when it is a pipe; each line must reach the reader at once.
TEST_F(Console, LinesReachAPipeAtOnce) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // With a non-blocking read end a missing line makes the test fail, not hang.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    std::FILE* out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    // Two short lines never fill a 64 KiB buffer, so they arrive only if each is flushed. setvbuf
    // has to come before the first output on the stream.
    ASSERT_EQ(setvbuf(out, nullptr, _IOFBF, 1 << 16), 0);
    setConsoleStream(out);
    consoleLogging = true;

    permissionsLog("Screen Recording on");
    debugLog("listening on 47800");

    std::string received;
    // Reads may split or join lines, so the loop collects bytes until it has two line feeds, or
    // gives up after 100 waits of 100 ms, about ten seconds.
    for (int waited = 0; waited < 100 && std::count(received.begin(), received.end(), '\n') < 2; ++waited) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[256];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n > 0) received.append(buffer, std::size_t(n));
        }
    }
    setConsoleStream(nullptr);
    std::fclose(out);
    close(fds[0]);

    EXPECT_TRUE(std::regex_match(
        received, std::regex(R"(\[[0-9]+\.[0-9]{3}\] Permissions Screen Recording on\n\[[0-9]+\.[0-9]{3}\] listening on 47800\n)")))
        << received;
    ASSERT_EQ(log_->entries().size(), 1u);
    EXPECT_EQ(log_->entries()[0].category, "Permissions");
    EXPECT_EQ(log_->entries()[0].message, "Screen Recording on");
}

// Peer texts inside a line never reach the terminal or the system log as control characters or
// escape sequences, whatever the caller passed.
TEST_F(Console, ControlCharactersAndEscapesNeverReachTheTerminalOrTheLog) {
    ConsoleCapture capture;
    consoleLogging = true;
    // Only the control bytes go and their printable remainder stays: ESC ]0;owned BEL becomes
    // "]0;owned". Also dropped are CR and LF, the C1 control U+009B (c2 9b) and the right-to-left
    // override U+202E (e2 80 ae).
    debugLog("smart plan \x1b]0;owned\x07Select \x1b[2Jthe\r\ntext\xc2\x9b\xe2\x80\xae!");
    permissionsLog("iPad asked: \x1b[31mrelaunch\x7f");
    const auto lines = capture.lines();
    // Two calls give two lines, so the CR LF inside the first message did not start a line of its
    // own.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[[0-9]+\.[0-9]{3}\] smart plan \]0;ownedSelect \[2Jthetext!)")))
        << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], std::regex(R"(\[[0-9]+\.[0-9]{3}\] Permissions iPad asked: \[31mrelaunch)")))
        << lines[1];
    ASSERT_EQ(log_->entries().size(), 1u);
    EXPECT_EQ(log_->entries()[0].message, "iPad asked: [31mrelaunch");
}

TEST_F(Console, LinesFromManyThreadsNeverInterleave) {
    ConsoleCapture capture;
    consoleLogging = true;
    constexpr int threads = 8, perThread = 500;
    std::vector<std::thread> writers;
    for (int t = 0; t < threads; ++t)
        writers.emplace_back([t] {
            // Every thread has its own letter and length, from 200 to 550 characters, so a line
            // mixed from two threads fails the pattern or the body comparison.
            const std::string body(200 + t * 50, char('a' + t));
            for (int i = 0; i < perThread; ++i) debugLog("t" + std::to_string(t) + " " + std::to_string(i) + " " + body);
        });
    for (auto& w : writers) w.join();
    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), size_t(threads * perThread));
    const std::regex shape(R"(\[[0-9]+\.[0-9]{3}\] t([0-9]) ([0-9]+) ([a-z]+))");
    // The next number expected from each thread. Lines of different threads may come in any order,
    // but those of one thread must keep theirs.
    std::vector<int> next(threads, 0);
    for (const auto& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
        const int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        EXPECT_EQ(m[3].str(), std::string(200 + t * 50, char('a' + t)));
    }
}

TEST(SyslogSystemLog, WritesWithoutCrashingAndTakesMessagesAsData) {
    SyslogSystemLog log("org.veltrik.helper.test");
    EXPECT_TRUE(log.accepts(LogLevel::standard));
    // Read as a format, %s and %n would use arguments that were not passed. The test checks only
    // that the call returns, not what syslog received.
    log.write("Permissions", LogLevel::standard, "%s%n%x must not be read as a format");
}

// The threadsafe style runs the test binary anew for the child process, so the child does not
// depend on threads forked from this one.
TEST(SystemLog, ThreadsMayLogWhileTheProcessExits) {
    // A server's queue may still close a session, and log it, while exit destroys the statics.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            struct Quiet final : SystemLog {
                // Refuses every message, so the loop below exercises the installed log without
                // producing output.
                bool accepts(LogLevel) const override { return false; }
                void write(std::string_view, LogLevel, std::string_view) override {}
            };
            setSystemLog(std::make_shared<Quiet>());
            static std::atomic<bool> logging{false};
            std::thread([] {
                // The thread is detached and never ends, so it is still logging while std::exit
                // destroys the statics; a crash there would change the exit code.
                for (;;) {
                    categoryLog("Server", "session closed");
                    // Set after the first complete call, so the exit starts only once logging is
                    // under way.
                    logging = true;
                }
            }).detach();
            while (!logging) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
