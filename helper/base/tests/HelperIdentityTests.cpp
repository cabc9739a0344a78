/*
 * Checks how the helper's identity, an ID and a 32-byte key, is made, turned into JSON and back,
 * and kept in a secret store. The store tests run loadOrCreate repeatedly on one store, as
 * successive starts would, and compare the outcome, the identity and the stored item. The rule
 * they guard is that a new identity is saved only when the item is absent or not in the JSON form.
 * When the item cannot be read or its key has the wrong length, the caller gets a temporary
 * identity and the stored item stays as it was. The last two tests use a file store and a keyring
 * with a file fallback.
 */
#include "helper/base/HelperIdentity.hpp"
#include "helper/base/SupportDirectory.hpp"
#include "platform/secrets/KeyringOrFileSecretStore.hpp"
#include "platform/secrets/MemorySecretStore.hpp"
#include "platform/secrets/tests/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

using namespace veltrik;
using veltrik::test::EnvironmentGuard;
using veltrik::test::TempDirectory;
using Outcome = HelperIdentityStartup::Outcome;

namespace {

SecretBytes bytes(std::string_view text) { return SecretBytes(text.begin(), text.end()); }
std::string text(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// Fixed, so that the expected JSON can be written out in full below.
const std::string id = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// The length can be chosen, to build keys that load must refuse.
HelperIdentity identityWithKey(std::uint8_t fill, std::size_t length = 32) { return {id, SecretBytes(length, fill)}; }

// The permission bits without the file type. A missing file gives 0, which fails any comparison
// with an expected mode.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

} // namespace

TEST(HelperIdentity, MakesUpperCaseRandomUUIDs) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const auto made = HelperIdentity::make();
        const auto& u = made.helperID;
        ASSERT_EQ(u.size(), 36u);
        for (std::size_t k = 0; k < u.size(); ++k) {
            // Hyphens split the 36 characters into groups of 8, 4, 4, 4 and 12.
            if (k == 8 || k == 13 || k == 18 || k == 23)
                EXPECT_EQ(u[k], '-') << u;
            else
                EXPECT_TRUE((u[k] >= '0' && u[k] <= '9') || (u[k] >= 'A' && u[k] <= 'F')) << u;
        }
        // Index 14 holds the version digit, 4 for a random UUID. Index 19 holds the variant, whose
        // top bits 10 leave only 8, 9, A or B.
        EXPECT_EQ(u[14], '4') << u;
        EXPECT_NE(std::string("89AB").find(u[19]), std::string::npos) << u;
        EXPECT_EQ(made.key.size(), 32u);
        seen.insert(u);
    }
    EXPECT_EQ(seen.size(), 50u);
}

TEST(HelperIdentity, WritesCompactJSONWithEscapedSolidus) {
    struct Case {
        HelperIdentity identity;
        const char* json;
    };
    SecretBytes counting(32);
    for (int i = 0; i < 32; ++i) counting[i] = std::uint8_t(i);
    SecretBytes mixed;
    // The bytes fb ff bf encode as "+/+/", so ten of them cover both special characters of the
    // Base64 alphabet. The two bytes added next make up 32 and force one "=" at the end.
    for (int i = 0; i < 10; ++i) mixed.insert(mixed.end(), {0xfb, 0xff, 0xbf});
    mixed.insert(mixed.end(), {1, 2});
    // The text is compared byte for byte, so the member order, the missing spaces and the "\/"
    // escapes all count. In the first case 32 bytes of ff give 42 solidi and "8=".
    const Case cases[] = {
        {identityWithKey(0xff),
         R"({"helperID":"0F8FAD5B-D9CB-469F-A165-70867728950E","key":"\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/\/8="})"},
        {{id, counting}, R"({"helperID":"0F8FAD5B-D9CB-469F-A165-70867728950E","key":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="})"},
        {{id, mixed}, R"({"helperID":"0F8FAD5B-D9CB-469F-A165-70867728950E","key":"+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/+\/AQI="})"},
        {{"a/b\"c", {}}, R"({"helperID":"a\/b\"c","key":""})"},
    };
    for (const auto& c : cases) {
        const auto json = c.identity.json();
        ASSERT_TRUE(json);
        EXPECT_EQ(text(*json), c.json);
        // Reading back must give the same identity, even for the last case, whose ID is no UUID
        // and whose key is empty: neither direction checks those.
        EXPECT_EQ(HelperIdentity::fromJSON(*json), c.identity) << c.json;
    }
    EXPECT_FALSE((HelperIdentity{"\xff\xfe", {}}.json())); // not UTF-8: cannot be encoded
}

// Reading is lenient about the JSON, where order, spaces and extra members do not matter, but
// strict about the two members: both must be strings, and the key must be padded Base64 in the
// standard alphabet.
TEST(HelperIdentity, ReadsAnyObjectWithTheTwoMembers) {
    const std::string key32 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
    SecretBytes counting(32);
    for (int i = 0; i < 32; ++i) counting[i] = std::uint8_t(i);
    struct Case {
        const char* name;
        std::string json;
        std::optional<HelperIdentity> identity;
    };
    // A key of any length passes here, since the length is judged by load and not by fromJSON.
    // "//8=" is ff ff with or without the escapes; "AAE" fails for want of its "=", and "__8="
    // because it uses the URL alphabet.
    const Case cases[] = {
        {"canonical", R"({"helperID":"ID","key":")" + key32 + "\"}", HelperIdentity{"ID", counting}},
        {"other order, spaces", "{ \"key\" : \"" + key32 + "\" ,\n \"helperID\" : \"ID\" }", HelperIdentity{"ID", counting}},
        {"extra members", R"({"v":3,"helperID":"ID","x":[1,{}],"key":")" + key32 + "\"}", HelperIdentity{"ID", counting}},
        {"unescaped solidus", R"({"helperID":"ID","key":"//8="})", HelperIdentity{"ID", SecretBytes{0xff, 0xff}}},
        {"escaped solidus", R"({"helperID":"ID","key":"\/\/8="})", HelperIdentity{"ID", SecretBytes{0xff, 0xff}}},
        {"short key still accepted", R"({"helperID":"ID","key":"AAECAwQFBgcICQoLDA0ODw=="})",
         HelperIdentity{"ID", SecretBytes(counting.begin(), counting.begin() + 16)}},
        {"one padding", R"({"helperID":"ID","key":"AAEC"})", HelperIdentity{"ID", SecretBytes{0, 1, 2}}},
        {"empty key", R"({"helperID":"ID","key":""})", HelperIdentity{"ID", {}}},
        {"missing helperID", "{\"key\":\"" + key32 + "\"}", std::nullopt},
        {"missing key", R"({"helperID":"ID"})", std::nullopt},
        {"helperID a number", "{\"helperID\":7,\"key\":\"" + key32 + "\"}", std::nullopt},
        {"key a number", R"({"helperID":"ID","key":7})", std::nullopt},
        {"key null", R"({"helperID":"ID","key":null})", std::nullopt},
        {"key not Base64", R"({"helperID":"ID","key":"not base64!"})", std::nullopt},
        {"key unpadded", R"({"helperID":"ID","key":"AAE"})", std::nullopt},
        {"key with padding inside", R"({"helperID":"ID","key":"AA=CAAAA"})", std::nullopt},
        {"key with a line break", R"({"helperID":"ID","key":"AAEC\nAAEC"})", std::nullopt},
        {"key URL alphabet", R"({"helperID":"ID","key":"__8="})", std::nullopt},
        {"array", "[\"ID\",\"" + key32 + "\"]", std::nullopt},
        {"not JSON", "helper-identity", std::nullopt},
        {"truncated", R"({"helperID":"ID","key":"AAEC")", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperIdentity::fromJSON(bytes(c.json)), c.identity) << c.name;
}

TEST(HelperIdentity, FirstAndSecondStart) {
    MemorySecretStore store;
    const auto first = HelperIdentity::loadOrCreate(store);
    EXPECT_EQ(first.outcome, Outcome::created);
    EXPECT_TRUE(first.problem.empty());
    const auto item = store.item("helper-identity");
    ASSERT_TRUE(item);
    EXPECT_EQ(item->label, "Quorvantel Helper pairing key");
    EXPECT_EQ(HelperIdentity::fromJSON(item->data), first.identity);

    const auto second = HelperIdentity::loadOrCreate(store);
    EXPECT_EQ(second.outcome, Outcome::loaded);
    EXPECT_EQ(second.identity, first.identity);
    // The second start only read the item; the single write is from the first.
    EXPECT_EQ(store.writes(), 1);
}

TEST(HelperIdentity, AForeignItemIsReplaced) {
    MemorySecretStore store;
    store.setItem("helper-identity", {"Someone else's label", bytes("not the JSON form")});
    const auto load = HelperIdentity::load(store);
    // An item that is not in the JSON form counts as absent, not as unreadable. That is what
    // allows loadOrCreate to write over it.
    EXPECT_EQ(load.outcome, HelperIdentityLoad::Outcome::absent);
    EXPECT_FALSE(load.identity);
    const auto started = HelperIdentity::loadOrCreate(store);
    EXPECT_EQ(started.outcome, Outcome::created);
    // Updated in place: new data, the old label kept.
    EXPECT_EQ(store.item("helper-identity")->label, "Someone else's label");
    EXPECT_EQ(HelperIdentity::fromJSON(store.item("helper-identity")->data), started.identity);
}

TEST(HelperIdentity, AReadFailureLeavesTheStoredIdentityAlone) {
    MemorySecretStore store;
    const auto stored = identityWithKey(0x42);
    ASSERT_TRUE(HelperIdentity::save(store, stored));
    // The item as saved, taken before lookups begin to fail, to compare with afterwards.
    const auto before = store.item("helper-identity");
    store.failLookups(SecretStatus::failed, "the keyring is locked");

    const auto load = HelperIdentity::load(store);
    EXPECT_EQ(load.outcome, HelperIdentityLoad::Outcome::unreadable);
    EXPECT_FALSE(load.identity);

    // Counted after the save above, so any further write by loadOrCreate would show.
    const int writes = store.writes();
    const auto started = HelperIdentity::loadOrCreate(store);
    EXPECT_EQ(started.outcome, Outcome::unreadable);
    EXPECT_EQ(started.problem, "Could not read the pairing key: the keyring is locked");
    EXPECT_NE(started.identity, stored); // a stand-in, never saved
    EXPECT_EQ(store.writes(), writes);
    EXPECT_EQ(store.item("helper-identity"), before);

    // Clears the failure. The next start finds the old identity again, which would be lost had the
    // temporary one been saved.
    store.failLookups(std::nullopt);
    EXPECT_EQ(HelperIdentity::loadOrCreate(store).identity, stored);
}

TEST(HelperIdentity, AKeyOfTheWrongLengthIsNeitherUsedNorWrittenOver) {
    // Covers an empty key, both neighbours of 32, and half and double the length.
    for (const std::size_t length : {0, 1, 16, 31, 33, 64}) {
        MemorySecretStore store;
        // save does not check the length, so a wrong key can be stored through the normal path.
        ASSERT_TRUE(HelperIdentity::save(store, identityWithKey(0x42, length)));
        const auto before = store.item("helper-identity");
        const auto load = HelperIdentity::load(store);
        EXPECT_EQ(load.outcome, HelperIdentityLoad::Outcome::unreadable) << length;
        EXPECT_FALSE(load.identity) << length;
        const auto started = HelperIdentity::loadOrCreate(store);
        EXPECT_EQ(started.outcome, Outcome::unreadable) << length;
        // Only this part of the message is matched. It tells the user to remove the item, because
        // the helper will not replace it by itself.
        EXPECT_NE(started.problem.find(" long instead of 32, so it is not used. Remove it"), std::string::npos)
            << started.problem;
        EXPECT_EQ(started.identity.key.size(), 32u) << length << ": a stand-in, never saved";
        EXPECT_EQ(store.item("helper-identity"), before) << length;
    }
}

TEST(HelperIdentity, AFailedSaveKeepsTheNewIdentity) {
    MemorySecretStore store;
    store.failWrites(SecretStatus::failed, "disk full");
    const auto started = HelperIdentity::loadOrCreate(store);
    // A failed write is an outcome of its own: the new identity is complete and usable for this
    // run, and the problem says why it was not kept.
    EXPECT_EQ(started.outcome, Outcome::createdUnsaved);
    EXPECT_EQ(started.problem, "Could not save the pairing key: disk full");
    EXPECT_EQ(started.identity.key.size(), 32u);
    EXPECT_FALSE(HelperIdentity::save(store, started.identity));
}

TEST(HelperIdentity, ANewKeyKeepsTheHelperID) {
    MemorySecretStore store;
    const auto started = HelperIdentity::loadOrCreate(store).identity;
    // Only the key of the freshly made identity is taken; its ID is dropped in favour of the old
    // one.
    HelperIdentity renewed{started.helperID, HelperIdentity::make().key};
    ASSERT_TRUE(HelperIdentity::save(store, renewed));
    const auto loaded = HelperIdentity::load(store);
    ASSERT_TRUE(loaded.identity);
    EXPECT_EQ(loaded.identity->helperID, started.helperID);
    EXPECT_EQ(loaded.identity->key, renewed.key);
    EXPECT_NE(loaded.identity->key, started.key);
}

TEST(HelperIdentity, WithoutAKeyringItLivesInAPrivateFile) {
    TempDirectory tmp;
    // Puts the support directory inside the temporary one, so the test does not touch the user's
    // own identity.
    EnvironmentGuard data("XDG_DATA_HOME", tmp.path().string());
    // With both variables unset there is no session bus address to find, so the default store has
    // to use the file.
    EnvironmentGuard bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    EnvironmentGuard runtime("XDG_RUNTIME_DIR", std::nullopt);
    const auto file = tmp.path() / "VeltrikHelper" / "helper-identity";

    auto store = HelperIdentity::defaultStore();
    const auto first = HelperIdentity::loadOrCreate(*store);
    ASSERT_EQ(first.outcome, Outcome::created) << first.problem;
    // The file and its directory are open to their owner only.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(supportDirectory()), 0700u);

    // A new store object, so the identity can come only from the file and not from anything the
    // first store remembers.
    const auto second = HelperIdentity::loadOrCreate(*HelperIdentity::defaultStore());
    EXPECT_EQ(second.outcome, Outcome::loaded);
    EXPECT_EQ(second.identity, first.identity);

    // A file that cannot be read is not replaced.
    std::filesystem::rename(file, tmp.path() / "saved");
    // A directory in the file's place cannot be read as a file even by root, whereas removed
    // permissions would not stop root.
    std::filesystem::create_directory(file);
    const auto third = HelperIdentity::loadOrCreate(*HelperIdentity::defaultStore());
    EXPECT_EQ(third.outcome, Outcome::unreadable);
    // Still a directory, so the failed read led to no write at that path.
    EXPECT_TRUE(std::filesystem::is_directory(file));
}

TEST(HelperIdentity, AKeyringThatStopsAnsweringDoesNotUnpair) {
    TempDirectory tmp;
    auto keyring = std::make_unique<MemorySecretStore>();
    // Taken before the move, to steer the keyring after the store owns it. It is valid only while
    // the store lives.
    auto* memory = keyring.get();
    KeyringOrFileSecretStore store(std::move(keyring), tmp.path());
    const auto first = HelperIdentity::loadOrCreate(store);
    ASSERT_EQ(first.outcome, Outcome::created);
    ASSERT_TRUE(memory->item("helper-identity"));

    // The keyring now reports itself unavailable, for writes as well, while the identity exists
    // only there.
    memory->failLookups(SecretStatus::unavailable, "no session bus");
    memory->failWrites(SecretStatus::unavailable, "no session bus");
    const auto next = HelperIdentity::loadOrCreate(store);
    EXPECT_EQ(next.outcome, Outcome::unreadable);
    // Falling back to the file here would create a second identity, which would then compete with
    // the one in the keyring.
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "helper-identity"));

    memory->failLookups(std::nullopt);
    // Once the keyring answers again, the first identity is back unchanged.
    EXPECT_EQ(HelperIdentity::loadOrCreate(store).identity, first.identity);
}
