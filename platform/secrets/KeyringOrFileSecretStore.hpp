#pragma once

#include "platform/secrets/FileSecretStore.hpp"

#include <memory>

namespace veltrik {

// The keyring when one answers, else files in a private folder. An item moves to the keyring
// when it is next stored there, and a marker file remembers that it lives in the keyring, so a
// keyring that stops answering later reads as a failure rather than as no item.
class KeyringOrFileSecretStore final : public SecretStore {
public:
    KeyringOrFileSecretStore(std::unique_ptr<SecretStore> keyring, std::filesystem::path directory);

    SecretLookup lookup(std::string_view account) override;
    SecretWrite store(std::string_view account, std::string_view label, ByteView data) override;
    SecretWrite remove(std::string_view account) override;

    std::filesystem::path markerFor(std::string_view account) const;

private:
    std::unique_ptr<SecretStore> keyring_;
    FileSecretStore files_;
    std::filesystem::path directory_;
};

} // namespace veltrik
