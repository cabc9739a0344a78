#pragma once

#include "platform/secrets/SecretStore.hpp"

#include <filesystem>
#include <optional>
#include <unistd.h>

namespace veltrik {

// Items as files named after their account in one folder that only the user may enter (0700);
// each file is readable only by the user (0600) and replaced atomically. Labels are not kept.
//
// An item is trusted as a secure shell trusts its keys: a folder or file that is not the user's,
// or that others may write, or a symbolic link, is refused (a failure, never taken for no item,
// so nothing is written over it); the user's own file that others may read is closed to 0600 and
// used. `owner` is the user the files must belong to.
class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path directory, uid_t owner = ::geteuid());

    SecretLookup lookup(std::string_view account) override;
    SecretWrite store(std::string_view account, std::string_view label, ByteView data) override;
    SecretWrite remove(std::string_view account) override;

    std::filesystem::path pathFor(std::string_view account) const;

private:
    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor();
    };
    // Opens the folder into `folder` (left at -1 when it does not exist); the problem when it may
    // not hold secrets.
    std::optional<SecretLookup> openFolder(Descriptor& folder) const;

    std::filesystem::path directory_;
    uid_t owner_;
};

} // namespace veltrik
