#pragma once

#include "platform/secrets/tests/TempDirectory.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace veltrik::test {

inline bool programExists(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const auto end = dirs.find(':', start);
        const auto dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return false;
}

// A child process started without a shell; stopped (SIGTERM) and reaped on destruction.
class Child {
public:
    Child() = default;
    Child(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& input,
          const std::string& output) {
        // An extra variable replaces the inherited one of its name: a child finds the first of
        // two, so an inherited DBUS_SESSION_BUS_ADDRESS or HOME would otherwise win.
        std::vector<std::string> env;
        const auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
        for (char** e = environ; *e; ++e) {
            const std::string entry(*e);
            const bool replaced = std::any_of(extraEnv.begin(), extraEnv.end(),
                                              [&](const std::string& x) { return nameOf(x) == nameOf(entry); });
            if (!replaced) env.push_back(entry);
        }
        for (const auto& e : extraEnv) env.push_back(e);
        std::vector<char*> args, envp;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        int pipeFds[2];
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeFds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipeFds[0]);
        if (!input.empty()) [[maybe_unused]] auto n = ::write(pipeFds[1], input.data(), input.size());
        ::close(pipeFds[1]);
    }
    Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    Child& operator=(Child&& o) noexcept {
        std::swap(pid_, o.pid_);
        return *this;
    }
    ~Child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    pid_t pid() const { return pid_; }
    // Waits for the child to end and returns its exit status (-1 when it did not exit by itself).
    int wait() {
        if (pid_ <= 0) return -1;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
};

// Runs a command to its end and returns its standard output.
inline std::string runAndRead(const std::vector<std::string>& argv, const std::string& scratch) {
    {
        Child child(argv, {}, {}, scratch);
        for (int i = 0; i < 200 && child.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(scratch);
    std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::remove(scratch.c_str());
    return out;
}

// A private session bus with no activatable services and, when asked, a keyring on it: with an
// unlocked login collection, or (a first start that nobody has set up, with no one to answer a
// prompt) without one. The test process's DBUS_SESSION_BUS_ADDRESS points at it while the session
// lives.
class KeyringSession {
public:
    enum class Login { unlocked, missing };
    static bool keyringAvailable() { return programExists("dbus-daemon") && programExists("gnome-keyring-daemon"); }

    explicit KeyringSession(bool withKeyring, Login login = Login::unlocked) {
        const auto dir = tmp_.path();
        {
            std::ofstream conf(dir / "bus.conf");
            conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                    "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                 << "<busconfig><type>session</type><listen>unix:path=" << (dir / "bus").string()
                 << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
                    "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
        }
        address_ = "unix:path=" + (dir / "bus").string();
        bus_ = Child({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()}, {}, {},
                     (dir / "bus.log").string());
        for (int i = 0; i < 400 && !std::filesystem::exists(dir / "bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        env_.emplace("DBUS_SESSION_BUS_ADDRESS", address_);
        if (!withKeyring) {
            ready_ = std::filesystem::exists(dir / "bus");
            return;
        }
        const std::vector<std::string> keyringEnv = {"HOME=" + dir.string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                                                     "XDG_RUNTIME_DIR=" + dir.string(),
                                                     "XDG_CACHE_HOME=" + (dir / "cache").string()};
        std::vector<std::string> keyringArgs = {"gnome-keyring-daemon", "--foreground", "--components=secrets"};
        if (login == Login::unlocked) keyringArgs.push_back("--unlock");
        keyring_ = Child(keyringArgs, keyringEnv, login == Login::unlocked ? password : "",
                         (dir / "keyring.log").string());
        for (int i = 0; i < 200 && !ready_; ++i) {
            const auto reply = runAndRead({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                           "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                           "string:org.freedesktop.secrets"},
                                          (dir / "reply.txt").string());
            ready_ = reply.find("boolean true") != std::string::npos;
            if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    KeyringSession(const KeyringSession&) = delete;
    KeyringSession& operator=(const KeyringSession&) = delete;
    ~KeyringSession() { freeze(false); }

    bool ready() const { return ready_; }
    const std::string& address() const { return address_; }
    // Ends the bus daemon and starts a new one at the same address, as a restarted session bus is
    // (the keyring, if any, is not started again). True once the new one listens.
    bool restartBus() {
        const auto dir = tmp_.path();
        bus_ = Child();
        std::filesystem::remove(dir / "bus");
        bus_ = Child({"dbus-daemon", "--nofork", "--config-file=" + (dir / "bus.conf").string()}, {}, {},
                     (dir / "bus.log").string());
        for (int i = 0; i < 400 && !std::filesystem::exists(dir / "bus"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        return std::filesystem::exists(dir / "bus");
    }
    // A keyring that hangs: it keeps its name on the bus but answers nothing until thawed.
    void freeze(bool frozen) {
        if (keyring_.pid() > 0) ::kill(keyring_.pid(), frozen ? SIGSTOP : SIGCONT);
    }
    // Locks the login collection, as the keyring does at log-in without a password (automatic
    // login) or by the user's choice; no prompt is involved.
    bool lock() { return call("org.freedesktop.Secret.Service", "Lock", "(ao)"); }
    // Unlocks it with its password, as the user's answer to the keyring's own prompt would.
    bool unlock() { return call("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword", "(o(oayays))"); }
    static constexpr const char* loginCollection = "/org/freedesktop/secrets/collection/login";
    static constexpr const char* password = "test-password";
    // The keyring's own files (its login collection lives under keyrings/).
    std::filesystem::path keyringData() const { return tmp_.path() / "data"; }

private:
    bool call(const char* interface, const char* method, const char* shape) {
        GError* error = nullptr;
        GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        if (!bus) {
            g_clear_error(&error);
            return false;
        }
        GVariant* arguments = nullptr;
        if (std::string_view(shape) == "(ao)") {
            const gchar* paths[] = {loginCollection, nullptr};
            arguments = g_variant_new("(^ao)", paths);
        } else {
            // A plain session: the secret travels as it is, which is fine on a private bus.
            GVariant* opened = g_dbus_connection_call_sync(
                bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE,
                5000, nullptr, &error);
            if (!opened) {
                g_clear_error(&error);
                g_object_unref(bus);
                return false;
            }
            const gchar* session = nullptr;
            GVariant* output = nullptr;
            g_variant_get(opened, "(v&o)", &output, &session);
            const std::string sessionPath = session;
            g_variant_unref(output);
            g_variant_unref(opened);
            const std::string_view secret(password);
            arguments = g_variant_new(
                "(o(o@ay@ays))", loginCollection, sessionPath.c_str(),
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
                g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, secret.data(), secret.size(), 1), "text/plain");
        }
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                                      interface, method, arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                      nullptr, &error);
        const bool ok = reply != nullptr;
        if (reply) g_variant_unref(reply);
        g_clear_error(&error);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
        return ok;
    }

    TempDirectory tmp_;
    std::string address_;
    Child bus_;
    Child keyring_;
    std::optional<EnvironmentGuard> env_;
    bool ready_ = false;
};

} // namespace veltrik::test
