// Second-reader checks of the command-line options, the notification names and the console line,
// against values worked out by hand.

#include "helper/base/Console.hpp"
#include "helper/base/HelperNotifications.hpp"
#include "helper/base/HelperOptions.hpp"
#include "platform/log/SystemLog.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

using namespace veltrik;

namespace {

// Takes the list by value, so that putting the program path in front leaves the caller's list
// alone; the table passes the same list several times.
HelperOptions parsed(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/veltrik-helper");
    return HelperOptions::parse(args);
}

// The lambda touches just the fields that the arguments should change; the rest keep their
// defaults.
HelperOptions defaultsWith(const std::function<void(HelperOptions&)>& change) {
    HelperOptions o;
    change(o);
    return o;
}

} // namespace

// The values are written out here because the table below builds its records from the defaults and
// cannot notice when one of them changes.
TEST(OptionsConformance, Defaults) {
    const HelperOptions o = parsed({});
    EXPECT_EQ(o.port, 47800);
    EXPECT_FALSE(o.forceSynthetic);
    EXPECT_FALSE(o.pairCode);
    EXPECT_FALSE(o.log);
    EXPECT_FALSE(o.logInput);
    EXPECT_FALSE(o.loopbackMode);
    EXPECT_FALSE(o.pairMinutes);
    EXPECT_EQ(o.seconds, 10);
    EXPECT_EQ(o.codec, HelperVideoCodec::h264);
    // An empty list and a list with nothing but the program path give the same record, so a caller
    // need not treat a missing path specially.
    EXPECT_EQ(HelperOptions::parse(std::vector<std::string>{}), HelperOptions{});
    EXPECT_EQ(HelperOptions::parse({"/usr/bin/veltrik-helper"}), HelperOptions{});
}

// Repeated options show how each one treats a value it cannot use: 5 seconds followed by "x" stays
// at 5, hevc followed by a bare --codec goes back to h264, and 30 minutes followed by a bare
// --pair become 15.
TEST(OptionsConformance, Table) {
    using O = HelperOptions;
    struct Case {
        std::vector<std::string> args;
        HelperOptions expected;
    } cases[] = {
        {{"--pair", "--log"}, defaultsWith([](O& o) { o.pairMinutes = 15; o.log = true; })},
        {{"--pair", "soon"}, defaultsWith([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "soon", "--log"}, defaultsWith([](O& o) { o.pairMinutes = 15; o.log = true; })},
        {{"--pair", "soon", "--synthetic"}, defaultsWith([](O& o) { o.pairMinutes = 15; o.forceSynthetic = true; })},
        {{"--pair"}, defaultsWith([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "30"}, defaultsWith([](O& o) { o.pairMinutes = 30; })},
        {{"--pair", "2.5"}, defaultsWith([](O& o) { o.pairMinutes = 2.5; })},
        {{"--pair", "0"}, defaultsWith([](O& o) { o.pairMinutes = 0; })},
        {{"--pair", "-5"}, defaultsWith([](O& o) { o.pairMinutes = -5; })},
        {{"--pair", "5000"}, defaultsWith([](O& o) { o.pairMinutes = 5000; })},
        {{"--pair", "2,5"}, defaultsWith([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", " 5"}, defaultsWith([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "5min"}, defaultsWith([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "30", "--pair"}, defaultsWith([](O& o) { o.pairMinutes = 15; })},
        {{"--port", "70000"}, O{}},
        {{"--port", "65536"}, O{}},
        {{"--port", "many"}, O{}},
        {{"--port", "many", "--log"}, defaultsWith([](O& o) { o.log = true; })},
        {{"--port", "5000"}, defaultsWith([](O& o) { o.port = 5000; })},
        {{"--port", "+5000"}, defaultsWith([](O& o) { o.port = 5000; })},
        {{"--port", "0"}, defaultsWith([](O& o) { o.port = 0; })},
        {{"--port", "65535"}, defaultsWith([](O& o) { o.port = 65535; })},
        {{"--port", "-1"}, O{}},
        {{"--port", " 5000"}, O{}},
        {{"--port", "5000", "--port", "x"}, defaultsWith([](O& o) { o.port = 5000; })},
        {{"--port"}, O{}},
        {{"--port", "--synthetic"}, defaultsWith([](O& o) { o.forceSynthetic = true; })},
        {{"--seconds", "-3"}, defaultsWith([](O& o) { o.seconds = -3; })},
        {{"--seconds", "2.5"}, defaultsWith([](O& o) { o.seconds = 2.5; })},
        {{"--seconds", "abc"}, O{}},
        {{"--seconds", "1e1"}, defaultsWith([](O& o) { o.seconds = 10; })},
        {{"--seconds", "5", "--seconds", "x"}, defaultsWith([](O& o) { o.seconds = 5; })},
        {{"--seconds"}, O{}},
        {{"--codec", "HEVC"}, O{}},
        {{"--codec", "hevc"}, defaultsWith([](O& o) { o.codec = HelperVideoCodec::hevc; })},
        {{"--codec", "hevc", "--codec"}, O{}},
        {{"--codec", "h265"}, O{}},
        {{"--pair-code", "123 456"}, defaultsWith([](O& o) { o.pairCode = "123456"; })},
        {{"--pair-code", "123-456", "--pair-code"}, O{}},
        {{"--pair-code", "12345"}, O{}},
        {{"--pair-code", "123456", "--pair-code", "abc"}, O{}},
        {{"--loopback-test"}, defaultsWith([](O& o) { o.loopbackMode = "synthetic"; })},
        {{"--loopback-test", "screen"}, defaultsWith([](O& o) { o.loopbackMode = "screen"; })},
        {{"--loopback-test", "--log"}, defaultsWith([](O& o) { o.loopbackMode = "synthetic"; o.log = true; })},
        {{"--synthetic", "--loopback-test", "screen"},
         defaultsWith([](O& o) { o.forceSynthetic = true; o.loopbackMode = "screen"; })},
        {{"--log-input"}, defaultsWith([](O& o) { o.log = true; o.logInput = true; })},
        {{"--log"}, defaultsWith([](O& o) { o.log = true; })},
        {{"--LOG", "-log", "--logs", "log"}, O{}},
        {{"--selftest", "--bigui-selftest", "stray"}, O{}},
        // An option takes no value that begins with "--", but a single "-" is a value.
        {{"--seconds", "-", "--log"}, defaultsWith([](O& o) { o.log = true; })},
        {{"--synthetic", "123"}, defaultsWith([](O& o) { o.forceSynthetic = true; })},
        {{"--log", "--pair", "7", "--port", "47801", "--seconds", "1", "--codec", "hevc", "--pair-code", "000000"},
         defaultsWith([](O& o) {
             // The values differ from the defaults, so an option that was skipped would show: port
             // 47801 against 47800, 1 second against 10, hevc against h264.
             o.log = true;
             o.pairMinutes = 7;
             o.port = 47801;
             o.seconds = 1;
             o.codec = HelperVideoCodec::hevc;
             o.pairCode = "000000";
         })},
    };
    for (const auto& c : cases) {
        // Joins the arguments for the failure message, since the records alone would not tell
        // which row failed.
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(parsed(c.args), c.expected) << line;
        EXPECT_EQ(parsed(c.args), parsed(c.args)) << line; // both parses of one process agree
    }
}

TEST(OptionsConformance, NotificationNames) {
    EXPECT_EQ(pairNotification(), "org.veltrik.helper.pair");
    EXPECT_EQ(showNotification(), "org.veltrik.helper.show");
    EXPECT_EQ(selfTestNotification(), "org.veltrik.helper.selftest");
    EXPECT_EQ(&pairNotification(), &pairNotification()); // built once
    EXPECT_EQ(pairMinutesKey, "minutes");
}

// Sends two lines through the console stream into a pipe and reads them while the stream is still
// open. Nothing here flushes the stream, so the lines can arrive in time only if the logging
// functions do.
TEST(OptionsConformance, ConsoleLineReachesAPipeAtOnce) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The read end does not block, so a read that finds the pipe empty returns at once and cannot
    // hang the test.
    ASSERT_EQ(fcntl(fds[0], F_SETFL, O_NONBLOCK), 0);
    // The stream takes over the write end: fclose closes fds[1] with it, which is why just fds[0]
    // is closed by hand at the end.
    std::FILE* out = fdopen(fds[1], "w");
    ASSERT_NE(out, nullptr);
    // setvbuf has to come before any other operation on the stream. The 64 KiB buffer is far
    // larger than the two lines, so it cannot spill by filling up.
    ASSERT_EQ(setvbuf(out, nullptr, _IOFBF, 1 << 16), 0); // a pipe is fully buffered unless flushed
    // The test keeps its own shared pointer, so the entries can still be read after the log has
    // been taken out of use below.
    auto memory = std::make_shared<MemorySystemLog>();
    setSystemLog(memory);
    setConsoleStream(out);
    consoleLogging = true;

    permissionsLog("Screen Recording on");
    debugLog("listening on 47800");

    std::string received;
    // Waits until two line ends have come, since the lines may arrive together or in pieces. At
    // most 100 polls of 100 ms bound the wait to about ten seconds if a line is missing.
    for (int waited = 0; waited < 100 && std::count(received.begin(), received.end(), '\n') < 2; ++waited) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[256];
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n > 0) received.append(buffer, std::size_t(n));
        }
    }
    // The switch, the stream and the log are shared by the process. They are undone before fclose,
    // so that no later log line is written to a closed stream.
    consoleLogging = false;
    setConsoleStream(nullptr);
    setSystemLog(nullptr);
    std::fclose(out);
    close(fds[0]);

    // Both lines begin with seconds to three decimals in brackets. The permissions line then
    // carries its category in front of the message, the debug line has none.
    EXPECT_TRUE(std::regex_match(
        received, std::regex(R"(\[[0-9]+\.[0-9]{3}\] Permissions Screen Recording on\n\[[0-9]+\.[0-9]{3}\] listening on 47800\n)")))
        << received;
    // One entry for two calls: the permissions line goes to the system log as well, the debug line
    // to the console alone. The category is a field of its own there and not part of the message.
    ASSERT_EQ(memory->entries().size(), 1u);
    EXPECT_EQ(memory->entries()[0].category, "Permissions");
    EXPECT_EQ(memory->entries()[0].message, "Screen Recording on");
    // The time is rounded and not cut: 12.3456 becomes 12.346, while 0.0004 is below half a
    // thousandth and becomes 0.000.
    EXPECT_EQ(consoleTimestamp(12.3456), "[12.346] ");
    EXPECT_EQ(consoleTimestamp(0.0004), "[0.000] ");
}
