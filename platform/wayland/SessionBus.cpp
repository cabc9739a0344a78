/*
 * Finds who owns a name on a D-Bus bus and whether that owner can pass for this session's Wayland
 * compositor. mutterOwner picks the route: given a bus address it reports whichever connection
 * owns the name there, without one it goes through compositorOwner. That looks up the owner first,
 * then checks the desktop's name in the environment, and last compares the process behind the
 * Wayland socket with the one the bus reports for the owner. A refusal comes back as an empty
 * name, with its reason in the problem argument.
 */
#include "platform/wayland/SessionBus.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace veltrik {

namespace {

// An unset variable and an empty one both come back as "", so callers need just one test.
std::string environmentValue(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

// XDG_CURRENT_DESKTOP is a colon-separated list ("GNOME", "ubuntu:GNOME").
bool gnomeDesktop() {
    const std::string desktops = environmentValue("XDG_CURRENT_DESKTOP");
    // A view into desktops, which has to outlive the loop. For "ubuntu:GNOME" the first pass
    // compares "ubuntu" and drops seven characters, the second compares "GNOME".
    std::string_view rest = desktops;
    while (!rest.empty()) {
        const auto colon = rest.find(':');
        // Without a further colon, find gives npos and substr takes the whole rest, so the last
        // entry is compared too. Entries must match in full: "GNOME-Classic" alone does not count.
        if (rest.substr(0, colon) == "GNOME") return true;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return false;
}

// The process listening on the session's Wayland socket, as libwayland finds it: WAYLAND_DISPLAY
// (default "wayland-0"), under XDG_RUNTIME_DIR unless it is a path.
std::optional<pid_t> waylandCompositorPid(std::string& problem) {
    std::string path = environmentValue("WAYLAND_DISPLAY");
    if (path.empty()) path = "wayland-0";
    if (path.front() != '/') {
        const std::string runtime = environmentValue("XDG_RUNTIME_DIR");
        if (runtime.empty()) {
            problem = "XDG_RUNTIME_DIR is not set, so the Wayland compositor cannot be found";
            return std::nullopt;
        }
        path = runtime + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The array must also hold the terminating NUL, which the copy below takes along, so a path
    // exactly as long as the array is refused.
    if (path.size() >= sizeof address.sun_path) {
        problem = "the Wayland socket's path is too long";
        return std::nullopt;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // Not blocking: a server whose backlog is full (one that hangs, or accepts nobody) must not hold
    // the caller up; a local connect otherwise completes at once.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        problem = std::string("no socket: ") + std::strerror(errno);
        return std::nullopt;
    }
    // Set on the last branch alone. For a connecting socket, SO_PEERCRED gives the process that
    // was listening, as the kernel recorded it; a pid of 0 stands for none visible from here and
    // is refused.
    std::optional<pid_t> pid;
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        problem = "no Wayland compositor answers on " + path + " (" + std::strerror(errno) + ")";
    else if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0)
        problem = "the Wayland compositor's process is not known";
    else
        pid = peer.pid;
    ::close(fd);
    return pid;
}

// The call's error is dropped: a timeout, a refusal and a connection that has left the bus all
// give nullopt.
std::optional<std::uint32_t> connectionPid(GDBusConnection* bus, const std::string& uniqueName, int timeoutMs) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                                  "GetConnectionUnixProcessID", g_variant_new("(s)", uniqueName.c_str()),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, nullptr);
    if (!reply) return std::nullopt;
    std::uint32_t pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return pid;
}

} // namespace

GDBusConnection* connectSessionBus(const std::string& address, std::string& problem) {
    GError* error = nullptr;
    std::string where = address;
    if (where.empty()) {
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (!found) {
            problem = error->message;
            g_error_free(error);
            return nullptr;
        }
        where = found;
        g_free(found);
    }
    // The message bus flag makes GDBus say Hello and take a unique name; the daemon answers no
    // other call before that.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        where.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus) {
        problem = error->message;
        g_error_free(error);
        return nullptr;
    }
    // With exit-on-close set, GDBus would end this process when the bus goes away.
    g_dbus_connection_set_exit_on_close(bus, false);
    return bus;
}

std::string nameOwner(GDBusConnection* bus, const char* name, int timeoutMs) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr,
                                                  nullptr);
    if (!reply) return "";
    const gchar* owner = nullptr;
    // "&s" borrows the string from the reply, so it is copied before the reply is released.
    g_variant_get(reply, "(&s)", &owner);
    std::string result = owner;
    g_variant_unref(reply);
    return result;
}

} // namespace veltrik

namespace veltrik {

std::string compositorOwner(GDBusConnection* bus, const char* name, std::string& problem, int timeoutMs) {
    const std::string owner = nameOwner(bus, name, timeoutMs);
    if (owner.empty()) {
        problem = std::string(name) + " is not on the session bus";
        return "";
    }
    if (!gnomeDesktop()) {
        problem = std::string(name) + " is on the session bus, but this is not a GNOME session (XDG_CURRENT_DESKTOP is \"" +
                  environmentValue("XDG_CURRENT_DESKTOP") + "\")";
        return "";
    }
    std::string why;
    const auto compositor = waylandCompositorPid(why);
    if (!compositor) {
        problem = std::string(name) + " is on the session bus, but " + why;
        return "";
    }
    const auto ownerPid = connectionPid(bus, owner, timeoutMs);
    // The bus reports an unsigned id and the socket a pid_t, hence the cast. An owner whose
    // process cannot be learned is treated as a stranger.
    if (!ownerPid || pid_t(*ownerPid) != *compositor) {
        problem = std::string(name) + " is owned by a program other than the Wayland compositor";
        return "";
    }
    return owner;
}

std::string mutterOwner(GDBusConnection* bus, const std::string& address, const char* name, std::string& problem,
                        int timeoutMs) {
    if (address.empty()) return compositorOwner(bus, name, problem, timeoutMs);
    const std::string owner = nameOwner(bus, name, timeoutMs);
    if (owner.empty()) problem = std::string(name) + " is not on the session bus";
    return owner;
}

} // namespace veltrik
