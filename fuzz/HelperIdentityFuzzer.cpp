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

    // The start-up rule over a store holding these bytes: a readable item with a whole key is kept
    // as it is, one with a key of another length is neither used nor written over, any other is
    // replaced by a new identity.
    veltrik::MemorySecretStore store;
    const veltrik::SecretBytes item(bytes.begin(), bytes.end());
    store.setItem(veltrik::HelperIdentity::account, {"label", item});
    const auto started = veltrik::HelperIdentity::loadOrCreate(store);
    using Outcome = veltrik::HelperIdentityStartup::Outcome;
    const bool whole = identity && identity->key.size() == 32;
    if ((started.outcome == Outcome::loaded) != whole) std::abort();
    if (whole && started.identity != *identity) std::abort();
    if (identity && !whole && (started.outcome != Outcome::unreadable || store.item(veltrik::HelperIdentity::account)->data != item))
        std::abort();
    if (!identity && started.outcome != Outcome::created) std::abort();
    if (started.identity.key.size() != 32) std::abort();
    return 0;
}
