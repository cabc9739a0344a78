#pragma once

#include "core/transport/SecretBytes.hpp"
#include "platform/secrets/SecretStore.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrik {

struct HelperIdentityLoad;
struct HelperIdentityStartup;

// Who the helper is to its controllers: a stable identifier and the one key from which every
// session key is derived. Kept as one JSON item in the user's secret store.
struct HelperIdentity {
    std::string helperID; // an upper-case UUID
    SecretBytes key;      // 32 random bytes

    bool operator==(const HelperIdentity&) const = default;

    static constexpr std::string_view account = "helper-identity";
    static constexpr std::string_view label = "Quorvantel Helper pairing key";

    // A fresh identity: a random UUID and a new helper key.
    static HelperIdentity make();
    static std::string makeHelperID();

    // {"helperID":"…","key":"<Base64>"}, compact, with each "/" written as "\/". Nothing when
    // the helper ID is not valid UTF-8.
    std::optional<SecretBytes> json() const;
    // Any JSON object with a string "helperID" and a string "key" in valid, padded Base64.
    static std::optional<HelperIdentity> fromJSON(ByteView json);

    static HelperIdentityLoad load(SecretStore& store);
    // True when the store now holds this identity.
    static bool save(SecretStore& store, const HelperIdentity& identity);
    // The same, with the store's answer and its problem text.
    static SecretWrite write(SecretStore& store, const HelperIdentity& identity);
    // The start-up rule: the stored identity, else a new one, saved.
    static HelperIdentityStartup loadOrCreate(SecretStore& store);

    // The keyring when one answers, else a private file in the support folder.
    static std::unique_ptr<SecretStore> defaultStore();
};

struct HelperIdentityLoad {
    enum class Outcome {
        found,
        absent,    // no item, or one that is not an identity: a new identity may replace it
        unreadable // the store failed: what it holds is unknown and must not be replaced
    };
    Outcome outcome = Outcome::absent;
    std::optional<HelperIdentity> identity;
    std::string problem;
    std::string place = {};  // with found: which store held it
    std::string advice = {}; // with unreadable: what the user can do meanwhile
};

struct HelperIdentityStartup {
    enum class Outcome {
        loaded,
        created,
        createdUnsaved, // in use all the same; the store refused it
        unreadable      // a stand-in identity that is never saved; pair nothing with it
    };
    Outcome outcome = Outcome::loaded;
    HelperIdentity identity;
    std::string problem; // for createdUnsaved and unreadable, shown to the user
    std::string place = {}; // for loaded and created: which store holds it, and why that one
};

const char* caseName(HelperIdentityStartup::Outcome outcome);

} // namespace veltrik
