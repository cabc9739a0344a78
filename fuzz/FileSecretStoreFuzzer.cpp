#include "helper/base/HelperIdentity.hpp"
#include "platform/secrets/FileSecretStore.hpp"
#include "platform/secrets/KeyringOrFileSecretStore.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

// No keyring answers: the file is all there is.
class NoKeyring final : public veltrik::SecretStore {
public:
    veltrik::SecretLookup lookup(std::string_view) override { return {veltrik::SecretStatus::unavailable, {}, "none"}; }
    veltrik::SecretWrite store(std::string_view, std::string_view, veltrik::ByteView) override {
        return {veltrik::SecretStatus::unavailable, "none"};
    }
    veltrik::SecretWrite remove(std::string_view) override { return {veltrik::SecretStatus::unavailable, "none"}; }
};

const std::filesystem::path& folder() {
    static const std::filesystem::path path = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrik-fuzz-secrets-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return path;
}

} // namespace

// The stored item's file holds the fuzzer's bytes; the first byte picks whether the marker of an
// item kept in the keyring is there too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool marked = data[0] & 1;
    const veltrik::ByteView bytes(data + 1, size - 1);
    std::filesystem::remove_all(folder());
    std::filesystem::create_directories(folder());
    const std::string account(veltrik::HelperIdentity::account);
    std::ofstream(folder() / account, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (marked) std::ofstream(folder() / (account + ".in-keyring"));

    veltrik::FileSecretStore files(folder());
    const auto found = files.lookup(account);
    if (found.status != veltrik::SecretStatus::ok || !std::equal(found.data.begin(), found.data.end(), bytes.begin(), bytes.end()))
        std::abort();

    // Through the keyring-or-file store the file is found first, whatever the marker says.
    veltrik::KeyringOrFileSecretStore store(std::make_unique<NoKeyring>(), folder());
    const auto through = store.lookup(account);
    if (through.status != veltrik::SecretStatus::ok || through.data != found.data) std::abort();
    const auto loaded = veltrik::HelperIdentity::load(store);
    if ((loaded.outcome == veltrik::HelperIdentityLoad::Outcome::found) != veltrik::HelperIdentity::fromJSON(bytes).has_value())
        std::abort();

    // A new item replaces it whole.
    const auto fresh = veltrik::HelperIdentity::make();
    if (!store.store(account, "label", *fresh.json()).ok()) std::abort();
    if (veltrik::HelperIdentity::load(store).identity != fresh) std::abort();
    return 0;
}
