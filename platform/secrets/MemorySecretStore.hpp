#pragma once

#include "platform/secrets/SecretStore.hpp"

#include <map>
#include <mutex>
#include <optional>

namespace veltrik {

// Keeps items in memory, for tests; lookups and writes can be made to fail.
class MemorySecretStore final : public SecretStore {
public:
    struct Item {
        std::string label;
        SecretBytes data;
        bool operator==(const Item&) const = default;
    };

    SecretLookup lookup(std::string_view account) override;
    SecretWrite store(std::string_view account, std::string_view label, ByteView data) override;
    SecretWrite remove(std::string_view account) override;

    // From now on every lookup (or write) answers with this status and problem; nullopt ends it.
    void failLookups(std::optional<SecretStatus> status, std::string problem = "store failure", std::string advice = {});
    void failWrites(std::optional<SecretStatus> status, std::string problem = "store failure");

    void watch(std::function<void()> changed) override;
    // Calls what watch() was given, as a keyring that was unlocked does.
    void announceChange();

    std::optional<Item> item(std::string_view account) const;
    void setItem(std::string_view account, Item item);
    int writes() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Item, std::less<>> items_;
    std::optional<SecretStatus> lookupFailure_, writeFailure_;
    std::string lookupProblem_, writeProblem_, lookupAdvice_;
    int writes_ = 0;
    std::function<void()> changed_;
};

} // namespace veltrik
