#pragma once

#include "platform/secrets/FileSecretStore.hpp"

#include <memory>
#include <mutex>

namespace veltrik {

// The keyring when it can store without asking the user, else files in a private folder; an item
// is found next time in whichever of the two took it. Safe from any thread.
//
// The file, when there is one, is the newer: every store into the keyring first brings the file
// copy up to date, then removes it, so a writer killed at any point leaves the old or the new item
// findable. A marker file remembers that an item lives in the keyring, so a keyring that stops
// answering later reads as a failure rather than as no item.
class KeyringOrFileSecretStore final : public SecretStore {
public:
    // `owner`: the user the private files must belong to.
    KeyringOrFileSecretStore(std::unique_ptr<SecretStore> keyring, std::filesystem::path directory,
                             uid_t owner = ::geteuid());

    SecretLookup lookup(std::string_view account) override;
    SecretWrite store(std::string_view account, std::string_view label, ByteView data) override;
    SecretWrite remove(std::string_view account) override;
    void watch(std::function<void()> changed) override { keyring_->watch(std::move(changed)); }

    std::filesystem::path markerFor(std::string_view account) const;
    std::filesystem::path fileFor(std::string_view account) const { return files_.pathFor(account); }

private:
    std::mutex lock_;
    std::unique_ptr<SecretStore> keyring_;
    FileSecretStore files_;
    std::filesystem::path directory_;
};

} // namespace veltrik
