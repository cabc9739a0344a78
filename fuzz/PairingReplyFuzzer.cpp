// The pairing server's answer to what a controller that knows the code sends first: the input is
// that message's body, and also, raw, a public key. A hello's key is sealed for or refused with a
// crypto error, never anything else; what is sealed has the welcome's shape and opens, with the
// matching private key and the code, to the helper key and to nothing with another code.
#include "core/transport/HelperCrypto.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "fuzz/RoundTrip.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

using namespace veltrik;

namespace {

const std::string code = "042917";
const std::string helperID = "6F9619FF-8B86-4011-B42D-00C04FC964FF";
const std::string macName = "Fuzz Desk";

const SecretBytes& helperKey() {
    static const SecretBytes key = [] {
        SecretBytes k(HelperPairing::keyLength);
        for (std::size_t i = 0; i < k.size(); ++i) k[i] = std::uint8_t(0x5a ^ (i * 13));
        return k;
    }();
    return key;
}

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

// What the server does with a hello's public key: a welcome, or nothing (it answers "Bad public key").
std::optional<HelperMessage::PairWelcome> seal(ByteView publicKey) {
    try {
        auto welcome = HelperPairing::sealKey(publicKey, code, helperKey(), helperID, macName);
        if (publicKey.size() != 32) fail("sealed for a key that is not 32 bytes");
        if (welcome.helperID != helperID || welcome.macName != macName) fail("the welcome names another helper");
        if (welcome.publicKey.size() != 32) fail("the helper's public key is not 32 bytes");
        if (welcome.sealedKey.size() != HelperPairing::sealedKeyLength) fail("the sealed key is not 60 bytes");
        fuzz::checkRoundTrip(HelperMessage{welcome});
        return welcome;
    } catch (const HelperCryptoError&) {
        return std::nullopt;
    }
}

// A controller whose private key is these 32 bytes opens what was sealed for its public key.
void sealAndOpen(ByteView privateBytes) {
    const auto controller = HelperCrypto::X25519PrivateKey::fromRaw(privateBytes);
    const auto welcome = seal(controller.publicKey());
    if (!welcome) return; // a scalar whose public key is of low order
    try {
        if (HelperPairing::openKey(welcome->helperID, welcome->publicKey, welcome->sealedKey, code, controller) !=
            helperKey())
            fail("the sealed key opens to another key");
    } catch (const HelperCryptoError&) {
        fail("the sealed key does not open");
    }
    try {
        HelperPairing::openKey(welcome->helperID, welcome->publicKey, welcome->sealedKey, "042918", controller);
        fail("the sealed key opens with another code");
    } catch (const HelperCryptoError&) {
    } catch (const HelperPairingError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ByteView bytes(data, size);
    std::optional<HelperMessage> message;
    try {
        message = HelperMessage::decode(bytes);
    } catch (const HelperWireError&) {
    }
    if (message)
        if (const auto* hello = std::get_if<HelperMessage::PairHello>(&message->value)) seal(hello->publicKey);
    seal(bytes);
    if (size >= 32) sealAndOpen(bytes.first(32));
    return 0;
}
