/*
 * Starts a private dbus-daemon in its own temporary directory, launches the accessibility bus on
 * it and polls until that answers. Long-lived programs go through spawn(), which records their
 * pids so that the destructor can stop them; run() uses spawn() too but waits for the program and
 * takes the pid out again. environment() supplies the addresses to children and to this process,
 * so dir_, display_ and address_ must be set before the first spawn().
 */
#include "platform/atspi/testing/AccessibilityBus.hpp"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace veltrik {

AccessibilityBus::AccessibilityBus(const std::string& display) : display_(display) {
    // The pid separates concurrent processes, and the clock separates instances within one
    // process.
    dir_ = std::filesystem::temp_directory_path() /
           ("veltrik-a11y-" + std::to_string(::getpid()) + "-" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    {
        // The inner scope closes the stream, so the whole configuration is on disk before the
        // daemon reads it.
        std::ofstream conf(dir_ / "bus.conf");
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             << "<busconfig><type>session</type><listen>unix:path=" << (dir_ / "bus").string()
             << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    address_ = "unix:path=" + (dir_ / "bus").string();
    spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "bus.conf").string()});
    // The socket file appears once the daemon listens; 400 waits of 25 ms allow it about 10
    // seconds.
    for (int i = 0; i < 400 && !std::filesystem::exists(dir_ / "bus"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    if (!std::filesystem::exists(dir_ / "bus")) throw std::runtime_error("the session bus did not start");
    spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"});
    // Ready once the launcher answers on the session bus with the accessibility bus's address.
    for (int i = 0; i < 400; ++i) {
        if (run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                 "org.a11y.Bus.GetAddress"}) == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    throw std::runtime_error("the accessibility bus did not start");
}

int AccessibilityBus::run(const std::vector<std::string>& argv) {
    const pid_t pid = spawn(argv);
    // spawn() has just appended this pid. It is reaped below, so leaving it in the list would let
    // the destructor signal a pid the system may have given to another process.
    children_.pop_back();
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    // A program ended by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

AccessibilityBus::~AccessibilityBus() {
    // Last started first: the applications, then the launcher, then the bus.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        ::kill(*it, SIGTERM);
        bool gone = false;
        // Allows 200 polls of 10 ms, about 2 seconds, for a clean exit before SIGKILL, which
        // cannot be ignored and so makes the blocking wait end.
        for (int i = 0; i < 200 && !gone; ++i) {
            gone = ::waitpid(*it, nullptr, WNOHANG) == *it;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!gone) {
            ::kill(*it, SIGKILL);
            ::waitpid(*it, nullptr, 0);
        }
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
}

std::vector<std::string> AccessibilityBus::environment() const {
    return {"DISPLAY=" + display_, "DBUS_SESSION_BUS_ADDRESS=" + address_, "XDG_RUNTIME_DIR=" + dir_.string(),
            "NO_AT_BRIDGE=0", "GTK_A11Y=atspi"};
}

void AccessibilityBus::exportToProcess() const {
    for (const auto& e : environment()) {
        // Splits at the first '=' only, because a value may hold more: the bus address itself
        // starts with "unix:path=".
        const auto eq = e.find('=');
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

pid_t AccessibilityBus::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment) {
    std::vector<std::string> env;
    auto own = environment();
    own.insert(own.end(), extraEnvironment.begin(), extraEnvironment.end());
    // Compares the name together with its '=', so "DISPLAY=" replaces an inherited DISPLAY but not
    // a variable whose name merely starts that way.
    const auto overridden = [&](const char* entry) {
        for (const auto& e : own)
            if (std::strncmp(entry, e.c_str(), e.find('=') + 1) == 0) return true;
        return false;
    };
    for (char** e = environ; *e; ++e)
        if (!overridden(*e)) env.emplace_back(*e);
    for (const auto& e : own) env.push_back(e);
    auto args = argv;
    // These point into args and env, so neither may change until the program has been started.
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const auto log = (dir_ / "children.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Runs after descriptor 1 is opened, so stderr joins stdout in the log; the other order would
    // copy the parent's stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Looks the program up in PATH and returns the error number directly, not through errno.
    const int error = posix_spawnp(&pid, args.at(0).c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv.at(0));
    children_.push_back(pid);
    return pid;
}

} // namespace veltrik
