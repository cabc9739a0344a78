/*
 * Runs raise() against a scripted RealtimeKit on a private message bus, and checks describe() on
 * results made by hand. Each case starts the script in one mode, or leaves it out, and then forks
 * a child that takes the given address for the system bus, raises two of its own threads and
 * writes the outcome as text into a pipe. The parent parses that text and, for a grant, also
 * checks the calls the script logged. The script must own its name before the child starts, so its
 * "ready" line is awaited first.
 */
#include "platform/sched/ThreadScheduling.hpp"

#include "core/base/PictureThreads.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace veltrik;

namespace {

// A private message bus standing in for the system bus.
struct PrivateBus {
    std::string address;
    pid_t pid = -1;
    // The daemon forks itself away and prints its address and then its pid, a line each. It is
    // therefore no child of this process, and the destructor can signal it but not wait for it. If
    // it cannot be started, the address stays empty, which the test asserts against.
    PrivateBus() {
        FILE* p = ::popen("dbus-daemon --session --fork --print-address=1 --print-pid=1", "r");
        if (!p) return;
        char line[512];
        // Drops the newline that fgets keeps, as it would otherwise become part of the address.
        if (std::fgets(line, sizeof line, p)) address = std::string(line, std::strlen(line) - 1);
        if (std::fgets(line, sizeof line, p)) pid = std::atoi(line);
        ::pclose(p);
    }
    ~PrivateBus() {
        // kill() with -1 would signal every process the user may signal, so an unset pid must not
        // reach it.
        if (pid > 0) ::kill(pid, SIGTERM);
    }
};

// The fake daemon, running until the case ends; ready once it owns its name.
struct FakeRealtimeKit {
    pid_t pid = -1;
    bool ready = false;
    FakeRealtimeKit(const std::string& address, const std::string& mode, const std::string& log) {
        // Without the variable the script is looked for below the current directory.
        const char* root = std::getenv("VELTRIK_SOURCE_DIR");
        const std::string script = std::string(root ? root : ".") + "/platform/sched/tests/fake-realtimekit.py";
        int fds[2];
        if (::pipe(fds) != 0) return;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl("/usr/bin/python3", "python3", script.c_str(), address.c_str(), mode.c_str(), log.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(fds[1]);
        // Reads up to the first newline, which blocks until the script reports. If the script
        // cannot start or dies early, the pipe ends, because the parent has closed its own write
        // end, and the line is not "ready".
        std::string line;
        char ch;
        while (::read(fds[0], &ch, 1) == 1 && ch != '\n') line += ch;
        ::close(fds[0]);
        ready = line == "ready";
    }
    ~FakeRealtimeKit() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// means starts at -1, which is no value of Means, so a child that reports nothing fails the check
// for Means::none in the fallback branch.
struct Outcome {
    int means = -1, nice = 0, raised = 0, niceOfFirst = 0;
    std::string why;
};

// Runs raise() in a child process (libdbus reads the bus address once per process) on two threads
// of that child, and reports what it got and the nice level the first thread has afterwards.
Outcome raiseInChild(const std::string& busAddress) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress.c_str(), 1);
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        // 0 means that the thread has not stored its id yet.
        std::atomic<int> ids[2] = {0, 0};
        std::vector<std::thread> threads;
        for (auto& id : ids)
            threads.emplace_back([&] {
                // After storing its id the thread sleeps until done is set, so the id names a
                // living thread while raise() and getpriority() use it.
                id = PictureThreads::currentThread();
                std::unique_lock lock(m);
                cv.wait(lock, [&] { return done; });
            });
        while (ids[0] == 0 || ids[1] == 0) std::this_thread::yield();
        const auto r = ThreadScheduling::raise({ids[0], ids[1]});
        errno = 0;
        // Asks the kernel for the level instead of trusting the result, so the test can compare
        // the two.
        const int nice = ::getpriority(PRIO_PROCESS, id_t(ids[0].load()));
        std::ostringstream text;
        // The reason goes last because it may contain spaces: the parent reads four numbers and
        // takes the rest of the line, as in "0 -11 2 -11 " for a grant with no reason.
        text << int(r.means) << ' ' << r.nice << ' ' << r.raised << ' ' << nice << ' ' << r.why;
        const std::string s = text.str();
        (void)!::write(fds[1], s.data(), s.size());
        {
            // Setting done under the lock keeps a thread that has just tested it from missing the
            // notification and sleeping on.
            std::lock_guard lock(m);
            done = true;
        }
        cv.notify_all();
        for (auto& t : threads) t.join();
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    // The report may arrive in pieces; reading ends when the child's write end is closed.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    Outcome o;
    std::istringstream in(text);
    in >> o.means >> o.nice >> o.raised >> o.niceOfFirst;
    std::getline(in >> std::ws, o.why);
    return o;
}

} // namespace

// Through RealtimeKit where it answers, at the level it allows; otherwise the threads get what the
// user may set alone, and the reason RealtimeKit did not help is kept for the log. A daemon that
// never answers holds nothing up for good.
TEST(ThreadScheduling, UsesRealtimeKitWhereItRunsAndFallsBackWithoutIt) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty());
    // The pid in the name keeps test runs going on at the same time from sharing a log.
    const auto log = std::filesystem::temp_directory_path() / ("rtkit-calls-" + std::to_string(::getpid()));
    struct Case { const char* mode; bool granted; const char* why; };
    const Case cases[] = {
        {"grant", true, ""},
        {"refuse", false, "AccessDenied"},
        {"silent", false, "RealtimeKit:"},
        {"none", false, "RealtimeKit:"}, // no daemon on the bus
        {"no bus", false, "RealtimeKit:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // The log starts afresh for each case, so the count below covers this case's calls alone.
        std::filesystem::remove(log);
        const std::string mode = c.mode;
        std::unique_ptr<FakeRealtimeKit> fake;
        if (mode == "grant" || mode == "refuse" || mode == "silent") {
            fake = std::make_unique<FakeRealtimeKit>(bus.address, mode, log.string());
            ASSERT_TRUE(fake->ready);
        }
        // raise() stops asking at the first call without an answer, so the silent daemon costs
        // about one busTimeoutMs and not one for each thread.
        const Outcome o = raiseInChild(mode == "no bus" ? "unix:path=/nonexistent/bus" : bus.address);
        // Stops the script and waits for its end, so nothing is added to the log while it is read.
        fake.reset();
        if (c.granted) {
            EXPECT_EQ(o.means, int(ThreadScheduling::Means::realtimeKit)) << o.why;
            EXPECT_EQ(o.nice, -11); // the daemon's MinNiceLevel, above the -15 asked for
            EXPECT_EQ(o.raised, 2);
            std::ifstream calls(log);
            std::string method;
            long thread = 0;
            int priority = 0, count = 0;
            // Each log entry is a method, a thread id and a priority. Two are expected, one for
            // each thread, so reading MinNiceLevel must not show up here.
            while (calls >> method >> thread >> priority) {
                EXPECT_EQ(method, "MakeThreadHighPriority");
                EXPECT_EQ(priority, -11);
                EXPECT_GT(thread, 0);
                ++count;
            }
            EXPECT_EQ(count, 2);
            continue;
        }
        // Which fallback applies depends on the machine's nice limit, so both outcomes are
        // accepted, and the reason must name RealtimeKit's failure in either.
        EXPECT_NE(o.means, int(ThreadScheduling::Means::realtimeKit));
        EXPECT_NE(o.why.find(c.why), std::string::npos) << o.why;
        if (o.means == int(ThreadScheduling::Means::ownLimit)) {
            EXPECT_LT(o.nice, 0);
            EXPECT_EQ(o.niceOfFirst, o.nice); // really applied
        } else {
            EXPECT_EQ(o.means, int(ThreadScheduling::Means::none));
            // Threads inherit the nice level of their process, so this holds when the tests
            // themselves run at 0.
            EXPECT_EQ(o.niceOfFirst, 0);
            EXPECT_NE(o.why.find("RLIMIT_NICE"), std::string::npos) << o.why;
        }
    }
    std::filesystem::remove(log);
}

TEST(ThreadScheduling, DescribesWhatTheThreadsGot) {
    using R = ThreadScheduling::Result;
    using M = ThreadScheduling::Means;
    // The three results cover the three means, and both "threads" and "1 thread"; without a raise,
    // neither level nor count is printed.
    EXPECT_EQ(ThreadScheduling::describe(R{M::realtimeKit, -11, 4, ""}, "codec"),
              "Scheduling: codec: nice -11 through RealtimeKit (4 threads)");
    EXPECT_EQ(ThreadScheduling::describe(R{M::ownLimit, -15, 1, "RealtimeKit: no reply"}, "capture"),
              "Scheduling: capture: nice -15 set directly (1 thread; RealtimeKit: no reply)");
    EXPECT_EQ(ThreadScheduling::describe(R{M::none, 0, 0, "RealtimeKit: x; no nice allowance (RLIMIT_NICE)"}, "encoder"),
              "Scheduling: encoder: normal (RealtimeKit: x; no nice allowance (RLIMIT_NICE))");
}
