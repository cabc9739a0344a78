/*
 * Keeps secrets in the desktop's Secret Service through libsecret and gives up on a call that
 * takes too long. lookup, store and remove copy their arguments into a job, which `within` queues
 * for the store's worker thread and awaits for a limited time. The job runs lookupNow, storeNow or
 * removeNow, each of which opens a Session first and turns GLib errors into `unavailable` or
 * `failed`. Separately, watch starts a thread with its own bus connection and main loop that calls
 * back when the keyring signals a change or its name changes owner.
 */
#include "platform/secrets/LibsecretSecretStore.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>

namespace veltrik {

namespace {

// Items are matched by their two attributes alone, not by the schema name, because of
// SECRET_SCHEMA_DONT_MATCH_NAME. The entry with a null name ends the list.
const SecretSchema schema = {
    "org.veltrik.helper.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

// GLib would otherwise try to launch a bus of its own when none is configured.
bool sessionBusConfigured() {
    // A set address is taken as it is, without trying to connect. Otherwise the usual socket is
    // looked for: with XDG_RUNTIME_DIR=/run/user/1000 that is /run/user/1000/bus.
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return true;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        struct stat st {};
        const std::string socket = std::string(runtime) + "/bus";
        if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return true;
    }
    return false;
}

// Nothing on the bus provides the Secret Service (or it cannot be started): no keyring answers.
bool meansNoService(const GError* error) {
    // Error codes are unique only within their domain, so the domain has to be compared before the
    // code means anything.
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
    case G_DBUS_ERROR_NO_SERVER:
        return true;
    // Errors that a running service can cause, such as G_DBUS_ERROR_NO_REPLY, land here and become
    // `failed` in statusFor.
    default:
        return false;
    }
}

// Owns one reference to each pointer and releases them on every way out of the functions below.
// Both start null, so `open` may return after any step.
struct Session {
    SecretService* service = nullptr;
    GHashTable* attributes = nullptr;
    ~Session() {
        if (attributes) g_hash_table_unref(attributes);
        if (service) g_object_unref(service);
    }
};

// Owns the GError that a GLib call fills in through &error. GLib expects that pointer to be null
// before a call, so a holder can take the error of several calls in turn only while none has
// failed.
struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text(const char* what) const {
        return std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
    }
};

// Owns the list and a reference to each item in it, so an item taken from it is valid only as long
// as the ItemList lives. A null list is an empty one.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The connection is borrowed from the proxy and must not be unreferenced.
GDBusConnection* connectionOf(SecretService* service) { return g_dbus_proxy_get_connection(G_DBUS_PROXY(service)); }

// The path of the keyring's default collection, "" when it has none.
std::optional<std::string> defaultCollection(SecretService* service, std::string& problem) {
    ErrorHolder e;
    // Calls ReadAlias directly with NO_AUTO_START and a limit of one second, so the question
    // neither launches a service nor waits long.
    GVariant* reply = g_dbus_connection_call_sync(
        connectionOf(service), g_dbus_proxy_get_name(G_DBUS_PROXY(service)), "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &e.error);
    if (!reply) {
        problem = e.text("cannot find the keyring's default collection");
        return std::nullopt;
    }
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    // The service answers "/" when the alias points nowhere, which becomes "". A failed call gives
    // nullopt instead, so the caller can tell the two apart. The text belongs to `reply` and is
    // copied before the unref.
    std::string result = path && std::string_view(path) != "/" ? path : "";
    g_variant_unref(reply);
    return result;
}

// Whether the collection at `path` exists and is unlocked, asked without any prompt.
bool collectionUsable(SecretService* service, const char* path, std::string& problem) {
    ErrorHolder e;
    GVariant* reply = g_dbus_connection_call_sync(
        connectionOf(service), g_dbus_proxy_get_name(G_DBUS_PROXY(service)), path,
        "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
        G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, &e.error);
    if (!reply) {
        problem = e.text("the keyring's default collection cannot be used");
        return false;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply, "(v)", &inner);
    // An answer that is not a boolean counts as locked, so that a store is refused rather than
    // risking a password prompt.
    const bool locked = inner && g_variant_is_of_type(inner, G_VARIANT_TYPE_BOOLEAN) ? g_variant_get_boolean(inner) : true;
    if (inner) g_variant_unref(inner);
    g_variant_unref(reply);
    if (locked) {
        problem = "the keyring is locked, and unlocking it would ask for its password";
        return false;
    }
    return true;
}

// `error` must not be null. The choice matters to a caller with a fallback: `unavailable` means
// that no keyring answers, `failed` that one did and the operation went wrong.
SecretStatus statusFor(const GError* error) {
    return meansNoService(error) ? SecretStatus::unavailable : SecretStatus::failed;
}

// Connects and builds the attributes; returns false with `status` and `problem` set.
bool open(Session& s, const std::string& service, std::string_view account, SecretStatus& status,
          std::string& problem) {
    if (!sessionBusConfigured()) {
        status = SecretStatus::unavailable;
        problem = "no session bus";
        return false;
    }
    ErrorHolder e;
    s.service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &e.error);
    if (!s.service) {
        // Any failure to connect counts as unavailable, whatever its code, unlike errors of later
        // calls, which go through statusFor.
        status = SecretStatus::unavailable;
        problem = e.text("cannot reach the keyring");
        return false;
    }
    // The shared bus connection would end the whole process if the bus went away.
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(s.service)), FALSE);
    // A string_view need not end in a NUL, which the C call below relies on.
    const std::string accountText(account);
    // The trailing nullptr ends the name and value pairs; without it the call would read past its
    // arguments.
    s.attributes = secret_attributes_build(&schema, "service", service.c_str(), "account", accountText.c_str(), nullptr);
    if (!s.attributes) {
        status = SecretStatus::failed;
        problem = "invalid attributes";
        return false;
    }
    return true;
}

} // namespace

// One thread for every keyring call of a store, so that a call that hangs can be given up.
struct LibsecretSecretStore::Worker {
    // Guards the queue and both flags. `wake` is signalled after a job is added or `stopping` is
    // set.
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stopping = false;
    bool overdue = false; // a call given up on is still running

    void run() {
        std::unique_lock hold(lock);
        for (;;) {
            wake.wait(hold, [&] { return stopping || !jobs.empty(); });
            // Reached with an empty queue only when stopping, so jobs queued before the stop still
            // run.
            if (jobs.empty()) return;
            auto job = std::move(jobs.front());
            jobs.pop_front();
            // The job runs without the lock, so callers can queue or give up meanwhile. It also
            // takes this same lock at its end to clear `overdue`, which would deadlock if it were
            // still held.
            hold.unlock();
            job();
            hold.lock();
        }
    }
};

namespace {

// Runs `work` on the worker and waits at most `wait` for it; nothing when it did not finish.
template <class Result>
std::optional<Result> within(const std::shared_ptr<LibsecretSecretStore::Worker>& worker, std::chrono::milliseconds wait,
                             std::function<Result()> work) {
    // Owned jointly by the waiting caller and the job, so a job that ends after the caller has
    // left still writes into live memory.
    struct Shared {
        std::mutex lock;
        std::condition_variable done;
        std::optional<Result> result;
    };
    auto shared = std::make_shared<Shared>();
    {
        std::lock_guard hold(worker->lock);
        // While a call given up on is still running, a new one would just queue behind it, so it
        // fails at once instead of waiting its full time.
        if (worker->overdue) return std::nullopt;
        // The job sits in the worker's own queue; a strong pointer to the worker in it would form
        // a cycle and could keep the worker alive for good.
        worker->jobs.push_back([shared, work = std::move(work), worker = std::weak_ptr(worker)] {
            Result value = work();
            {
                std::lock_guard hold(shared->lock);
                shared->result = std::move(value);
            }
            shared->done.notify_all();
            // The result is published first and `overdue` cleared second, each under its own lock
            // and never both at once. The giving-up path below depends on this order.
            if (auto w = worker.lock()) {
                std::lock_guard hold(w->lock);
                w->overdue = false;
            }
        });
    }
    worker->wake.notify_one();
    std::unique_lock hold(shared->lock);
    // The predicate also covers a job that finished before the wait began. The time runs from
    // here, so it includes any time spent queued behind other jobs.
    if (shared->done.wait_for(hold, wait, [&] { return shared->result.has_value(); })) return std::move(shared->result);
    // Must be released first: the same mutex is locked again below, after the worker's lock.
    hold.unlock();
    std::lock_guard workerHold(worker->lock);
    // The job may have ended just now; only a job still running keeps the keyring overdue.
    std::lock_guard again(shared->lock);
    if (shared->result) return std::move(shared->result);
    // Set with both locks held and no result published, so the job's own clearing of the flag is
    // still to come. Without that, a flag set just after the clearing would stay and block later
    // calls.
    worker->overdue = true;
    return std::nullopt;
}

std::string noAnswer(std::chrono::milliseconds wait) {
    return "the keyring did not answer within " + std::to_string(wait.count()) + " ms";
}

SecretLookup lookupNow(const std::string& service, const std::string& account) {
    Session s;
    SecretLookup result;
    if (!open(s, service, account, result.status, result.problem)) return result;
    ErrorHolder e;
    ItemList found;
    // No unlocking: that would put up a password prompt.
    found.items = secret_service_search_sync(s.service, &schema, s.attributes, SECRET_SEARCH_LOAD_SECRETS, nullptr,
                                             &e.error);
    if (e.error) return {statusFor(e.error), {}, e.text("cannot search the keyring")};
    // The search succeeded and matched nothing, which is the one case that reads as no item.
    if (!found.items) return {SecretStatus::notFound, {}, {}};
    // Only the first match is used. The pointer is borrowed from `found`.
    auto* item = static_cast<SecretItem*>(found.items->data);
    // A locked item is there but cannot be read: not the same as no item.
    if (secret_item_get_locked(item)) {
        SecretLookup locked{SecretStatus::failed, {}, "the keyring is locked"};
        locked.advice = "Unlock your keyring to let paired devices connect.";
        return locked;
    }
    SecretValue* value = secret_item_get_secret(item);
    // An unlocked item without a loaded secret is a failure, so it is not mistaken for a missing
    // item.
    if (!value) return {SecretStatus::failed, {}, "the keyring gave no secret"};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    result.status = SecretStatus::ok;
    // The length comes from the value, so zero bytes inside the secret survive. The bytes belong
    // to `value` and must be copied before the unref.
    result.data.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return result;
}

SecretWrite storeNow(const std::string& service, const std::string& account, const std::string& label,
                     const SecretBytes& data) {
    Session s;
    SecretWrite result;
    if (!open(s, service, account, result.status, result.problem)) return result;
    ErrorHolder e;
    ItemList found;
    // Looks for an existing item first, without loading its secret: whether there is one decides
    // between an update and a new item, and each has its own check against prompting.
    found.items = secret_service_search_sync(s.service, &schema, s.attributes, SECRET_SEARCH_NONE, nullptr, &e.error);
    if (e.error) return {statusFor(e.error), e.text("cannot search the keyring")};

    std::string problem;
    std::string collection;
    if (found.items) {
        if (secret_item_get_locked(static_cast<SecretItem*>(found.items->data)))
            return {SecretStatus::failed, "the keyring is locked, and unlocking it would ask for its password"};
    } else {
        // Storing into a missing default collection makes the keyring ask for a new password.
        const auto path = defaultCollection(s.service, problem);
        // nullopt is a failed question and "" a clear answer that there is no default collection;
        // both stop the store, with different messages.
        if (!path) return {SecretStatus::failed, problem};
        if (path->empty())
            return {SecretStatus::failed, "the keyring has no default collection, and making one would ask for a password"};
        if (!collectionUsable(s.service, path->c_str(), problem)) return {SecretStatus::failed, problem};
        // The checked path is what the store below uses, so the item goes into the collection that
        // was found unlocked, not into whatever the alias names by then.
        collection = *path;
    }

    // The value keeps its own copy of the bytes, and the explicit length lets the data contain
    // zeros.
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), gssize(data.size()), "text/plain");
    bool ok = false;
    if (found.items) {
        // Update in place: the item keeps its label and place.
        ok = secret_item_set_secret_sync(static_cast<SecretItem*>(found.items->data), value, nullptr, &e.error);
    } else {
        ok = secret_service_store_sync(s.service, &schema, s.attributes, collection.c_str(), label.c_str(), value,
                                       nullptr, &e.error);
    }
    secret_value_unref(value);
    // A false result may come without a GError; statusFor would dereference null, so that case is
    // `failed`.
    if (!ok) return {e.error ? statusFor(e.error) : SecretStatus::failed, e.text("cannot store in the keyring")};
    return {};
}

SecretWrite removeNow(const std::string& service, const std::string& account) {
    Session s;
    SecretWrite result;
    if (!open(s, service, account, result.status, result.problem)) return result;
    ErrorHolder e;
    // The returned flag just says whether something was removed. It is ignored, so removing an
    // item that does not exist succeeds and only an error counts as failure.
    secret_service_clear_sync(s.service, &schema, s.attributes, nullptr, &e.error);
    if (e.error) return {statusFor(e.error), e.text("cannot remove from the keyring")};
    return {};
}

} // namespace

// Follows the keyring from a thread of its own. `run` connects, subscribes, learns the present
// owner and then serves signals until the destructor makes the loop quit. The subscriptions hold a
// bare pointer to this object, so it must stay in place until the thread has been joined.
struct LibsecretSecretStore::Watcher {
    std::function<void()> changed;
    // Declared before `loop`, which is created from it.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    // Becomes true once the subscriptions are in force, and stays false if the bus could not be
    // reached. Atomic because `watching` reads it from another thread.
    std::atomic<bool> live{false};
    // The connection that owns the keyring's name now, "" while none does; only the watcher's
    // thread touches it. Any connection may send a signal that looks like the keyring's, also to
    // this connection alone: only the owner's count.
    std::string owner;

    static constexpr const char* keyringName = "org.freedesktop.secrets";

    static void fromKeyring(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*, GVariant*,
                            gpointer self) {
        auto* watcher = static_cast<Watcher*>(self);
        // The sender is a unique connection name such as ":1.42" and must equal the owner last
        // reported by the bus. With no owner known, the signal is dropped.
        if (!sender || watcher->owner.empty() || watcher->owner != sender) return;
        watcher->changed();
    }

    static void ownerChanged(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer self) {
        // Only the bus itself says who owns a name.
        if (!sender || std::string_view(sender) != "org.freedesktop.DBus" ||
            !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sss)")))
            return;
        const gchar *name = nullptr, *from = nullptr, *to = nullptr;
        // The three strings are borrowed from `parameters`, so `to` is copied into `owner` below.
        g_variant_get(parameters, "(&s&s&s)", &name, &from, &to);
        if (std::string_view(name) != keyringName) return;
        auto* watcher = static_cast<Watcher*>(self);
        // A keyring that starts gives from "" and to ":1.42"; one that leaves gives to "", after
        // which fromKeyring drops signals until a new owner appears. Both directions are reported
        // as a change.
        watcher->owner = to;
        watcher->changed();
    }

    // Asked once the changes are followed, so that no change of owner falls between the two.
    static std::string ownerNow(GDBusConnection* bus) {
        // The answer is the owner's unique name, the same form that signals carry as their sender.
        // An error of any kind, including a timeout after five seconds, gives "".
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", keyringName),
                                                      G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (!reply) return {}; // no owner yet
        const gchar* name = nullptr;
        g_variant_get(reply, "(&s)", &name);
        std::string owner = name;
        g_variant_unref(reply);
        return owner;
    }

    void run() {
        // GDBus delivers a signal in the context that was the thread's default at the time of
        // subscribing, so this has to come before the subscriptions.
        g_main_context_push_thread_default(context);
        GError* error = nullptr;
        // A connection of its own, so that its signals come to this thread's loop.
        gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        // Without an address the connection is not tried and `bus` is null. The error is then
        // cleared without a report; `live` staying false is the sign of it.
        GDBusConnection* bus = address ? g_dbus_connection_new_for_address_sync(
                                             address,
                                             GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                             nullptr, nullptr, &error)
                                       : nullptr;
        g_free(address);
        g_clear_error(&error);
        if (bus) {
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            // The null member name subscribes to every signal of the interface, so it is not told
            // apart here which one arrived.
            const guint service = g_dbus_connection_signal_subscribe(
                bus, keyringName, "org.freedesktop.Secret.Service", nullptr, "/org/freedesktop/secrets", nullptr,
                G_DBUS_SIGNAL_FLAGS_NONE, fromKeyring, this, nullptr);
            // Filtered by the first argument of the signal, the name that changed hands, so
            // changes of other names on the bus do not wake this thread.
            const guint owners = g_dbus_connection_signal_subscribe(
                bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
                keyringName, G_DBUS_SIGNAL_FLAGS_NONE, ownerChanged, this, nullptr);
            // The bus has the subscriptions once it has answered this.
            owner = ownerNow(bus);
            live = true;
            // The handlers run from inside this loop. An owner change that arrived during ownerNow
            // has waited in the context, so it is applied after that answer and not overwritten by
            // it.
            g_main_loop_run(loop);
            g_dbus_connection_signal_unsubscribe(bus, service);
            g_dbus_connection_signal_unsubscribe(bus, owners);
            g_dbus_connection_close_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        // Must be undone on the thread that pushed it, also when there was no connection.
        g_main_context_pop_thread_default(context);
    }

    ~Watcher() {
        // The loop may not be running yet: a source that quits it once it runs works either way.
        GSource* quit = g_idle_source_new();
        // The callback runs on the watcher's thread as an ordinary source of `context`. If `run`
        // never entered the loop, the source is simply dropped with the context.
        g_source_set_callback(
            quit,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return gboolean(G_SOURCE_REMOVE);
            },
            loop, nullptr);
        g_source_attach(quit, context);
        g_source_unref(quit);
        // The thread uses the loop, the context and `changed`, so it must have ended before they
        // are released. For the same reason `changed` must not destroy the store: it runs on this
        // thread, which cannot join itself.
        if (thread.joinable()) thread.join();
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }
};

void LibsecretSecretStore::watch(std::function<void()> changed) {
    // The first callback stays; a later call is ignored. Without a session bus nothing is started,
    // and a later call may try again.
    if (watcher_ || !sessionBusConfigured()) return;
    watcher_ = std::make_unique<Watcher>();
    // Set before the thread starts, so the thread can read it without a lock. It is called on the
    // watcher's thread, not on the caller's.
    watcher_->changed = std::move(changed);
    watcher_->thread = std::thread([watcher = watcher_.get()] { watcher->run(); });
}

bool LibsecretSecretStore::watching() const { return watcher_ && watcher_->live; }

LibsecretSecretStore::LibsecretSecretStore(std::string service, std::chrono::milliseconds wait)
    : service_(std::move(service)), wait_(wait), worker_(std::make_shared<Worker>()) {
    // The thread is detached but shares ownership of the Worker, so the Worker outlives the store
    // if a call is still hanging.
    std::thread([worker = worker_] { worker->run(); }).detach();
}

LibsecretSecretStore::~LibsecretSecretStore() {
    // A call that hangs keeps the thread; it ends by itself once that call returns.
    {
        // Setting the flag under the lock keeps the worker from missing it between testing its
        // condition and going to sleep. The destructor does not wait for the thread.
        std::lock_guard hold(worker_->lock);
        worker_->stopping = true;
    }
    worker_->wake.notify_all();
}

SecretLookup LibsecretSecretStore::lookup(std::string_view account) {
    if (!sessionBusConfigured()) return {SecretStatus::unavailable, {}, "no session bus"};
    // The job owns copies of its arguments, since after a timeout it may outlive this call and the
    // text behind `account`.
    auto result = within<SecretLookup>(worker_, wait_, [service = service_, account = std::string(account)] {
        return lookupNow(service, account);
    });
    // A timeout reads as unavailable, the same as having no keyring, so KeyringOrFileSecretStore
    // goes on to its marker check instead of stopping.
    if (!result) return {SecretStatus::unavailable, {}, noAnswer(wait_)};
    return std::move(*result);
}

SecretWrite LibsecretSecretStore::store(std::string_view account, std::string_view label, ByteView data) {
    if (!sessionBusConfigured()) return {SecretStatus::unavailable, "no session bus"};
    auto result = within<SecretWrite>(
        worker_, wait_,
        [service = service_, account = std::string(account), label = std::string(label),
         data = SecretBytes(data.begin(), data.end())] { return storeNow(service, account, label, data); });
    if (!result) return {SecretStatus::unavailable, noAnswer(wait_)};
    return std::move(*result);
}

SecretWrite LibsecretSecretStore::remove(std::string_view account) {
    if (!sessionBusConfigured()) return {SecretStatus::unavailable, "no session bus"};
    // Shares the queue with lookup and store, so the keyring calls of one store run one after
    // another in the order they were queued.
    auto result = within<SecretWrite>(worker_, wait_, [service = service_, account = std::string(account)] {
        return removeNow(service, account);
    });
    if (!result) return {SecretStatus::unavailable, noAnswer(wait_)};
    return std::move(*result);
}

} // namespace veltrik
