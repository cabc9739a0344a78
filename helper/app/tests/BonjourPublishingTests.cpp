// Bonjour as the helper publishes it, for real: an avahi-daemon and avahi-browse inside a private
// network namespace (a veth pair, nothing else), on a private system bus. Nothing reaches the
// machine's own interfaces. Skipped, with the reason, where namespaces or the tools are missing.
#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperPairing.hpp"
#include "helper/app/HelperMain.hpp"
#include "helper/app/tests/ProgramRun.hpp"
#include "helper/base/HelperIdentity.hpp"
#include "helper/server/HelperServer.hpp"
#include "helper/server/StreamingServices.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace veltrik;
using namespace veltrik::testing;
using namespace std::chrono_literals;

namespace {

// Absolute paths, so that access() can check each tool beforehand and PATH plays no part in which
// one runs.
constexpr const char* ipTool = "/usr/sbin/ip";
constexpr const char* avahiDaemon = "/usr/sbin/avahi-daemon";
constexpr const char* avahiBrowse = "/usr/bin/avahi-browse";
constexpr const char* dbusDaemon = "/usr/bin/dbus-daemon";

// A long-running program, ended by its pid.
class Daemon {
public:
    // Starts the program with its standard output on a pipe. With readLine set, the constructor
    // returns only after the first line, end of output or a timeout, so the caller can use `line`
    // straight away; otherwise it does not wait for the program to be ready.
    Daemon(const std::vector<std::string>& argv, const EnvironmentChanges& environment, bool readLine = false) {
        SpawnArguments spawn(argv, environment);
        int out[2];
        // pid_ is still -1 here, which makes the destructor do nothing.
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Both pipe ends are close-on-exec, but the duplicate at descriptor 1 is not, so the
        // program keeps just its standard output.
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // The pid is unspecified after a failed spawn, so it is put back to -1 and nothing gets
        // signalled later.
        if (posix_spawn(&pid_, spawn.args[0], &actions, nullptr, spawn.args.data(), spawn.envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // With the parent's write end closed, a program that exits without printing a line gives
        // end of file at once instead of holding the read until the timeout.
        close(out[1]);
        if (readLine && pid_ > 0) {
            // The 30 seconds apply to each byte, not to the line. Reading one byte at a time stops
            // exactly at the newline, which is not stored.
            pollfd p{out[0], POLLIN, 0};
            char c;
            while (::poll(&p, 1, 30'000) > 0 && ::read(out[0], &c, 1) == 1 && c != '\n') line += c;
        }
        close(out[0]);
    }
    ~Daemon() {
        // Covers both a failed pipe and a failed spawn; kill with -1 would signal every process it
        // may reach.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

    std::string line; // the first line it printed, when asked for

private:
    pid_t pid_ = -1;
};

std::string writeFile(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on file before a
    // daemon is told to read it.
    std::ofstream(path) << text;
    return path;
}

// The private world: a bus, a namespace with a veth pair, and a daemon allowed on one end only.
class PrivateMdns {
public:
    // Builds the pieces in the order they depend on each other and stops at the first one that
    // fails, leaving the reason in `skip`. It returns normally even then, so the destructor still
    // runs and removes whatever was made.
    PrivateMdns() {
        if (::geteuid() != 0) {
            skip = "needs root to make a network namespace";
            return;
        }
        for (const char* tool : {ipTool, avahiDaemon, avahiBrowse, dbusDaemon})
            if (::access(tool, X_OK) != 0) {
                skip = std::string(tool) + " is missing (scripts/install-deps installs it)";
                return;
            }
        // mkdtemp writes the chosen name over the X's, so this must be a writable array, not a
        // pointer to a literal.
        char dir[] = "/tmp/veltrik-mdns-XXXXXX";
        if (!::mkdtemp(dir)) {
            skip = "cannot make a temporary folder";
            return;
        }
        dir_ = dir;
        // The policy lets any client own any name and send to any other, so the daemon can
        // register on this bus without the system's policy files.
        const auto busConfig = writeFile(dir_ + "/bus.conf", R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" + dir_ + R"(/bus</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)");
        // The bus prints its address on descriptor 1, which is the pipe, so waiting for that line
        // also waits until the bus is up.
        bus_ = std::make_unique<Daemon>(std::vector<std::string>{dbusDaemon, "--config-file=" + busConfig, "--nofork",
                                                                 "--print-address=1"},
                                        EnvironmentChanges{}, true);
        if (bus_->line.empty()) {
            skip = "the private message bus did not start";
            return;
        }
        busAddress = bus_->line;

        // The pid keeps the names of test programs running at the same time apart.
        namespace_ = "veltrik-mdns-" + std::to_string(::getpid());
        if (runProgram({ipTool, "netns", "add", namespace_}).status != 0) {
            // An empty name tells the destructor that there is no namespace to delete.
            namespace_.clear();
            skip = "cannot make a network namespace here (ip netns add failed)";
            return;
        }
        // Both ends of the pair stay inside the namespace, since each step runs there through "ip
        // netns exec". vtk1 has to be up as well, because a veth end has no carrier while its peer
        // is down.
        const std::vector<std::vector<std::string>> setup = {
            {"link", "add", "vtk0", "type", "veth", "peer", "name", "vtk1"},
            {"addr", "add", "10.213.77.1/24", "dev", "vtk0"},
            {"addr", "add", "10.213.77.2/24", "dev", "vtk1"},
            {"link", "set", "vtk0", "up"},
            {"link", "set", "vtk1", "up"},
        };
        for (const auto& step : setup) {
            std::vector<std::string> argv = {ipTool, "netns", "exec", namespace_, ipTool};
            argv.insert(argv.end(), step.begin(), step.end());
            if (const auto r = runProgram(argv); r.status != 0) {
                skip = "cannot set up the veth pair: " + r.err;
                return;
            }
        }
        // Only vtk0 and IPv4 are enabled, which is why the test can expect a line naming exactly
        // that interface, protocol, host and the address 10.213.77.1.
        const auto avahiConfig = writeFile(dir_ + "/avahi.conf", R"([server]
host-name=veltrik-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=vtk0
enable-dbus=yes
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
[reflector]
enable-reflector=no
)");
        // Its pid file and socket go to a /run of its own.
        daemon_ = std::make_unique<Daemon>(
            std::vector<std::string>{ipTool, "netns", "exec", namespace_, "/bin/sh", "-c",
                                     std::string("mount -t tmpfs tmpfs /run && exec ") + avahiDaemon + " -f " +
                                         avahiConfig + " --no-drop-root --no-chroot --no-rlimits"},
            EnvironmentChanges{{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}});
    }

    ~PrivateMdns() {
        // The daemon goes first because it uses both the namespace and the bus; the folder goes
        // last because it holds the bus socket and the configuration files.
        daemon_.reset();
        if (!namespace_.empty()) runProgram({ipTool, "netns", "del", namespace_});
        bus_.reset();
        if (!dir_.empty()) runProgram({"/bin/rm", "-rf", dir_});
    }

    // avahi-browse in the namespace: parsable, resolved, until the list is complete.
    std::string browse(const std::string& type) const {
        // A bus socket with a path in the file system is not tied to a network namespace, so the
        // browser inside can still reach the bus started outside.
        return runProgram({ipTool, "netns", "exec", namespace_, avahiBrowse, "-p", "-r", "-t", type},
                          {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress}}, 60s)
            .out;
    }

    // Empty when everything was set up; otherwise the reason, and the other members may be only
    // partly filled.
    std::string skip;
    std::string busAddress;

private:
    std::string dir_, namespace_;
    std::unique_ptr<Daemon> bus_, daemon_;
};

} // namespace

// The helper's start installs the Avahi advertiser; the streaming server's start then publishes
// "_veltrik._tcp" under the Mac's name at the bound port, and a browser on the network sees it.
TEST(BonjourPublishing, TheServersServiceIsSeenByABrowserOnThePrivateNetwork) {
    PrivateMdns mdns;
    if (!mdns.skip.empty()) GTEST_SKIP() << mdns.skip;
    // In a child of its own, forked while this process has no other thread: the message bus
    // library reads the bus address once per process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv("DBUS_SYSTEM_BUS_ADDRESS", mdns.busAddress.c_str(), 1);
        ::unsetenv("DISPLAY");
        // Comes after the bus address is set, so that the advertiser cannot pick up the machine's
        // own bus.
        installServiceAdvertiser();
        auto main = std::make_shared<SerialQueue>("test.main");
        HelperOptions options;
        options.forceSynthetic = true;
        auto server = HelperServer::make(HelperIdentity{"0A1B2C3D-0000-4000-8000-0000000000AA", HelperPairing::makeKey()},
                                         options, "Studio Mac", StreamingServices::platform(main));
        // Port 0 lets the system choose a free port; the returned one goes into the expected line.
        const std::uint16_t port = server->start(0, true);
        // avahi-browse marks a resolved entry with "=" and escapes the space in the name as a
        // backslash and its decimal code, 032.
        const std::string expected = "=;vtk0;IPv4;Studio\\032Mac;_veltrik._tcp;local;veltrik-test.local;10.213.77.1;" +
                                     std::to_string(port) + ";";
        std::string seen;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        // Browsing is repeated because nothing has waited for the daemon to be ready, so early
        // lists may lack the service.
        while (std::chrono::steady_clock::now() < deadline) {
            seen = mdns.browse(std::string(HelperProtocol::serviceType));
            if (seen.find(expected) != std::string::npos) break;
            std::this_thread::sleep_for(200ms);
        }
        const bool found = seen.find(expected) != std::string::npos;
        if (!found) std::fprintf(stderr, "expected %s\nseen:\n%s\n", expected.c_str(), seen.c_str());
        // Leaves without running destructors: the child holds a copy of `mdns`, whose destructor
        // would end the parent's daemons and delete the namespace. The exit status carries the
        // result to the parent.
        std::_Exit(found ? 0 : 1);
    }
    int status = -1;
    // Longer than the child's own 60 seconds of browsing, so that the child can normally print
    // what it saw before it is killed.
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            FAIL() << "the advertising child did not finish";
        }
        std::this_thread::sleep_for(50ms);
    }
    // A child ended by a signal has no exit status to read, so that case fails here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the browser in the namespace did not see the service";
}
