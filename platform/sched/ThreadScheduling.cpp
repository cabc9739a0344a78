/*
 * Raises the nice level of a list of threads by asking RealtimeKit over D-Bus, and turns to
 * setpriority when that raises no thread. raise() opens a private bus connection, reads the lowest
 * level the daemon allows, limits the wanted level to it and then asks for one thread at a time.
 * The calls on a Bus share its one DBusError, so failure() has to be read while the Bus still
 * exists. The text it gives stays in the result even when the fallback succeeds, and describe()
 * prints it.
 */
#include "platform/sched/ThreadScheduling.hpp"

#include <dbus/dbus.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace veltrik {

namespace {

// Serves as the bus name, as the interface of the raise call and as the interface whose property
// is read.
constexpr const char* rtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* rtkitPath = "/org/freedesktop/RealtimeKit1";

// Owns a connection of its own, not the one libdbus shares within the process, which is why the
// destructor must close it before dropping the reference.
struct Bus {
    DBusError error;
    DBusConnection* connection = nullptr;
    Bus() {
        dbus_error_init(&error);
        connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
        // libdbus otherwise ends the whole process when a bus connection is lost.
        if (connection) dbus_connection_set_exit_on_disconnect(connection, false);
    }
    ~Bus() {
        if (connection) {
            dbus_connection_close(connection);
            dbus_connection_unref(connection);
        }
        dbus_error_free(&error);
    }
    // Gives the last error as "name: message" and clears it, as libdbus wants an unset error for
    // the next call. "no reply" also stands for a failure that set no error, such as a property of
    // the wrong type.
    std::string failure() {
        std::string text = dbus_error_is_set(&error) ? std::string(error.name) + ": " + error.message : "no reply";
        dbus_error_free(&error);
        dbus_error_init(&error);
        return text;
    }
    // Sends `message` (taken) and waits for the reply, at most busTimeoutMs.
    DBusMessage* call(DBusMessage* message) {
        if (!message) return nullptr;
        // An error reply comes back as null with the error filled in, so callers see a refusal and
        // a timeout alike.
        DBusMessage* reply = dbus_connection_send_with_reply_and_block(connection, message,
                                                                       ThreadScheduling::busTimeoutMs, &error);
        dbus_message_unref(message);
        return reply;
    }
};

// RealtimeKit's lowest nice level for us, or nothing when the property cannot be read.
bool minNiceLevel(Bus& bus, int& level) {
    DBusMessage* m = dbus_message_new_method_call(rtkitName, rtkitPath, "org.freedesktop.DBus.Properties", "Get");
    if (!m) return false;
    const char* interface = rtkitName;
    const char* property = "MinNiceLevel";
    dbus_message_append_args(m, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property, DBUS_TYPE_INVALID);
    DBusMessage* reply = bus.call(m);
    if (!reply) return false;
    DBusMessageIter it, variant;
    bool ok = false;
    // Properties.Get wraps its value in a variant, so the number is one level down. Its type is
    // checked before reading because get_basic writes as many bytes as the actual type has.
    if (dbus_message_iter_init(reply, &it) && dbus_message_iter_get_arg_type(&it) == DBUS_TYPE_VARIANT) {
        dbus_message_iter_recurse(&it, &variant);
        if (dbus_message_iter_get_arg_type(&variant) == DBUS_TYPE_INT32) {
            dbus_int32_t v = 0;
            dbus_message_iter_get_basic(&variant, &v);
            level = v;
            ok = true;
        }
    }
    dbus_message_unref(reply);
    return ok;
}

// Any ordinary reply counts as a grant; its content is not read.
bool rtkitRaise(Bus& bus, int thread, int nice) {
    DBusMessage* m = dbus_message_new_method_call(rtkitName, rtkitPath, rtkitName, "MakeThreadHighPriority");
    if (!m) return false;
    dbus_uint64_t id = dbus_uint64_t(thread);
    dbus_int32_t priority = nice;
    dbus_message_append_args(m, DBUS_TYPE_UINT64, &id, DBUS_TYPE_INT32, &priority, DBUS_TYPE_INVALID);
    DBusMessage* reply = bus.call(m);
    if (!reply) return false;
    dbus_message_unref(reply);
    return true;
}

} // namespace

ThreadScheduling::Result ThreadScheduling::raise(const std::vector<int>& threads) {
    Result result;
    // The fallback below takes threads.front(), so an empty list must not get that far.
    if (threads.empty()) return result;
    {
        Bus bus;
        if (!bus.connection) {
            result.why = "RealtimeKit: " + bus.failure();
        } else {
            int level = wantedNice;
            if (!minNiceLevel(bus, level)) {
                result.why = "RealtimeKit: " + bus.failure();
            } else {
                // The daemon's -11 stays -11, -20 becomes the wanted -15, and a positive level
                // becomes 0.
                level = std::clamp(level, wantedNice, 0);
                // A daemon that refuses or does not answer one thread is not asked again.
                for (int t : threads) {
                    if (!rtkitRaise(bus, t, level)) break;
                    ++result.raised;
                }
                // One granted thread is enough to skip the fallback: if the third of four is
                // refused, raised is 2 and the last two keep their level.
                if (result.raised > 0) {
                    result.means = Means::realtimeKit;
                    result.nice = level;
                    return result;
                }
                result.why = "RealtimeKit: " + bus.failure();
            }
        }
    }
    // What the user may set alone: RLIMIT_NICE allows down to 20 - limit, and the kernel knows of
    // any other grant, so each level from the wanted one up is simply tried.
    int level = wantedNice;
    // The first thread serves as the probe. With a limit of 30 the floor is 20 - 30 = -10, so -15
    // to -11 fail and -10 ends the loop; reaching 0 means that no level was granted.
    for (; level < 0; ++level) {
        if (setpriority(PRIO_PROCESS, id_t(threads.front()), level) == 0) break;
    }
    if (level < 0) {
        result.raised = 1;
        // The others get the level the probe found, and one that fails is merely not counted.
        for (std::size_t i = 1; i < threads.size(); ++i)
            if (setpriority(PRIO_PROCESS, id_t(threads[i]), level) == 0) ++result.raised;
        result.means = Means::ownLimit;
        result.nice = level;
        return result;
    }
    result.why += std::string(result.why.empty() ? "" : "; ") + "no nice allowance (RLIMIT_NICE)";
    return result;
}

std::string ThreadScheduling::describe(const Result& r, const std::string& what) {
    const std::string count = std::to_string(r.raised) + (r.raised == 1 ? " thread" : " threads");
    switch (r.means) {
    case Means::realtimeKit: return "Scheduling: " + what + ": nice " + std::to_string(r.nice) + " through RealtimeKit (" + count + ")";
    case Means::ownLimit:
        return "Scheduling: " + what + ": nice " + std::to_string(r.nice) + " set directly (" + count + "; " + r.why + ")";
    case Means::none: break;
    }
    return "Scheduling: " + what + ": normal (" + r.why + ")";
}

} // namespace veltrik
