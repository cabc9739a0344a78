// The Avahi advertiser without an Avahi daemon: it logs and carries on. Each case runs in a forked
// child, because the message bus library reads the bus address once per process. The bus is
// always a private one (or none), so nothing here can reach a real daemon or the network.

#include "platform/bonjour/AvahiServiceAdvertiser.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

using namespace veltrik;
using namespace std::chrono_literals;

namespace {

struct Lines {
    std::mutex lock;
    std::vector<std::string> lines;
    AvahiServiceAdvertiser::Log log() {
        return [this](std::string_view line) {
            std::lock_guard hold(lock);
            lines.emplace_back(line);
        };
    }
    bool waitFor(const std::string& part) {
        const auto end = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < end) {
            {
                std::lock_guard hold(lock);
                for (const auto& l : lines)
                    if (l.find(part) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// Advertises, waits for the log line, withdraws and shuts down; exits 0 when all went as expected.
[[noreturn]] void advertiseAndExpect(const std::string& expectedLine) {
    Lines lines;
    bool ok = true;
    {
        AvahiServiceAdvertiser advertiser(lines.log());
        auto first = advertiser.advertise({"Studio Mac", "_veltrik._tcp"}, 47800);
        auto second = advertiser.advertise({"Studio Mac", "_veltrik-pair._tcp"}, 47801);
        ok = first && second && lines.waitFor(expectedLine);
        first.reset(); // withdrawn while the advertiser runs; the second goes just before it
    }
    std::_Exit(ok ? 0 : 1);
}

// A private message bus without any Avahi on it, stopped by its pid.
class PrivateBus {
public:
    PrivateBus() {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> args = {"dbus-daemon", "--session", "--nofork", "--print-address=1"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
        ::close(out[0]);
    }
    ~PrivateBus() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    std::string address;

private:
    pid_t pid_ = -1;
};

} // namespace

TEST(AvahiServiceAdvertiser, UnreachableBusIsLoggedAndNotFatal) {
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/veltrik-test-bus", 1);
            advertiseAndExpect("cannot reach the Avahi daemon");
        },
        testing::ExitedWithCode(0), "");
}

TEST(AvahiServiceAdvertiser, MissingDaemonIsLoggedAndNotFatal) {
    PrivateBus bus;
    ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
    EXPECT_EXIT(
        {
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address.c_str(), 1);
            advertiseAndExpect("the Avahi daemon is not running");
        },
        testing::ExitedWithCode(0), "");
}
