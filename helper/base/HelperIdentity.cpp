/*
 * Loads the helper's identifier and pairing key from a secret store at start-up, or makes and
 * stores new ones. loadOrCreate drives it: load looks the item up and passes its bytes to
 * fromJSON, and the outcome decides whether a fresh identity from make goes out through json and
 * write. An item that was read but is no identity gets replaced; a failed lookup or a key of the
 * wrong length leaves the store untouched.
 */
#include "helper/base/HelperIdentity.hpp"

#include "core/transport/HelperCrypto.hpp"
#include "core/transport/HelperPairing.hpp"
#include "helper/base/HelperBundle.hpp"
#include "helper/base/SupportDirectory.hpp"
#include "platform/secrets/KeyringOrFileSecretStore.hpp"
#include "platform/secrets/LibsecretSecretStore.hpp"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

namespace veltrik {

namespace {

bool isBase64Char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

SecretBytes encodeBase64(ByteView bytes) {
    // The extra byte is for the terminating NUL that EVP_EncodeBlock writes but does not count;
    // the resize drops it. For a 32-byte key the buffer is 4 * 11 + 1 = 45 bytes and the text 44
    // characters.
    SecretBytes text(4 * ((bytes.size() + 2) / 3) + 1);
    const int n = EVP_EncodeBlock(text.data(), bytes.data(), int(bytes.size()));
    text.resize(std::size_t(n));
    return text;
}

// Standard alphabet, padded to a multiple of four, no white space.
std::optional<SecretBytes> decodeBase64(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    // EVP_DecodeBlock skips white space at both ends by itself, so the alphabet is checked first.
    // An "=" anywhere but in the counted padding is refused here.
    for (std::size_t i = 0; i < text.size() - padding; ++i)
        if (!isBase64Char(text[i])) return std::nullopt;
    if (text.empty()) return SecretBytes{};
    SecretBytes out(text.size() / 4 * 3);
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (n < 0 || std::size_t(n) != out.size()) return std::nullopt;
    // EVP_DecodeBlock reads "=" as zero bits and still counts three bytes per four characters: 44
    // characters with one "=" give 33 bytes, cut to 32 here.
    out.resize(out.size() - padding);
    return out;
}

// JSON reads "\/" back as "/", so fromJSON needs no counterpart. The text must already be free of
// anything else that JSON would escape.
void appendEscapingSolidus(SecretBytes& out, std::string_view text) {
    for (char c : text) {
        if (c == '/') out.push_back('\\');
        out.push_back(std::uint8_t(c));
    }
}

} // namespace

std::string HelperIdentity::makeHelperID() {
    std::uint8_t b[16];
    HelperCrypto::randomBytes(b);
    b[6] = std::uint8_t((b[6] & 0x0f) | 0x40); // version 4: random
    b[8] = std::uint8_t((b[8] & 0x3f) | 0x80); // RFC 4122 variant
    static const char digits[] = "0123456789ABCDEF";
    std::string id;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 group the 32 digits as 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
        id.push_back(digits[b[i] >> 4]);
        id.push_back(digits[b[i] & 15]);
    }
    return id;
}

HelperIdentity HelperIdentity::make() { return {makeHelperID(), HelperPairing::makeKey()}; }

std::optional<SecretBytes> HelperIdentity::json() const {
    std::string id;
    try {
        // dump adds the quotes itself, which is why the head below ends without one while the
        // middle opens one for the key. It throws on invalid UTF-8.
        id = nlohmann::json(helperID).dump();
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    SecretBytes out;
    const std::string_view head = "{\"helperID\":";
    out.insert(out.end(), head.begin(), head.end());
    appendEscapingSolidus(out, id);
    const std::string_view middle = ",\"key\":\"";
    out.insert(out.end(), middle.begin(), middle.end());
    // The key's text goes from one SecretBytes to another, so no ordinary string holds it on the
    // way out.
    const SecretBytes base64 = encodeBase64(key);
    appendEscapingSolidus(out, std::string_view(reinterpret_cast<const char*>(base64.data()), base64.size()));
    out.push_back('"');
    out.push_back('}');
    return out;
}

std::optional<HelperIdentity> HelperIdentity::fromJSON(ByteView json) {
    nlohmann::json doc = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
    const auto id = doc.find("helperID");
    const auto key = doc.find("key");
    std::optional<HelperIdentity> result;
    if (id != doc.end() && key != doc.end() && id->is_string() && key->is_string()) {
        if (auto bytes = decodeBase64(key->get_ref<const std::string&>()))
            result = HelperIdentity{id->get<std::string>(), std::move(*bytes)};
    }
    // The parsed document holds the key's text in a plain string. get_ref reaches that very
    // string, not a copy, and the result waits in a variable so that this step also runs after bad
    // Base64.
    if (key != doc.end() && key->is_string()) cleanseString(key->get_ref<std::string&>());
    return result;
}

HelperIdentityLoad HelperIdentity::load(SecretStore& store) {
    SecretLookup found = store.lookup(account);
    switch (found.status) {
    case SecretStatus::ok:
        if (auto identity = fromJSON(found.data)) {
            // A short key is found by trying (one byte: 256 tries). It may have been planted, so
            // it is neither used nor written over.
            if (identity->key.size() != HelperPairing::keyLength) {
                HelperIdentityLoad wrong{HelperIdentityLoad::Outcome::unreadable, std::nullopt,
                                         "the pairing key in " + (found.place.empty() ? std::string("the store") : found.place) +
                                             " is " + std::to_string(identity->key.size()) +
                                             (identity->key.size() == 1 ? " byte" : " bytes") + " long instead of " +
                                             std::to_string(HelperPairing::keyLength) + ", so it is not used"};
                wrong.advice = "Remove it to let the helper make a new pairing key.";
                return wrong;
            }
            return {HelperIdentityLoad::Outcome::found, std::move(identity), {}, found.place};
        }
        return {HelperIdentityLoad::Outcome::absent, std::nullopt, {}};
    case SecretStatus::notFound:
    // An unavailable store counts as absent too: loadOrCreate then makes an identity and tries to
    // write it, and a refusal there ends as createdUnsaved.
    case SecretStatus::unavailable:
        return {HelperIdentityLoad::Outcome::absent, std::nullopt, {}};
    case SecretStatus::failed:
        break;
    }
    HelperIdentityLoad unreadable{HelperIdentityLoad::Outcome::unreadable, std::nullopt, found.problem};
    unreadable.advice = found.advice;
    return unreadable;
}

SecretWrite HelperIdentity::write(SecretStore& store, const HelperIdentity& identity) {
    const auto json = identity.json();
    if (!json) return {SecretStatus::failed, "the identity cannot be encoded"};
    return store.store(account, label, *json);
}

bool HelperIdentity::save(SecretStore& store, const HelperIdentity& identity) { return write(store, identity).ok(); }

HelperIdentityStartup HelperIdentity::loadOrCreate(SecretStore& store) {
    HelperIdentityLoad loaded = load(store);
    switch (loaded.outcome) {
    case HelperIdentityLoad::Outcome::found:
        return {HelperIdentityStartup::Outcome::loaded, std::move(*loaded.identity), {}, loaded.place};
    case HelperIdentityLoad::Outcome::unreadable:
        // Whatever the store holds stays as it is: overwriting it would unpair every device.
        return {HelperIdentityStartup::Outcome::unreadable, make(),
                "Could not read the pairing key: " + loaded.problem + (loaded.advice.empty() ? "" : ". " + loaded.advice)};
    case HelperIdentityLoad::Outcome::absent:
        break;
    }
    HelperIdentity identity = make();
    // Calls write rather than save because the result needs the problem text or the place. The new
    // identity is returned either way, so a refused write does not stop the helper from using it.
    const SecretWrite saved = write(store, identity);
    if (!saved.ok())
        return {HelperIdentityStartup::Outcome::createdUnsaved, std::move(identity), "Could not save the pairing key: " + saved.problem};
    return {HelperIdentityStartup::Outcome::created, std::move(identity), {}, saved.place};
}

std::unique_ptr<SecretStore> HelperIdentity::defaultStore() {
    // supportDirectory tries to create the folder on each call, so merely asking for the default
    // store can touch the disk.
    return std::make_unique<KeyringOrFileSecretStore>(std::make_unique<LibsecretSecretStore>(std::string(bundleIdentifier)),
                                                      supportDirectory());
}

const char* caseName(HelperIdentityStartup::Outcome outcome) {
    switch (outcome) {
    case HelperIdentityStartup::Outcome::loaded: return "loaded";
    case HelperIdentityStartup::Outcome::created: return "created";
    case HelperIdentityStartup::Outcome::createdUnsaved: return "createdUnsaved";
    case HelperIdentityStartup::Outcome::unreadable: return "unreadable";
    }
    // Reached only by a value outside the enumeration; without a default case, a compiler can warn
    // about an enumerator that has no name here.
    return "unreadable";
}

} // namespace veltrik
