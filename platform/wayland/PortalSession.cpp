/*
 * Speaks to the desktop portal over a D-Bus connection of its own: it creates a session, selects
 * devices and sources, starts it, then posts input and fetches the PipeWire connection. The portal
 * answers most set-up calls later, by a signal, so filter() on GDBus's worker thread puts answers
 * into the shared Inbox, and request() waits there on the calling thread. The calls of
 * Impl::open() must keep their order, since each builds on the session the one before prepared.
 * Once the Inbox is marked closed it stays so, and a new PortalSession is needed.
 */
#include "platform/wayland/PortalSession.hpp"

#include "core/base/HandOver.hpp"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace veltrik {

namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* screenCast = "org.freedesktop.portal.ScreenCast";
constexpr const char* remoteDesktop = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";

// Bits of the portal's masks: keyboard and pointer together are 1 | 2 = 3, which is both what
// SelectDevices asks for and what AvailableDeviceTypes is tested against.
constexpr std::uint32_t keyboardDevice = 1, pointerDevice = 2;
constexpr std::uint32_t monitorSource = 1;
constexpr std::uint32_t cursorHidden = 1;
constexpr std::uint32_t persistUntilRevoked = 2;

// unique_ptr does not call its deleter on null, so an ErrorPtr may wrap the GError pointer of a
// call that succeeded.
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

constexpr const char* inputMissing =
    "The desktop portal offers no remote desktop with a pointer and a keyboard, so input cannot be posted on this desktop.";

std::string text(const GError* e) { return e ? e->message : "unknown error"; }

// Whole seconds are shortened for the error texts: 5000 ms gives "5 s", 1500 ms gives "1500 ms".
std::string seconds(std::chrono::milliseconds t) {
    auto ms = t.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// What the filter thread hands over: Responses by request path, and whether the session closed.
// Any program on the bus can send a signal to this connection, so only the portal's own (from
// its unique name) count, and only for the request paths asked for and the session opened.
struct Inbox {
    // Guards all the fields below; both the worker thread in filter() and the calling threads use
    // them.
    std::mutex lock;
    std::condition_variable changed;
    // While this is empty, filter() takes no signal as the portal's, so learnOwner() must run
    // before the first request().
    std::string portalOwner;          // the portal's unique name, once known
    std::set<std::string> expected;   // request paths whose Response is awaited
    // The response code and the results, owned here until request() moves them out or its Forget
    // erases them.
    std::map<std::string, std::pair<std::uint32_t, VariantPtr>> responses;
    std::string sessionPath;
    bool closed = false;
};

// Runs on GDBus's worker thread for every message of the connection. It only looks: each path
// returns the message, so GDBus goes on to handle it as usual.
GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) return message;
    const char* interface = g_dbus_message_get_interface(message);
    const char* member = g_dbus_message_get_member(message);
    const char* path = g_dbus_message_get_path(message);
    GVariant* body = g_dbus_message_get_body(message);
    if (!interface || !member || !path) return message;
    // GDBus hands the holder to its worker thread, and back for the delete, through its own lock.
    handOverTake(data);
    struct GiveBack {
        // Gives the holder back on every return below. It is declared before the lock guard, so
        // the inbox is unlocked first and the holder given back after that.
        gpointer data;
        ~GiveBack() { handOverGive(data); }
    } giveBack{data};
    auto& inbox = **static_cast<std::shared_ptr<Inbox>*>(data);
    const char* from = g_dbus_message_get_sender(message);
    if (!from) return message;
    std::lock_guard hold(inbox.lock);
    // The bus itself fills in the sender, so another program cannot pass for the portal by writing
    // its name into a signal.
    const bool fromPortal = !inbox.portalOwner.empty() && inbox.portalOwner == from;
    // erase() is both test and claim: it yields 1 only for an awaited path, so a second Response
    // for the same request, or one that nobody waits for, is passed over. It comes last, so that a
    // malformed body does not use up the expectation.
    if (fromPortal && g_str_equal(interface, requestInterface) && g_str_equal(member, "Response") && body &&
        g_variant_is_of_type(body, G_VARIANT_TYPE("(ua{sv})")) && inbox.expected.erase(path)) {
        std::uint32_t code = 0;
        GVariant* results = nullptr;
        // The @ format hands out a reference of our own to the results, which the VariantPtr
        // releases.
        g_variant_get(body, "(u@a{sv})", &code, &results);
        inbox.responses[path] = {code, VariantPtr(results)};
        inbox.changed.notify_all();
    } else if (fromPortal && g_str_equal(interface, sessionInterface) && g_str_equal(member, "Closed")) {
        // The path is compared because a Closed may concern a session other than the one opened
        // here.
        if (inbox.sessionPath == path) {
            inbox.closed = true;
            inbox.changed.notify_all();
        }
    } else if (g_str_equal(from, "org.freedesktop.DBus") && g_str_equal(interface, "org.freedesktop.DBus") &&
               g_str_equal(member, "NameOwnerChanged") && body && g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
        // The portal went away, and every session with it.
        const char *name = nullptr, *old = nullptr, *now = nullptr;
        // The & formats lend pointers into the body, so nothing is freed here.
        g_variant_get(body, "(&s&s&s)", &name, &old, &now);
        // An empty new owner means the name was given up. With a learned owner of ":1.42", the
        // change ":1.42" to "" closes the inbox; a change from some other owner does not.
        if (g_str_equal(name, portalName) && !*now && inbox.portalOwner == old) {
            inbox.closed = true;
            inbox.changed.notify_all();
        }
    }
    return message;
}

} // namespace

// Holds everything with a lifetime on the bus. The destructor copes with any stage of set-up, so
// connect() and open() may throw midway and leave the cleaning up to it.
struct PortalSession::Impl {
    GDBusConnection* bus = nullptr;
    guint filterId = 0;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    std::string sender;       // our unique name as a path element
    std::string sessionPath;  // once CreateSession answered
    PortalStream stream;
    std::optional<std::string> restoreToken;
    std::chrono::milliseconds callTimeout{};
    bool input = true; // a remote-desktop session; false: a screen cast only

    ~Impl() {
        if (!bus) return;
        // A session the portal has closed, or abandon() has, needs no second Close. The reply is
        // awaited for 2 s at most and its error ignored, since nothing could be done about it in a
        // destructor.
        if (!sessionPath.empty() && !closedNow())
            g_dbus_connection_call_sync(bus, portalName, sessionPath.c_str(), sessionInterface, "Close", nullptr,
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (filterId) g_dbus_connection_remove_filter(bus, filterId);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }

    // Locks the inbox, so it must not be called by a thread that already holds that lock.
    bool closedNow() {
        std::lock_guard hold(inbox->lock);
        return inbox->closed;
    }

    // Connects, installs the filter and only then asks the bus for signals, so that none arrives
    // without a filter to see it. callTimeout must be set before, since the AddMatch calls use it.
    void connect(const std::optional<std::string>& busAddress) {
        GError* raw = nullptr;
        std::string address;
        if (busAddress) {
            address = *busAddress;
        } else {
            gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
            ErrorPtr error(raw);
            if (!found) throw PortalError(PortalError::Kind::noPortal, "No session bus for the desktop portal: " + text(raw));
            address = found;
            g_free(found);
        }
        // A private connection rather than the process's shared one, so the destructor can close
        // it without cutting off other users. The message-bus flag makes GDBus say Hello, which
        // yields the unique name read below.
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &raw);
        ErrorPtr error(raw);
        if (!bus) throw PortalError(PortalError::Kind::noPortal, "Cannot connect to the session bus: " + text(raw));
        // With this on, GDBus would end the whole process when the bus goes away; here only the
        // session is lost.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        // The filter gets a shared_ptr of its own on the heap, so the inbox outlives Impl for as
        // long as the worker thread may still use it. The callback given with the filter deletes
        // it.
        auto* holder = new std::shared_ptr<Inbox>(inbox);
        handOverGive(holder);
        filterId = g_dbus_connection_add_filter(bus, filter, holder, [](gpointer p) {
            handOverTake(p);
            delete static_cast<std::shared_ptr<Inbox>*>(p);
        });
        std::string unique = g_dbus_connection_get_unique_name(bus);
        // Forms the name as the portal writes it into request paths: ":1.42" loses its colon and
        // becomes "1_42".
        sender = unique.substr(1);
        for (auto& c : sender)
            if (c == '.') c = '_';
        // The two rules for the portal's signals name no sender; filter() checks that against the
        // learned owner.
        for (const char* rule : {"type='signal',interface='org.freedesktop.portal.Request',member='Response'",
                                 "type='signal',interface='org.freedesktop.portal.Session',member='Closed'",
                                 "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged',"
                                 "arg0='org.freedesktop.portal.Desktop'"})
            call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "AddMatch",
                 g_variant_new("(s)", rule), nullptr, PortalError::Kind::failed);
    }

    // A method call and its reply; an error reply throws `kind` with the portal's text.
    VariantPtr call(const char* name, const char* path, const char* interface, const char* method, GVariant* params,
                    const GVariantType* reply, PortalError::Kind kind) {
        GError* raw = nullptr;
        // Takes over `params` when it is floating, as g_variant_new returns it. A reply of another
        // type than `reply` also comes back as an error; a null `reply` accepts any.
        GVariant* result = g_dbus_connection_call_sync(bus, name, path, interface, method, params, reply,
                                                       G_DBUS_CALL_FLAGS_NONE, int(callTimeout.count()), nullptr, &raw);
        ErrorPtr error(raw);
        if (!result) {
            if (g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
                throw PortalError(PortalError::Kind::timedOut,
                                  std::string("The desktop portal did not answer ") + method + " within " + seconds(callTimeout) + ".");
            // Looked at before the general case, so that a call that failed because the session
            // ended is reported as closed, which callers treat as a reason to get a new session.
            if (closedNow()) throw PortalError(PortalError::Kind::closed, "The desktop portal closed the session.");
            throw PortalError(kind, std::string("The desktop portal refused ") + method + ": " + text(raw));
        }
        return VariantPtr(result);
    }

    // A portal property, or nothing when the portal lacks the interface. Throws noPortal where
    // there is no portal, or the bus cannot start it.
    std::optional<std::uint32_t> property(const char* interface, const char* name) {
        GError* raw = nullptr;
        // The bus starts the portal on demand, as desktops have it.
        GVariant* result = g_dbus_connection_call_sync(bus, portalName, portalPath, "org.freedesktop.DBus.Properties", "Get",
                                                       g_variant_new("(ss)", interface, name), G_VARIANT_TYPE("(v)"),
                                                       G_DBUS_CALL_FLAGS_NONE, int(callTimeout.count()), nullptr, &raw);
        ErrorPtr error(raw);
        if (!result) {
            if (g_error_matches(raw, G_IO_ERROR, G_IO_ERROR_TIMED_OUT))
                throw PortalError(PortalError::Kind::timedOut, "The desktop portal did not answer within " + seconds(callTimeout) + ".");
            // An interface the portal lacks is an error from the portal itself; no portal at all,
            // or one that would not start, is an error from the bus.
            if (g_dbus_error_is_remote_error(raw)) {
                // The name is a copy that GLib allocated, so it is taken into a string and freed
                // before any throw.
                gchar* remote = g_dbus_error_get_remote_error(raw);
                const std::string kind = remote;
                g_free(remote);
                if (kind == "org.freedesktop.DBus.Error.ServiceUnknown" || kind == "org.freedesktop.DBus.Error.NameHasNoOwner")
                    throw PortalError(PortalError::Kind::noPortal,
                                      "The desktop portal (org.freedesktop.portal.Desktop) is not running.");
                // A prefix test, since the bus has a family of such errors, for instance
                // org.freedesktop.DBus.Error.Spawn.ChildExited.
                if (kind.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0) {
                    // Cuts GDBus's own prefix with the error name off the message, so that the
                    // text shown holds only what the bus said.
                    g_dbus_error_strip_remote_error(raw);
                    throw PortalError(PortalError::Kind::notStarted,
                                      "The session bus could not start the desktop portal: " + text(raw));
                }
            }
            // Whatever else went wrong counts as the property being absent; open() then treats
            // that interface as not offered.
            return std::nullopt;
        }
        VariantPtr holder(result);
        GVariant* value = nullptr;
        // Unpacks the variant that Properties.Get wraps around each value; `value` is a new
        // reference, which `inner` releases.
        g_variant_get(result, "(v)", &value);
        VariantPtr inner(value);
        if (!g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) return std::nullopt;
        return g_variant_get_uint32(value);
    }

    // The portal's unique name: only its signals are taken.
    void learnOwner() {
        // Runs after the first property() call, which has made the bus start the portal if need
        // be, so the name has an owner by now.
        auto reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
                          g_variant_new("(s)", portalName), G_VARIANT_TYPE("(s)"), PortalError::Kind::noPortal);
        const char* owner = nullptr;
        g_variant_get(reply.get(), "(&s)", &owner);
        std::lock_guard hold(inbox->lock);
        // Copied while `reply` is alive, since `owner` points into it.
        inbox->portalOwner = owner;
    }

    // Unguessable, so that no other program can foretell a request's path and answer it first.
    static std::string nextToken() {
        unsigned char bytes[16];
        // getrandom may be interrupted by a signal or deliver fewer bytes than wanted, so the loop
        // goes on from `got` until all 16 are there.
        for (std::size_t got = 0; got < sizeof bytes;) {
            const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw PortalError(PortalError::Kind::failed, "No random numbers for the portal's requests.");
            got += std::size_t(n);
        }
        // Two hex digits a byte: 0xa7 gives "a7", so 16 bytes make 32 digits after the prefix. The
        // token becomes an element of an object path, which allows only letters, digits and
        // underscores.
        static const char digits[] = "0123456789abcdef";
        std::string token = "veltrik_";
        for (unsigned char b : bytes) {
            token += digits[b >> 4];
            token += digits[b & 15];
        }
        return token;
    }

    // A call that returns a Request handle and answers through its Response. `options` is the
    // a{sv} builder for the call's options, to which the handle_token is added; `before` are the
    // arguments ahead of the options. Throws on refusal, failure and timeout.
    VariantPtr request(const char* interface, const char* method, GVariant* before, GVariantBuilder* options,
                       std::chrono::milliseconds timeout) {
        std::string token = nextToken();
        // The path the portal will give the request, worked out beforehand from our name and the
        // token, for instance /org/freedesktop/portal/desktop/request/1_42/veltrik_ and the
        // digits.
        std::string expected = std::string(portalPath) + "/request/" + sender + "/" + token;
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        GVariant* opts = g_variant_builder_end(options);
        GVariant* params;
        if (!before) {
            params = g_variant_new_tuple(&opts, 1);
        } else {
            // `before` is a tuple of the leading arguments.
            GVariantBuilder all;
            // Rebuilds the arguments as one flat tuple: for Start, (os) and the options become
            // (osa{sv}). Nesting `before` as it is would give the call a wrong signature.
            g_variant_builder_init(&all, G_VARIANT_TYPE_TUPLE);
            GVariantIter iter;
            g_variant_iter_init(&iter, before);
            while (GVariant* child = g_variant_iter_next_value(&iter)) {
                g_variant_builder_add_value(&all, child);
                // The iterator hands out a reference to each child and the builder keeps its own,
                // so this one is dropped.
                g_variant_unref(child);
            }
            g_variant_builder_add_value(&all, opts);
            // `before` comes in floating: sinking it makes the reference ours, and the unref then
            // frees the tuple.
            g_variant_unref(g_variant_ref_sink(before));
            params = g_variant_builder_end(&all);
        }
        {
            // Awaited before the call: the Response may come before its reply.
            std::lock_guard hold(inbox->lock);
            inbox->expected.insert(expected);
        }
        // Withdraws the expectation on every way out, throws included, so a late Response is
        // ignored by filter() and none stays behind in the inbox.
        struct Forget {
            Inbox& inbox;
            std::string path;
            ~Forget() {
                std::lock_guard hold(inbox.lock);
                inbox.expected.erase(path);
                inbox.responses.erase(path);
            }
        } forgetExpected{*inbox, expected};
        auto reply = call(portalName, portalPath, interface, method, params, G_VARIANT_TYPE("(o)"), PortalError::Kind::failed);
        const char* handle = nullptr;
        g_variant_get(reply.get(), "(&o)", &handle);
        std::string path = handle;
        // A portal older than handle tokens names its own path.
        std::optional<Forget> forgetHandle;
        if (path != expected) {
            std::lock_guard hold(inbox->lock);
            // From here on the wait is for the portal's own path; the predicted one is still
            // cleared by the first Forget.
            inbox->expected.insert(path);
            forgetHandle.emplace(*inbox, path);
        }

        // Declared after both Forgets, so it unlocks before their destructors lock the same mutex;
        // the other way round the thread would wait for itself.
        std::unique_lock hold(inbox->lock);
        // A closed inbox ends the wait too, so a portal that goes away during the dialog is
        // noticed at once and not at the timeout.
        auto answered = [&] { return inbox->responses.count(path) || inbox->closed; };
        if (!inbox->changed.wait_for(hold, timeout, answered)) {
            // Unlocked before the bus call: the worker thread could otherwise be stuck in filter()
            // on this lock and never deliver the reply. Closing the request withdraws a dialog
            // that may still be up.
            hold.unlock();
            g_dbus_connection_call_sync(bus, portalName, path.c_str(), requestInterface, "Close", nullptr, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            throw PortalError(PortalError::Kind::timedOut,
                              std::string("The desktop portal did not answer ") + method + " within " + seconds(timeout) + ".");
        }
        // An answer that did arrive counts even when the session closed right after it; only
        // without one is the wait reported as closed.
        auto found = inbox->responses.find(path);
        if (found == inbox->responses.end()) throw PortalError(PortalError::Kind::closed, "The desktop portal closed the session.");
        auto [code, results] = std::move(found->second);
        inbox->responses.erase(found);
        hold.unlock();
        // Code 0 is success and 1 the user's refusal; another code, such as 2, becomes a failure
        // with the number in its text. The difference matters to the callers: PortalAccess drops
        // the token only on a refusal.
        if (code == 1)
            throw PortalError(PortalError::Kind::refused, "Sharing the screen and input was not allowed in the desktop's dialog.");
        if (code != 0)
            throw PortalError(PortalError::Kind::failed,
                              std::string("The desktop portal failed ") + method + " (response " + std::to_string(code) + ").");
        // The move is needed: a structured binding is not moved implicitly on return, and a
        // unique_ptr cannot be copied.
        return std::move(results);
    }

    void open(const Options& options) {
        // Comes first because it also makes the bus start the portal, and tells a missing portal
        // apart before anything is created.
        auto castVersion = property(screenCast, "version");
        if (!castVersion) throw PortalError(PortalError::Kind::noPortal, "The desktop portal offers no screen cast.");
        learnOwner();
        auto remoteVersion = property(remoteDesktop, "version");
        // A bit mask, of which both bits are needed: 7 & 3 is 3 and gives input, while 2 & 3 is 2
        // (a pointer alone) and leaves a screen cast only.
        auto devices = remoteVersion ? property(remoteDesktop, "AvailableDeviceTypes") : std::nullopt;
        // Without a remote desktop with a pointer and a keyboard (the wlroots portal) the screen is
        // still shared, through a screen cast alone; input cannot be posted there.
        input = remoteVersion && devices && (*devices & (keyboardDevice | pointerDevice)) == (keyboardDevice | pointerDevice);
        // A remote desktop session persists only from version 2 of its interface on, through
        // SelectDevices; before that the portal refuses persistence outright ("Remote desktop
        // sessions cannot persist"). A screen cast alone persists from version 4 on.
        const bool persistOnDevices = input && *remoteVersion >= 2;
        // At most one of the two is set. With a remote desktop of version 1 neither is, whatever
        // the screen cast's version, so no token is sent and none asked for.
        const bool persistOnSources = !input && *castVersion >= 4;
        // CreateSession and Start must go to the same interface; SelectSources goes to the screen
        // cast's in both cases.
        const char* sessionInterfaceName = input ? remoteDesktop : screenCast;

        GVariantBuilder opts;
        g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
        // Names the session, apart from the handle_token that request() adds to name the request.
        std::string sessionToken = nextToken();
        g_variant_builder_add(&opts, "{sv}", "session_handle_token", g_variant_new_string(sessionToken.c_str()));
        auto created = request(sessionInterfaceName, "CreateSession", nullptr, &opts, callTimeout);
        GVariant* handle = g_variant_lookup_value(created.get(), "session_handle", nullptr);
        // The handle is accepted as an object path or as a plain string, and g_variant_get_string
        // reads both.
        if (!handle || !(g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH) || g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING))) {
            if (handle) g_variant_unref(handle);
            throw PortalError(PortalError::Kind::failed, "The desktop portal created no session.");
        }
        sessionPath = g_variant_get_string(handle, nullptr);
        g_variant_unref(handle);
        {
            std::lock_guard hold(inbox->lock);
            // The filter's own copy, written under the lock; a Closed signal is matched against it
            // from here on.
            inbox->sessionPath = sessionPath;
        }

        // The token goes along only with a persist mode, in the one call chosen above. Without
        // persistence options.restoreToken is left unused.
        auto persist = [&](GVariantBuilder* b) {
            g_variant_builder_add(b, "{sv}", "persist_mode", g_variant_new_uint32(persistUntilRevoked));
            if (options.restoreToken)
                g_variant_builder_add(b, "{sv}", "restore_token", g_variant_new_string(options.restoreToken->c_str()));
        };
        if (input) {
            // request() has ended the builder, so it is set up anew for each call.
            g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
            g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(keyboardDevice | pointerDevice));
            if (persistOnDevices) persist(&opts);
            request(remoteDesktop, "SelectDevices", g_variant_new("(o)", sessionPath.c_str()), &opts, callTimeout);
        }

        g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
        g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(monitorSource));
        g_variant_builder_add(&opts, "{sv}", "multiple", g_variant_new_boolean(FALSE));
        // The cursor travels apart from the picture, and is left out of it. Not as metadata: then
        // mutter (behind GNOME's portal) sends cursor-only buffers in place of the last picture of
        // a change, and a still screen keeps a stale picture.
        g_variant_builder_add(&opts, "{sv}", "cursor_mode", g_variant_new_uint32(cursorHidden));
        if (persistOnSources) persist(&opts);
        request(screenCast, "SelectSources", g_variant_new("(o)", sessionPath.c_str()), &opts, callTimeout);

        // Called as late as possible, right before the call that may bring up the dialog.
        // PortalSession::open() also takes it as the point after which it does not try again.
        if (options.onAsking) options.onAsking();
        g_variant_builder_init(&opts, G_VARIANT_TYPE_VARDICT);
        // Waits for startTimeout instead of callTimeout, since a person may have to answer.
        auto started = request(sessionInterfaceName, "Start", g_variant_new("(os)", sessionPath.c_str(), ""), &opts, options.startTimeout);

        GVariant* streams = g_variant_lookup_value(started.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
        if (!streams || g_variant_n_children(streams) == 0) {
            if (streams) g_variant_unref(streams);
            throw PortalError(PortalError::Kind::failed, "The desktop portal shared no monitor.");
        }
        VariantPtr holdStreams(streams);
        GVariant* props = nullptr;
        // Only the first stream is used, as `multiple` was set to false above. Its node is what
        // the PipeWire consumer connects to and what absolute pointer motion refers to.
        g_variant_get_child(streams, 0, "(u@a{sv})", &stream.node, &props);
        VariantPtr holdProps(props);
        // Both lookups leave their targets alone when the portal gives no such entry, so the
        // values PortalStream started with remain.
        g_variant_lookup(props, "position", "(ii)", &stream.x, &stream.y);
        g_variant_lookup(props, "size", "(ii)", &stream.width, &stream.height);
        const char* token = nullptr;
        // Stays empty when the portal grants no token; PortalAccess then keeps the session itself
        // alive.
        if (g_variant_lookup(started.get(), "restore_token", "&s", &token)) restoreToken = token;
    }

    // An input call: the session, its options, then the call's own arguments.
    void post(const char* method, GVariant* params) {
        // Takes hold of the floating arguments first, so they are freed also when one of the
        // checks below throws before the bus call.
        g_variant_ref_sink(params);
        VariantPtr hold(params);
        if (!input) throw PortalError(PortalError::Kind::noRemoteDesktop, inputMissing);
        if (closedNow()) throw PortalError(PortalError::Kind::closed, "The desktop portal closed the session.");
        // Waits for the portal's reply, for up to callTimeout, so a failed input call shows as an
        // exception from that very call.
        call(portalName, portalPath, remoteDesktop, method, params, nullptr, PortalError::Kind::failed);
    }

    // Made anew for each call, because the result is floating and the tuple it is put into takes
    // it over.
    GVariant* noOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }
};

PortalSession::PortalSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PortalSession::~PortalSession() = default;

// Each attempt has an Impl of its own. When the first throws, unwinding has already closed its
// session and connection by the time the second connects, so nothing of a half-made session
// carries over.
std::unique_ptr<PortalSession> PortalSession::open(const Options& options, const std::optional<std::string>& busAddress) {
    bool reachedStart = false;
    auto attempt = [&](const Options& o) {
        auto impl = std::make_unique<Impl>();
        impl->callTimeout = o.callTimeout;
        impl->connect(busAddress);
        Options watched = o;
        // Wraps the caller's handler to note that Start was reached. With a token, a failed
        // SelectDevices leaves the flag false and leads to a second attempt; a failed Start leaves
        // it true and is thrown on.
        watched.onAsking = [&] {
            reachedStart = true;
            if (o.onAsking) o.onAsking();
        };
        impl->open(watched);
        return std::unique_ptr<PortalSession>(new PortalSession(std::move(impl)));
    };
    try {
        return attempt(options);
    } catch (const PortalError& e) {
        // A portal that fails the selection over a token it no longer honours is asked again
        // without one; a failure at Start is the portal's own and stands.
        if (!options.restoreToken || e.kind != PortalError::Kind::failed || reachedStart) throw;
    }
    Options fresh = options;
    fresh.restoreToken.reset();
    return attempt(fresh);
}

// The stream and the token are written only during open(), before the object is handed out, so
// they are read without a lock.
const PortalStream& PortalSession::stream() const { return impl_->stream; }
const std::optional<std::string>& PortalSession::restoreToken() const { return impl_->restoreToken; }
bool PortalSession::closed() const { return impl_->closedNow(); }

// Gives up a session the portal still counts as open. It is marked closed before the Close call,
// so other threads stop using it at once, a second abandon() returns early and the destructor
// sends no Close of its own.
void PortalSession::abandon() {
    {
        std::lock_guard hold(impl_->inbox->lock);
        if (impl_->inbox->closed) return;
        impl_->inbox->closed = true;
        impl_->inbox->changed.notify_all();
    }
    // Sent with the inbox unlocked, since the worker thread may need that lock before it gets to
    // the reply.
    g_dbus_connection_call_sync(impl_->bus, portalName, impl_->sessionPath.c_str(), sessionInterface, "Close", nullptr,
                                nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
}

std::optional<std::string> PortalSession::inputProblem() const {
    if (impl_->input) return std::nullopt;
    return std::string(inputMissing);
}

// Unlike the set-up calls, this one is answered by its direct reply, so it does not go through
// request(). The caller owns the descriptor returned and must close it.
int PortalSession::openPipeWireRemote() {
    GUnixFDList* fds = nullptr;
    GError* raw = nullptr;
    GVariant* result = g_dbus_connection_call_with_unix_fd_list_sync(
        impl_->bus, portalName, portalPath, screenCast, "OpenPipeWireRemote",
        g_variant_new("(o@a{sv})", impl_->sessionPath.c_str(), g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, int(impl_->callTimeout.count()), nullptr, &fds, nullptr, &raw);
    ErrorPtr error(raw);
    if (!result) throw PortalError(PortalError::Kind::failed, "The desktop portal gave no PipeWire remote: " + text(raw));
    VariantPtr hold(result);
    gint32 index = -1;
    g_variant_get(result, "(h)", &index);
    // The reply holds only an index into the list of descriptors sent along. g_unix_fd_list_get
    // duplicates the one picked, so it stays open when the list is released below. `raw` is still
    // null here, as the call before succeeded.
    int fd = fds ? g_unix_fd_list_get(fds, index, &raw) : -1;
    ErrorPtr fdError(raw);
    if (fds) g_object_unref(fds);
    if (fd < 0) throw PortalError(PortalError::Kind::failed, "The desktop portal gave no PipeWire remote.");
    return fd;
}

void PortalSession::pointerMotionAbsolute(double x, double y) {
    auto& i = *impl_;
    // The node tells the portal which stream x and y belong to; relative motion needs none.
    i.post("NotifyPointerMotionAbsolute", g_variant_new("(o@a{sv}udd)", i.sessionPath.c_str(), i.noOptions(), i.stream.node, x, y));
}
void PortalSession::pointerMotion(double dx, double dy) {
    auto& i = *impl_;
    i.post("NotifyPointerMotion", g_variant_new("(o@a{sv}dd)", i.sessionPath.c_str(), i.noOptions(), dx, dy));
}
void PortalSession::pointerButton(std::int32_t evdevButton, bool down) {
    auto& i = *impl_;
    i.post("NotifyPointerButton", g_variant_new("(o@a{sv}iu)", i.sessionPath.c_str(), i.noOptions(), evdevButton, down ? 1u : 0u));
}
void PortalSession::pointerAxis(double dx, double dy, bool finish) {
    auto& i = *impl_;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    // The entry is left out rather than sent as false, so an ordinary scroll step has empty
    // options.
    if (finish) g_variant_builder_add(&options, "{sv}", "finish", g_variant_new_boolean(TRUE));
    i.post("NotifyPointerAxis", g_variant_new("(o@a{sv}dd)", i.sessionPath.c_str(), g_variant_builder_end(&options), dx, dy));
}
void PortalSession::pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) {
    auto& i = *impl_;
    i.post("NotifyPointerAxisDiscrete", g_variant_new("(o@a{sv}ui)", i.sessionPath.c_str(), i.noOptions(), axis, steps));
}
void PortalSession::keyboardKeysym(std::uint32_t keysym, bool down) {
    auto& i = *impl_;
    // The portal's signature has a signed keysym, so the cast only changes the type: 0x20AC goes
    // out as 8364.
    i.post("NotifyKeyboardKeysym",
            g_variant_new("(o@a{sv}iu)", i.sessionPath.c_str(), i.noOptions(), std::int32_t(keysym), down ? 1u : 0u));
}
void PortalSession::keyboardKeycode(std::int32_t evdevKey, bool down) {
    auto& i = *impl_;
    i.post("NotifyKeyboardKeycode", g_variant_new("(o@a{sv}iu)", i.sessionPath.c_str(), i.noOptions(), evdevKey, down ? 1u : 0u));
}

} // namespace veltrik
