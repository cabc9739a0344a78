/*
 * Runs a headless mutter or gnome-shell desktop for tests, with its own D-Bus, PipeWire and
 * runtime folder, and opens test windows on it. unavailableReason comes first and moves the caller
 * into private namespaces once; the constructor then starts the children in order of need, waiting
 * for a socket, bus name or log line before going on. spawn builds each child's environment from
 * environment() and records its pid in children_. shutdown, used by the destructor and by a failed
 * constructor, stops them in reverse and undoes the exported variables, the folder and the
 * /run/systemd mount.
 */
#include "platform/wayland/testing/MutterDesktop.hpp"

#include <gio/gio.h>

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

// POSIX leaves this declaration to the program; spawn copies the inherited variables from it.
extern char** environ;

namespace veltrik {

namespace {

// Searches the folders as a shell would; with PATH unset, /usr/bin and /bin are tried.
bool onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');)
        if (::access((std::filesystem::path(folder) / program).c_str(), X_OK) == 0) return true;
    return false;
}

// Returns "" on success, else the reason. The unshare moves the calling thread, and the threads
// and processes it starts later, so a thread that was already running stays in the machine's
// namespaces. The steps must keep their order: before the mounts are made private, a new one could
// spread to the machine.
std::string enterPrivateNamespaces() {
    if (::geteuid() != 0) return "a private mount and network namespace needs root";
    if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0)
        return std::string("cannot make a private mount and network namespace: ") + std::strerror(errno);
    // Nothing mounted here may reach the machine's own mount table.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    // Hides the machine's X sockets, so that display numbers in use there do not matter here. Mode
    // 1777 is that of /tmp: anyone may add a socket.
    std::filesystem::create_directories("/tmp/.X11-unix");
    if (::mount("tmpfs", "/tmp/.X11-unix", "tmpfs", 0, "mode=1777") != 0)
        return std::string("cannot mount a private /tmp/.X11-unix: ") + std::strerror(errno);
    // A new network namespace starts with its loopback down. Any socket serves for the request.
    const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    // The flags are read first, so that setting IFF_UP keeps the others. A step that fails skips
    // the rest.
    const bool up = s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &request) == 0 &&
                    (request.ifr_flags |= IFF_UP, ::ioctl(s, SIOCSIFFLAGS, &request) == 0);
    if (s >= 0) ::close(s);
    if (!up) return "cannot bring up loopback in the private network namespace";
    return "";
}

// A missing file reads as "", which lets the waits below poll a log before its child has made it.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps the end, where a failing program's last words are: of 5000 characters, those from 3000 on.
std::string tail(const std::string& text, std::size_t length = 2000) {
    return text.size() <= length ? text : text.substr(text.size() - length);
}

} // namespace

// Reads the file anew on each call, since the window's process keeps adding to it.
std::vector<std::string> TestWindow::log() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The word must start the line and be followed by a space: for "key", the line "key 30" gives "30"
// and "keys 30" is passed over. Later matches replace earlier ones; "" means no match or nothing
// after the space.
std::string TestWindow::last(const std::string& word) const {
    std::string found;
    for (const auto& line : log())
        if (line.rfind(word + " ", 0) == 0) found = line.substr(word.size() + 1);
    return found;
}

// Worked out once per process, since the namespaces must not be entered a second time. The
// programs are looked for first, so a machine without them is left as it was.
std::string MutterDesktop::unavailableReason() {
    static std::once_flag once;
    static std::string reason;
    std::call_once(once, [] {
        for (const char* program : {"dbus-daemon", "pipewire", "wireplumber", "mutter", "Xwayland"})
            if (!onPath(program)) {
                reason = std::string(program) + " is not installed (scripts/install-deps installs it)";
                return;
            }
        // Debian's own Python, which has the GTK bindings.
        if (::access("/usr/bin/python3", X_OK) != 0) {
            reason = "/usr/bin/python3 is not installed";
            return;
        }
        reason = enterPrivateNamespaces();
    });
    return reason;
}

// Asked apart from the rest, as the desktops that run plain mutter do without the shell.
std::string MutterDesktop::shellUnavailableReason() {
    if (auto why = unavailableReason(); !why.empty()) return why;
    return onPath("gnome-shell") ? "" : "gnome-shell is not installed (scripts/install-deps installs it)";
}

// The condition is tested before the clock, so it runs at least once even with 0 seconds, and once
// more after the last sleep. The time it takes itself is not cut short: a slow condition can pass
// the deadline.
bool MutterDesktop::waitFor(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

MutterDesktop::MutterDesktop(MutterDesktopOptions options) : options_(options) {
    if (const auto why = unavailableReason(); !why.empty()) throw std::runtime_error(why);
    // mkdtemp writes the name it chose over the X's, so the string holds the real path afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrik-wayland-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a runtime folder");
    dir_ = pattern;
    busAddress_ = "unix:path=" + (dir_ / "bus").string();
    // A constructor that throws gets no destructor call, so the children started so far are
    // stopped in the catch below. Filesystem errors derive from runtime_error and go the same way.
    try {
        startBus(dir_ / "bus", "dbus.log");
        // A bare "NAME=" makes spawn leave the variable out, so mutter does not find the caller's
        // own display.
        std::vector<std::string> mutterEnvironment{"WAYLAND_DISPLAY=", "DISPLAY=", "XAUTHORITY="};
        const bool shell = options_.shell && options_.mutter;
        // Made before PipeWire starts: WirePlumber watches the /run/systemd it finds at its start.
        if (shell) {
            if (auto why = shellUnavailableReason(); !why.empty()) throw std::runtime_error(why);
            // The shell takes a /run/systemd it finds for a systemd login it is not in: an empty one
            // in this mount namespace.
            std::filesystem::create_directories("/run/systemd");
            if (::mount("tmpfs", "/run/systemd", "tmpfs", 0, "mode=0755") != 0)
                throw std::runtime_error(std::string("cannot hide /run/systemd: ") + std::strerror(errno));
            // Set as soon as the mount exists, so that shutdown removes it even if a later step
            // throws.
            hidSystemd_ = true;
            // What logind's watchers (WirePlumber's) need to start: its folders, with no seat in them.
            for (const char* folder : {"seats", "sessions", "users", "machines"})
                std::filesystem::create_directories(std::filesystem::path("/run/systemd") / folder);
        }
        if (shell || (options_.mutter && !options_.keyboardLayout.empty())) {
            // The shell (logind, accounts) and the keyboard layout (localed) come from a system bus
            // of the test's own.
            std::ofstream(dir_ / "system-bus.conf")
                << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                   "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>system</type>"
                   "<listen>unix:path=" << (dir_ / "system-bus").string() << "</listen><auth>EXTERNAL</auth>"
                   "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"*\"/>"
                   "<allow receive_type=\"*\"/></policy></busconfig>\n";
            // The stream above was a temporary, closed at the end of its statement, so the daemon
            // finds a complete file.
            spawn({"dbus-daemon", "--nofork", "--config-file=" + (dir_ / "system-bus.conf").string()}, {}, "system-bus.log");
            if (!waitFor([&] { return std::filesystem::exists(dir_ / "system-bus"); }))
                throw std::runtime_error("the system bus did not start");
            mutterEnvironment.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (dir_ / "system-bus").string());
        }
        // The condition implies the one above, so the system bus is running by now.
        if (options_.mutter && !options_.keyboardLayout.empty()) {
            spawn({"/usr/bin/python3", VELTRIK_WAYLAND_TESTING_DIR "/locale_stand_in.py", options_.keyboardLayout},
                  {mutterEnvironment.back()}, "locale.log");
            if (!waitFor([&] { return childLog("locale.log").find("ready") != std::string::npos; }))
                throw std::runtime_error("the locale stand-in did not start: " + tail(childLog("locale.log")));
        }
        if (options_.pipewire) startPipeWire();
        // A desktop without mutter ends here, with the bus and perhaps PipeWire; its display names
        // stay empty, and environment() leaves them out.
        if (!options_.mutter) return;
        std::vector<std::string> mutter{"mutter", "--headless", "--wayland"};
        if (shell) {
            // Eval serves the test's button press.
            mutter = {"gnome-shell", "--headless", "--wayland", "--unsafe-mode"};
        }
        for (const auto& monitor : options_.monitors) mutter.insert(mutter.end(), {"--virtual-monitor", monitor});
        if (options_.fractionalScaling) {
            // GSettings' key file, which only mutter reads.
            const auto settings = dir_ / "mutter-config" / "glib-2.0" / "settings";
            std::filesystem::create_directories(settings);
            std::ofstream(settings / "keyfile") << "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n";
            // Replaces the memory backend that environment() sets, since the later entry of a name
            // wins in spawn.
            mutterEnvironment.insert(mutterEnvironment.end(), {"GSETTINGS_BACKEND=keyfile",
                                                               "XDG_CONFIG_HOME=" + (dir_ / "mutter-config").string()});
        }
        mutter_ = spawn(mutter, mutterEnvironment, "mutter.log");
        // The bus names may appear before XWayland is ready, so the log is waited for separately
        // below.
        waitForServices({"org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.RemoteDesktop",
                         "org.gnome.Mutter.DisplayConfig"},
                        20);
        // mutter says which display it took once XWayland's sockets are up.
        static const std::regex said("Using public X11 display (:[0-9]+)");
        static const std::regex wayland("Using Wayland display name '([^']+)'");
        if (!waitFor([&] {
                const auto log = childLog("mutter.log");
                std::smatch x, w;
                // Both lines must be there before a member is set. The matches point into log, so
                // they are copied out while it lives.
                if (!std::regex_search(log, x, said) || !std::regex_search(log, w, wayland)) return false;
                x11Display_ = x[1];
                waylandDisplay_ = w[1];
                return true;
            }))
            throw std::runtime_error("mutter did not start XWayland");
        // The authority file's name ends in a part not known beforehand, so it is found by its
        // prefix.
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) xauthority_ = entry.path();
        // The shell starts in its overview, over the windows: left for the desktop, as a user does.
        if (options_.shell && !waitFor([&] { return shellEval("Main.overview.hide(); Main.overview.visible") == "false"; }))
            throw std::runtime_error("gnome-shell did not leave its overview");
    } catch (const std::runtime_error& e) {
        // Read before shutdown, which removes the folder with the log in it.
        const std::string log = options_.mutter ? tail(childLog("mutter.log")) : "";
        shutdown();
        throw std::runtime_error(std::string(e.what()) + (log.empty() ? "" : "\nmutter said:\n" + log));
    }
}

// Writes a configuration beside the socket, with a service folder that is new and empty, and
// returns once the socket exists. The daemon's pid is in children_ as well, so the caller need not
// stop it.
pid_t MutterDesktop::startBus(const std::filesystem::path& socket, const std::string& logName) {
    // Not the system's session.conf: its standard service folders would let the bus start
    // whatever the machine has installed (the real desktop portal above all).
    const auto services = std::filesystem::path(socket.string() + ".services");
    std::filesystem::create_directories(services);
    const auto config = socket.string() + ".conf";
    {
        // The braces close the stream, and so write the file out, before the daemon is started on
        // it.
        std::ofstream conf(config);
        conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             << "<busconfig><type>session</type><listen>unix:path=" << socket.string()
             << "</listen><auth>EXTERNAL</auth><servicedir>" << services.string()
             << "</servicedir><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    }
    const pid_t pid = spawn({"dbus-daemon", "--nofork", "--config-file=" + config}, {}, logName);
    if (!waitFor([&] { return std::filesystem::exists(socket); }))
        throw std::runtime_error("the session bus did not start: " + tail(childLog(logName)));
    return pid;
}

// Asks over a connection of its own, which is released before the throw. Each pass starts again at
// the first name, so all must be owned within one pass; missing keeps the name at which the latest
// pass stopped.
void MutterDesktop::waitForServices(const std::vector<std::string>& names, double seconds) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        busAddress_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        const std::string why = error->message;
        g_error_free(error);
        throw std::runtime_error("cannot reach the test bus: " + why);
    }
    std::string missing;
    const bool all = waitFor(
        [&] {
            for (const auto& name : names) {
                GVariant* reply = g_dbus_connection_call_sync(
                    bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                    g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
                    nullptr, nullptr);
                // Stays false when the call fails, so a bus that does not answer counts as a name
                // not there yet.
                gboolean owned = false;
                if (reply) {
                    g_variant_get(reply, "(b)", &owned);
                    g_variant_unref(reply);
                }
                if (!owned) {
                    missing = name;
                    return false;
                }
            }
            return true;
        },
        seconds);
    g_object_unref(bus);
    if (!all) throw std::runtime_error(missing + " did not appear on the bus");
}

MutterDesktop::~MutterDesktop() { shutdown(); }

// May be called twice: each part leaves its list, path or flag empty, so the second call finds
// nothing to do. stop takes its pid out of children_, which is what ends the first loop.
void MutterDesktop::shutdown() {
    // Last started first: windows, mutter, WirePlumber, PipeWire, the bus.
    while (!children_.empty()) stop(children_.back());
    // A variable that was not set before is removed again, not left as an empty one.
    for (const auto& [name, value] : exported_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    exported_.clear();
    std::error_code ignored;
    // With VELTRIK_KEEP_DESKTOP set, the folder and its logs stay for a look afterwards. The error
    // code keeps a failed removal from throwing out of the destructor.
    if (!dir_.empty() && !std::getenv("VELTRIK_KEEP_DESKTOP")) std::filesystem::remove_all(dir_, ignored);
    dir_.clear();
    // MNT_DETACH takes the mount away even while something still has a file open in it.
    if (std::exchange(hidSystemd_, false)) ::umount2("/run/systemd", MNT_DETACH);
}

// The display entries appear once mutter has named them, so children started earlier go without.
std::vector<std::string> MutterDesktop::environment() const {
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + dir_.string(), "DBUS_SESSION_BUS_ADDRESS=" + busAddress_,
                                 "XDG_SESSION_TYPE=wayland", "XDG_CURRENT_DESKTOP=GNOME",
                                 "GSETTINGS_BACKEND=memory"};
    if (!waylandDisplay_.empty()) env.push_back("WAYLAND_DISPLAY=" + waylandDisplay_);
    if (!x11Display_.empty()) env.push_back("DISPLAY=" + x11Display_);
    if (!xauthority_.empty()) env.push_back("XAUTHORITY=" + xauthority_);
    return env;
}

// The first value seen of each variable is kept, so a second export does not take the test's
// values for the originals that shutdown puts back.
void MutterDesktop::exportToProcess() {
    const auto keep = [&](const std::string& name) {
        for (const auto& [kept, value] : exported_)
            if (kept == name) return;
        const char* value = std::getenv(name.c_str());
        exported_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    };
    // Cleared first because environment() skips those it does not know; otherwise the real
    // desktop's display would show through.
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"}) {
        keep(name);
        ::unsetenv(name);
    }
    for (const auto& e : environment()) {
        const auto eq = e.find('=');
        keep(e.substr(0, eq));
        ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
}

// Puts three layers together: this process's variables, then environment(), then the extra ones.
// Output goes to logName in the runtime folder. Throws when the process cannot be started;
// otherwise the child is listed for shutdown.
pid_t MutterDesktop::spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment,
                           const std::string& logName) {
    auto own = environment();
    own.insert(own.end(), extraEnvironment.begin(), extraEnvironment.end());
    // The "=" is part of the name, so that "DISPLAY=" does not match a longer name that begins
    // with DISPLAY.
    const auto name = [](const std::string& e) { return e.substr(0, e.find('=') + 1); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        bool overridden = false;
        for (const auto& o : own) overridden = overridden || std::strncmp(*e, name(o).c_str(), name(o).size()) == 0;
        if (!overridden) env.emplace_back(*e);
    }
    // A later entry wins over an earlier one of the same name; "NAME=" alone leaves it unset.
    for (std::size_t i = 0; i < own.size(); ++i) {
        // With GSETTINGS_BACKEND=memory followed by GSETTINGS_BACKEND=keyfile, just the second is
        // passed on. "DISPLAY=" is no longer than its name, so it is dropped, and it has already
        // kept the inherited one out.
        bool later = false;
        for (std::size_t j = i + 1; j < own.size(); ++j) later = later || name(own[j]) == name(own[i]);
        if (!later && own[i].size() > name(own[i]).size()) env.push_back(own[i]);
    }
    auto args = argv;
    // A test that dies (a crash, a timeout's SIGKILL) takes its desktop with it.
    static const bool deathSignal = onPath("setpriv");
    if (deathSignal) args.insert(args.begin(), {"setpriv", "--pdeathsig", "TERM", "--"});
    // Pointers into args and env, which must not change from here on. Both lists end with a null,
    // as exec requires.
    std::vector<char*> argp, envp;
    for (auto& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const auto log = (dir_ / logName).string();
    // Appending lets several children share one log, as the test windows do. Standard error is
    // then made a copy of standard output, so this must come before the dup2.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // The error is returned and not put in errno. With setpriv in front it concerns setpriv; a
    // program that setpriv cannot run shows up as a child that ends early.
    const int error = posix_spawnp(&pid, args.at(0).c_str(), &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::runtime_error("cannot start " + argv.at(0) + ": " + std::strerror(error));
    children_.push_back(pid);
    return pid;
}

// Gives the exit status, or -1 for a command that ran out of time or was ended by a signal. On a
// timeout, stop ends and reaps it.
int MutterDesktop::run(const std::vector<std::string>& argv, double seconds) {
    const pid_t pid = spawn(argv);
    int status = 0;
    const bool ended = waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, seconds);
    if (!ended) {
        stop(pid);
        return -1;
    }
    // The wait has reaped the child. Its pid may be given to another process, so shutdown must not
    // find it in the list.
    std::erase(children_, pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// WirePlumber is a client of PipeWire, so it is started once the socket is there.
void MutterDesktop::startPipeWire() {
    pipewire_ = spawn({"pipewire"}, {}, "pipewire.log");
    if (!waitFor([&] { return std::filesystem::exists(dir_ / "pipewire-0"); }))
        throw std::runtime_error("PipeWire did not start: " + tail(childLog("pipewire.log")));
    if (options_.wireplumber) wireplumber_ = spawn({"wireplumber"}, {}, "wireplumber.log");
}

void MutterDesktop::stopWirePlumber() {
    // Exchanged for -1, so that a second call does not signal a pid already reaped.
    if (wireplumber_ > 0) stop(std::exchange(wireplumber_, -1));
}

// Stops the client before its server, the reverse of startPipeWire, which then starts both again
// as the options say.
void MutterDesktop::restartPipeWire() {
    stopWirePlumber();
    if (pipewire_ > 0) stop(std::exchange(pipewire_, -1));
    // The daemon leaves its socket behind; the new one's shows it is up.
    std::filesystem::remove(dir_ / "pipewire-0");
    std::filesystem::remove(dir_ / "pipewire-0.lock");
    startPipeWire();
}

// Gives the script's result as JSON text, so the value true arrives as "true". An unreachable bus,
// a failed call and a script that throws all give "", so callers compare with the exact text they
// expect.
std::string MutterDesktop::shellEval(const std::string& script) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        busAddress_.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        g_error_free(error);
        return "";
    }
    std::string result;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                                                  g_variant_new("(s)", script.c_str()), G_VARIANT_TYPE("(bs)"),
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (reply) {
        gboolean ok = false;
        // Borrowed from the reply, hence copied into result before the reply is released.
        const gchar* text = nullptr;
        g_variant_get(reply, "(b&s)", &ok, &text);
        if (ok) result = text;
        g_variant_unref(reply);
    } else {
        g_error_free(error);
    }
    g_object_unref(bus);
    return result;
}

void MutterDesktop::pressStopSharing() {
    // The closing true is the script's value and is reached if the call before it did not throw.
    if (shellEval("Main.panel.statusArea.screenSharing._stopSharing(); true") != "true")
        throw std::runtime_error("gnome-shell did not take the stop");
}

// Asks with SIGTERM, and after 2 seconds kills. Both ways reap the child, so none stays a zombie.
// The pid must be a child not yet reaped, or waitpid could not report it.
void MutterDesktop::stop(pid_t pid) {
    std::erase(children_, pid);
    ::kill(pid, SIGTERM);
    if (!waitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, 2)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

std::string MutterDesktop::childLog(const std::string& logName) const { return readFile(dir_ / logName); }

TestWindow MutterDesktop::openWindow(const TestWindow::Options& options) {
    // A number of its own for each window keeps their events apart; what the processes print goes
    // to the shared windows.log.
    const auto log = dir_ / ("window-" + std::to_string(++windows_) + ".log");
    char colour[8];
    // The mask limits the value to six digits, which with the NUL take seven of the eight
    // characters: 0x1FF8000 becomes "FF8000".
    std::snprintf(colour, sizeof colour, "%06X", options.rgb & 0xFFFFFFu);
    std::vector<std::string> argv{"/usr/bin/python3", VELTRIK_WAYLAND_TESTING_DIR "/input_window.py",
                                  "--toolkit", options.toolkit == TestWindow::Toolkit::gtk4 ? "gtk4" : "gtk3",
                                  "--colour", colour, "--log", log.string(), "--title", options.title,
                                  "--geometry",
                                  std::to_string(options.width) + "x" + std::to_string(options.height) + "+" +
                                      std::to_string(options.left) + "+" + std::to_string(options.top)};
    if (options.maximize) argv.emplace_back("--maximize");
    if (options.above) argv.emplace_back("--above");
    // The GTK 4 window speaks Wayland and the GTK 3 one goes through XWayland, so tests can cover
    // both kinds of client. NO_AT_BRIDGE keeps GTK 3 from looking for the accessibility bus.
    const std::vector<std::string> backend{options.toolkit == TestWindow::Toolkit::gtk4 ? "GDK_BACKEND=wayland"
                                                                                        : "GDK_BACKEND=x11",
                                           "NO_AT_BRIDGE=1"};
    const pid_t pid = spawn(argv, backend, "windows.log");
    TestWindow window(pid, log);
    // The script's "ready" line needs text after the word, as last gives "" otherwise. On a
    // timeout the process stays in children_ and ends with the desktop.
    if (!waitFor([&] { return !window.last("ready").empty(); }, 20))
        throw std::runtime_error("the test window did not come up: " + tail(childLog("windows.log")));
    return window;
}

} // namespace veltrik
