#include "platform/secrets/LibsecretSecretStore.hpp"
#include "platform/secrets/tests/KeyringSession.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace veltrik;
using veltrik::test::EnvironmentGuard;
using veltrik::test::KeyringSession;

namespace {

const char* const service = "org.veltrik.helper.test";

SecretBytes secret(std::string_view text) { return SecretBytes(text.begin(), text.end()); }
std::string text(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// GLib keeps one session-bus connection per process, so each test that talks to a bus needs a
// process of its own (ctest runs every test alone).
bool claimBus() {
    static bool used = false;
    const bool first = !used;
    used = true;
    return first;
}

// The label of the item as the keyring itself reports it.
std::string keyringLabel(const char* account) {
    static const SecretSchema schema = {"any",
                                        SECRET_SCHEMA_DONT_MATCH_NAME,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    GError* error = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!s) return "no service";
    GHashTable* attributes = secret_attributes_build(&schema, "service", service, "account", account, nullptr);
    GList* items = secret_service_search_sync(s, &schema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    std::string label = "no item";
    if (items) {
        gchar* text = secret_item_get_label(static_cast<SecretItem*>(items->data));
        label = text;
        g_free(text);
    }
    g_list_free_full(items, g_object_unref);
    g_hash_table_unref(attributes);
    g_object_unref(s);
    if (error) g_error_free(error);
    return label;
}

void lockAll() {
    GError* error = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_NE(s, nullptr);
    GList* collections = secret_service_get_collections(s);
    ASSERT_GT(secret_service_lock_sync(s, collections, nullptr, nullptr, &error), 0);
    g_list_free_full(collections, g_object_unref);
    g_object_unref(s);
}

} // namespace

TEST(LibsecretSecretStore, NoSessionBusIsUnavailable) {
    // Without a configured bus the store answers at once and starts nothing.
    EnvironmentGuard bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EnvironmentGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
    LibsecretSecretStore store(service);
    EXPECT_EQ(store.lookup("item").status, SecretStatus::unavailable);
    EXPECT_EQ(store.store("item", "label", secret("x")).status, SecretStatus::unavailable);
}

TEST(LibsecretSecretStore, ABusWithoutAKeyringIsUnavailable) {
    if (!KeyringSession::keyringAvailable()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    if (!claimBus()) GTEST_SKIP() << "needs a process of its own";
    KeyringSession session(false);
    ASSERT_TRUE(session.ready());
    LibsecretSecretStore store(service);
    const auto found = store.lookup("item");
    EXPECT_EQ(found.status, SecretStatus::unavailable) << found.problem;
    EXPECT_EQ(store.store("item", "label", secret("x")).status, SecretStatus::unavailable);
}

TEST(LibsecretSecretStore, AgainstARealKeyring) {
    if (!KeyringSession::keyringAvailable()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    if (!claimBus()) GTEST_SKIP() << "needs a process of its own";
    KeyringSession session(true);
    ASSERT_TRUE(session.ready()) << "the keyring did not come up";
    LibsecretSecretStore store(service);

    EXPECT_EQ(store.lookup("item").status, SecretStatus::notFound);
    ASSERT_TRUE(store.store("item", "First label", secret("{\"v\":1}")).ok());
    auto found = store.lookup("item");
    ASSERT_EQ(found.status, SecretStatus::ok) << found.problem;
    EXPECT_EQ(text(found.data), "{\"v\":1}");
    EXPECT_EQ(keyringLabel("item"), "First label");

    // Updated in place: the data changes, the label stays.
    ASSERT_TRUE(store.store("item", "Second label", secret("{\"v\":2}")).ok());
    EXPECT_EQ(text(store.lookup("item").data), "{\"v\":2}");
    EXPECT_EQ(keyringLabel("item"), "First label");

    // Another account is another item.
    EXPECT_EQ(store.lookup("other").status, SecretStatus::notFound);
    ASSERT_TRUE(store.store("other", "Other", secret("o")).ok());
    EXPECT_TRUE(store.remove("other").ok());
    EXPECT_EQ(store.lookup("other").status, SecretStatus::notFound);
    EXPECT_EQ(text(store.lookup("item").data), "{\"v\":2}");

    // A locked keyring cannot be read, and that is not the same as an empty one.
    lockAll();
    found = store.lookup("item");
    EXPECT_EQ(found.status, SecretStatus::failed);
    EXPECT_FALSE(found.problem.empty());
    EXPECT_EQ(store.store("item", "label", secret("overwrite")).status, SecretStatus::failed);
}

TEST(LibsecretSecretStore, AKeyringWithoutALoginCollectionRefusesAtOnceWithoutAPrompt) {
    if (!KeyringSession::keyringAvailable()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    if (!claimBus()) GTEST_SKIP() << "needs a process of its own";
    // A first start nobody has set up: storing into the default collection would make the keyring
    // ask for a new password, and no one is there to answer.
    KeyringSession session(true, KeyringSession::Login::missing);
    ASSERT_TRUE(session.ready()) << "the keyring did not come up";
    LibsecretSecretStore store(service);

    EXPECT_EQ(store.lookup("item").status, SecretStatus::notFound);
    const auto began = std::chrono::steady_clock::now();
    const auto stored = store.store("item", "label", secret("x"));
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_EQ(stored.status, SecretStatus::failed);
    EXPECT_NE(stored.problem.find("no default collection"), std::string::npos) << stored.problem;
    EXPECT_LT(took, LibsecretSecretStore::defaultWait) << "it waited on the keyring";
    EXPECT_EQ(store.lookup("item").status, SecretStatus::notFound);
    // Nothing was made on its behalf: no login keyring file.
    EXPECT_FALSE(std::filesystem::exists(session.keyringData() / "keyrings" / "login.keyring"));
}

TEST(LibsecretSecretStore, AKeyringThatHangsHoldsNoCallerUpForLong) {
    if (!KeyringSession::keyringAvailable()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    if (!claimBus()) GTEST_SKIP() << "needs a process of its own";
    KeyringSession session(true);
    ASSERT_TRUE(session.ready()) << "the keyring did not come up";
    session.freeze(true);
    LibsecretSecretStore store(service);
    auto timed = [](auto&& call) {
        const auto began = std::chrono::steady_clock::now();
        auto result = call();
        return std::make_pair(std::move(result), std::chrono::steady_clock::now() - began);
    };
    // D-Bus itself would wait 25 s for each call.
    const auto [found, first] = timed([&] { return store.lookup("item"); });
    EXPECT_EQ(found.status, SecretStatus::unavailable);
    EXPECT_EQ(found.problem, "the keyring did not answer within 1000 ms");
    EXPECT_LT(first, std::chrono::seconds(5));
    // While that call still hangs, the next ones do not wait at all.
    const auto [stored, second] = timed([&] { return store.store("item", "label", secret("x")); });
    EXPECT_EQ(stored.status, SecretStatus::unavailable);
    EXPECT_LT(second, LibsecretSecretStore::defaultWait);

    // A keyring that answers again is used again.
    session.freeze(false);
    SecretLookup later;
    for (int i = 0; i < 300; ++i) {
        later = store.lookup("item");
        if (later.status != SecretStatus::unavailable) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(later.status, SecretStatus::notFound) << later.problem;
}

TEST(LibsecretSecretStore, SaysWhenTheKeyringIsLockedOrUnlocked) {
    if (!KeyringSession::keyringAvailable()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    if (!claimBus()) GTEST_SKIP() << "needs a process of its own";
    KeyringSession session(true);
    ASSERT_TRUE(session.ready()) << "the keyring did not come up";
    LibsecretSecretStore store(service);
    ASSERT_TRUE(store.store("item", "label", secret("kept")).ok());
    std::atomic<int> told{0};
    store.watch([&] { ++told; });
    const auto toldWithin = [&](const std::function<bool()>& change) {
        // The watch starts on its own thread: repeat the change until it is heard.
        for (int attempt = 0; attempt < 20; ++attempt) {
            const int before = told;
            if (!change()) return false;
            for (int i = 0; i < 20; ++i) {
                if (told > before) return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        return false;
    };
    EXPECT_TRUE(toldWithin([&] { return session.lock(); }));
    EXPECT_EQ(store.lookup("item").status, SecretStatus::failed);
    EXPECT_TRUE(toldWithin([&] { return session.unlock(); }));
    const auto found = store.lookup("item");
    ASSERT_EQ(found.status, SecretStatus::ok) << found.problem;
    EXPECT_EQ(text(found.data), "kept");
}

namespace {

// A connection of the test's own on the private bus.
struct BusPeer {
    GDBusConnection* bus = nullptr;
    explicit BusPeer(const std::string& address) {
        bus = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (bus) g_dbus_connection_set_exit_on_close(bus, FALSE);
    }
    ~BusPeer() {
        if (!bus) return;
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    std::string name() const { return g_dbus_connection_get_unique_name(bus); }
    GVariant* callBus(const char* method, GVariant* arguments, const char* reply) {
        return g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                           method, arguments, G_VARIANT_TYPE(reply), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                           nullptr);
    }
    bool own(const char* name) {
        GVariant* reply = callBus("RequestName", g_variant_new("(su)", name, 4u /* do not queue */), "(u)");
        if (!reply) return false;
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
        return result == 1; // the primary owner now
    }
    void release(const char* name) {
        if (GVariant* reply = callBus("ReleaseName", g_variant_new("(s)", name), "(u)")) g_variant_unref(reply);
    }
    // The unique names on the bus.
    std::vector<std::string> connections() {
        std::vector<std::string> names;
        GVariant* reply = callBus("ListNames", nullptr, "(as)");
        if (!reply) return names;
        GVariantIter* iter = nullptr;
        const gchar* name = nullptr;
        g_variant_get(reply, "(as)", &iter);
        while (g_variant_iter_next(iter, "&s", &name))
            if (name[0] == ':') names.emplace_back(name);
        g_variant_iter_free(iter);
        g_variant_unref(reply);
        return names;
    }
    // The keyring's signal, to everyone or to one connection.
    void collectionChanged(const char* to = nullptr) {
        g_dbus_connection_emit_signal(bus, to, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                                      "CollectionChanged", g_variant_new("(o)", KeyringSession::loginCollection), nullptr);
    }
    // The bus's signal that the keyring's name has a new owner, as only the bus may send it.
    void nameOwnerChanged(const char* to, const std::string& from, const std::string& next) {
        g_dbus_connection_emit_signal(bus, to, "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                                      g_variant_new("(sss)", "org.freedesktop.secrets", from.c_str(), next.c_str()), nullptr);
    }
    // Once this returns, the bus has passed on everything sent before.
    void roundTrip() {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        if (GVariant* reply = callBus("GetId", nullptr, "(s)")) g_variant_unref(reply);
    }
    // Once this returns, that connection has read everything the bus passed on to it before.
    void ping(const std::string& to) {
        if (GVariant* reply = g_dbus_connection_call_sync(bus, to.c_str(), "/", "org.freedesktop.DBus.Peer", "Ping", nullptr,
                                                          nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr))
            g_variant_unref(reply);
    }
};

} // namespace

TEST(LibsecretSecretStore, HearsTheKeyringOnlyFromTheConnectionThatOwnsItsName) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    KeyringSession session(false);
    ASSERT_TRUE(session.ready());
    // The keyring here is a connection of the test's that owns the keyring's name.
    BusPeer keyring(session.address()), other(session.address()), next(session.address());
    ASSERT_TRUE(keyring.bus && other.bus && next.bus);
    ASSERT_TRUE(keyring.own("org.freedesktop.secrets"));
    std::atomic<int> told{0};
    {
        LibsecretSecretStore store(service);
        store.watch([&] { ++told; });
        for (int i = 0; i < 200 && !store.watching(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        ASSERT_TRUE(store.watching());
        std::vector<std::string> watchers;
        for (const auto& name : other.connections())
            if (name != keyring.name() && name != other.name() && name != next.name()) watchers.push_back(name);
        ASSERT_FALSE(watchers.empty());

        // Another connection sends the keyring's signal to everyone, then to the store's
        // connection alone, and claims that it owns the keyring's name now.
        other.collectionChanged();
        for (const auto& watcher : watchers) {
            other.collectionChanged(watcher.c_str());
            other.nameOwnerChanged(watcher.c_str(), keyring.name(), other.name());
            other.collectionChanged(watcher.c_str());
        }
        other.roundTrip();
        // The keyring's own: heard (1).
        keyring.collectionChanged();
        keyring.roundTrip();
        // The name passes to another connection: the bus says so twice (2, 3), the old owner is
        // not heard any more, the new one is (4).
        keyring.release("org.freedesktop.secrets");
        ASSERT_TRUE(next.own("org.freedesktop.secrets"));
        keyring.collectionChanged();
        keyring.roundTrip();
        next.collectionChanged();
        next.roundTrip();
        for (const auto& watcher : watchers) other.ping(watcher);
        // The store's end runs what its connection has read.
    }
    EXPECT_EQ(told, 4);
}
