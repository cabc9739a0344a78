#pragma once

#include "platform/secrets/SecretStore.hpp"

namespace veltrik {

// Items in the desktop's Secret Service (the keyring) through libsecret, found by the attributes
// service and account. Answers `unavailable` when no session bus or no Secret Service is there,
// without starting one.
class LibsecretSecretStore final : public SecretStore {
public:
    explicit LibsecretSecretStore(std::string service);

    SecretLookup lookup(std::string_view account) override;
    SecretWrite store(std::string_view account, std::string_view label, ByteView data) override;
    SecretWrite remove(std::string_view account) override;

private:
    std::string service_;
};

} // namespace veltrik
