// Second-reader checks of the identity's stored form: what the helper writes is read back here
// by nlohmann and OpenSSL's own Base64, and rebuilt byte for byte from the documented form.

#include "helper/base/HelperIdentity.hpp"
#include "platform/secrets/MemorySecretStore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <regex>
#include <string>

using namespace veltrik;

namespace {

// EVP_EncodeBlock writes four characters for each group of up to three bytes, then a terminating
// null that its return value leaves out. For 32 bytes that is (32 + 2) / 3 = 11 groups, so 45
// places are reserved and the text is cut to 44.
std::string base64(const SecretBytes& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    out.resize(std::size_t(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(), int(bytes.size()))));
    return out;
}

} // namespace

TEST(IdentityConformance, TheStoredItemIsTheDocumentedJSON) {
    const std::regex uuid("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    MemorySecretStore store;
    // Not every key has a solidus in its Base64 form, so a single identity could pass without
    // testing the escape. The store is shared by all rounds, so each save must replace the item
    // before it.
    for (int i = 0; i < 20; ++i) {
        const HelperIdentity identity = HelperIdentity::make();
        ASSERT_TRUE(HelperIdentity::save(store, identity));
        const auto item = store.item("helper-identity");
        ASSERT_TRUE(item);
        const std::string text(item->data.begin(), item->data.end());

        // Compact, every solidus escaped.
        EXPECT_EQ(text.find_first_of(" \t\r\n"), std::string::npos) << text;
        for (std::size_t at = text.find('/'); at != std::string::npos; at = text.find('/', at + 1))
            EXPECT_TRUE(at > 0 && text[at - 1] == '\\') << text;

        const auto doc = nlohmann::json::parse(text);
        ASSERT_TRUE(doc.is_object());
        EXPECT_EQ(doc.size(), 2u) << text;
        ASSERT_TRUE(doc.contains("helperID") && doc["helperID"].is_string()) << text;
        ASSERT_TRUE(doc.contains("key") && doc["key"].is_string()) << text;
        const std::string id = doc["helperID"], key = doc["key"];
        EXPECT_TRUE(std::regex_match(id, uuid)) << id;
        EXPECT_EQ(id, identity.helperID);
        EXPECT_EQ(key, base64(identity.key));
        EXPECT_EQ(key.size(), 44u); // 32 bytes, padded
        EXPECT_EQ(key.back(), '=');

        // Rebuilding the text pins what the parsed document cannot show: helperID comes before
        // key, and the solidus is written with a backslash.
        std::string escaped;
        for (char c : key) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
        EXPECT_EQ(text, "{\"helperID\":\"" + id + "\",\"key\":\"" + escaped + "\"}");

        const auto loaded = HelperIdentity::load(store);
        ASSERT_EQ(loaded.outcome, HelperIdentityLoad::Outcome::found);
        EXPECT_EQ(*loaded.identity, identity);
    }
    EXPECT_EQ(store.item("helper-identity")->label, "Quorvantel Helper pairing key");
}
