#include "helper/base/HelperIdentity.hpp"
#include "platform/secrets/MemorySecretStore.hpp"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const veltrik::ByteView bytes(data, size);
    const auto identity = veltrik::HelperIdentity::fromJSON(bytes);
    if (identity) {
        // What is read is written back in the same form and reads the same again.
        const auto json = identity->json();
        if (!json) return 0; // a helper ID that is not valid UTF-8 cannot be written
        const auto again = veltrik::HelperIdentity::fromJSON(*json);
        if (!again || *again != *identity) std::abort();
    }

    // The start-up rule over a store holding these bytes: a readable item is kept as it is, any
    // other is replaced by a new identity.
    veltrik::MemorySecretStore store;
    store.setItem(veltrik::HelperIdentity::account, {"label", veltrik::SecretBytes(bytes.begin(), bytes.end())});
    const auto started = veltrik::HelperIdentity::loadOrCreate(store);
    using Outcome = veltrik::HelperIdentityStartup::Outcome;
    if ((started.outcome == Outcome::loaded) != identity.has_value()) std::abort();
    if (identity && started.identity != *identity) std::abort();
    if (!identity && (started.outcome != Outcome::created || started.identity.key.size() != 32)) std::abort();
    return 0;
}
