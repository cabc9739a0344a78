#include "platform/secrets/LibsecretSecretStore.hpp"

#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>

namespace veltrik {

namespace {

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
    default:
        return false;
    }
}

struct Session {
    SecretService* service = nullptr;
    GHashTable* attributes = nullptr;
    ~Session() {
        if (attributes) g_hash_table_unref(attributes);
        if (service) g_object_unref(service);
    }
};

struct ErrorHolder {
    GError* error = nullptr;
    ~ErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text(const char* what) const {
        return std::string(what) + ": " + (error && error->message ? error->message : "unknown error");
    }
};

struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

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
        status = SecretStatus::unavailable;
        problem = e.text("cannot reach the keyring");
        return false;
    }
    // The shared bus connection would end the whole process if the bus went away.
    g_dbus_connection_set_exit_on_close(g_dbus_proxy_get_connection(G_DBUS_PROXY(s.service)), FALSE);
    const std::string accountText(account);
    s.attributes = secret_attributes_build(&schema, "service", service.c_str(), "account", accountText.c_str(), nullptr);
    if (!s.attributes) {
        status = SecretStatus::failed;
        problem = "invalid attributes";
        return false;
    }
    return true;
}

} // namespace

LibsecretSecretStore::LibsecretSecretStore(std::string service) : service_(std::move(service)) {}

SecretLookup LibsecretSecretStore::lookup(std::string_view account) {
    Session s;
    SecretLookup result;
    if (!open(s, service_, account, result.status, result.problem)) return result;
    ErrorHolder e;
    ItemList found;
    found.items = secret_service_search_sync(
        s.service, &schema, s.attributes,
        SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr, &e.error);
    if (e.error) return {statusFor(e.error), {}, e.text("cannot search the keyring")};
    if (!found.items) return {SecretStatus::notFound, {}, {}};
    auto* item = static_cast<SecretItem*>(found.items->data);
    // A locked item is there but cannot be read: not the same as no item.
    if (secret_item_get_locked(item)) return {SecretStatus::failed, {}, "the keyring is locked"};
    SecretValue* value = secret_item_get_secret(item);
    if (!value) return {SecretStatus::failed, {}, "the keyring gave no secret"};
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    result.status = SecretStatus::ok;
    result.data.assign(reinterpret_cast<const std::uint8_t*>(bytes), reinterpret_cast<const std::uint8_t*>(bytes) + length);
    secret_value_unref(value);
    return result;
}

SecretWrite LibsecretSecretStore::store(std::string_view account, std::string_view label, ByteView data) {
    Session s;
    SecretWrite result;
    if (!open(s, service_, account, result.status, result.problem)) return result;
    ErrorHolder e;
    ItemList found;
    found.items = secret_service_search_sync(s.service, &schema, s.attributes, SECRET_SEARCH_UNLOCK, nullptr, &e.error);
    if (e.error) return {statusFor(e.error), e.text("cannot search the keyring")};

    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(data.data()), gssize(data.size()), "text/plain");
    bool ok = false;
    if (found.items) {
        // Update in place: the item keeps its label and place.
        ok = secret_item_set_secret_sync(static_cast<SecretItem*>(found.items->data), value, nullptr, &e.error);
    } else {
        const std::string labelText(label);
        ok = secret_service_store_sync(s.service, &schema, s.attributes, SECRET_COLLECTION_DEFAULT, labelText.c_str(),
                                       value, nullptr, &e.error);
    }
    secret_value_unref(value);
    if (!ok) return {e.error ? statusFor(e.error) : SecretStatus::failed, e.text("cannot store in the keyring")};
    return {};
}

SecretWrite LibsecretSecretStore::remove(std::string_view account) {
    Session s;
    SecretWrite result;
    if (!open(s, service_, account, result.status, result.problem)) return result;
    ErrorHolder e;
    secret_service_clear_sync(s.service, &schema, s.attributes, nullptr, &e.error);
    if (e.error) return {statusFor(e.error), e.text("cannot remove from the keyring")};
    return {};
}

} // namespace veltrik
