#include "helper/base/HelperIdentity.hpp"
#include "platform/secrets/FileSecretStore.hpp"
#include "platform/secrets/KeyringOrFileSecretStore.hpp"
#include "platform/secrets/MemorySecretStore.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrik-fuzz-secrets-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return path;
}

std::optional<veltrik::SecretStatus> failure(int bits) {
    switch (bits & 3) {
    case 1: return veltrik::SecretStatus::unavailable;
    case 2: return veltrik::SecretStatus::failed;
    default: return std::nullopt;
    }
}

} // namespace

// The first byte sets the scene: whether the item's file holds the fuzzer's bytes (else the
// keyring does), whether the marker of an item kept in the keyring is there, and how the keyring
// answers lookups and writes. The rest is the stored item.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int scene = data[0];
    const bool inFile = scene & 1, marked = scene & 2;
    const auto lookupFailure = failure(scene >> 2), writeFailure = failure(scene >> 4);
    const veltrik::ByteView bytes(data + 1, size - 1);
    const veltrik::SecretBytes item(bytes.begin(), bytes.end());
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    // Private, as the helper makes them: a store refuses a file or folder others may change.
    std::filesystem::permissions(folder(), std::filesystem::perms::owner_all);
    const std::string account(veltrik::HelperIdentity::account);
    if (inFile) {
        std::ofstream(folder() / account, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        std::filesystem::permissions(folder() / account, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    if (marked) std::ofstream(folder() / (account + ".in-keyring"));

    auto owned = std::make_unique<veltrik::MemorySecretStore>();
    auto* keyring = owned.get();
    if (!inFile) keyring->setItem(account, {"label", item});
    keyring->failLookups(lookupFailure);
    keyring->failWrites(writeFailure);
    veltrik::KeyringOrFileSecretStore store(std::move(owned), folder());

    if (inFile) {
        // The file is read back byte for byte, and found first whatever the keyring says.
        const auto found = veltrik::FileSecretStore(folder()).lookup(account);
        if (found.status != veltrik::SecretStatus::ok || found.data != item) std::abort();
        const auto through = store.lookup(account);
        if (through.status != veltrik::SecretStatus::ok || through.data != item) std::abort();
    } else {
        const auto through = store.lookup(account);
        veltrik::SecretStatus expected = veltrik::SecretStatus::ok;
        if (lookupFailure == veltrik::SecretStatus::failed) expected = veltrik::SecretStatus::failed;
        if (lookupFailure == veltrik::SecretStatus::unavailable)
            expected = marked ? veltrik::SecretStatus::failed : veltrik::SecretStatus::notFound;
        if (through.status != expected) std::abort();
        if (expected == veltrik::SecretStatus::ok && through.data != item) std::abort();
    }
    const auto loaded = veltrik::HelperIdentity::load(store);
    if (loaded.outcome == veltrik::HelperIdentityLoad::Outcome::found && !veltrik::HelperIdentity::fromJSON(bytes))
        std::abort();

    // A new item is stored somewhere, and found there next time.
    const auto fresh = veltrik::HelperIdentity::make();
    const auto stored = store.store(account, "label", *fresh.json());
    if (!stored.ok()) std::abort();
    const bool toKeyring = stored.place == "the keyring";
    if (toKeyring == bool(writeFailure)) std::abort();
    const auto again = veltrik::HelperIdentity::load(store);
    if (toKeyring && lookupFailure) return 0; // a keyring that cannot be read cannot give it back
    if (again.identity != fresh) std::abort();
    return 0;
}
