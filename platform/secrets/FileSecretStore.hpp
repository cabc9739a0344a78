#pragma once

#include "platform/secrets/SecretStore.hpp"

#include <filesystem>

namespace veltrik {

// Items as files named after their account in one folder that only the user may enter (0700);
// each file is readable only by the user (0600) and replaced atomically. Labels are not kept.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path directory);

    SecretLookup lookup(std::string_view account) override;
    SecretWrite store(std::string_view account, std::string_view label, ByteView data) override;
    SecretWrite remove(std::string_view account) override;

    std::filesystem::path pathFor(std::string_view account) const;

private:
    std::filesystem::path directory_;
};

} // namespace veltrik
