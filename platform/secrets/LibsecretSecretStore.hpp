#pragma once

#include "platform/secrets/SecretStore.hpp"

#include <chrono>
#include <memory>

namespace veltrik {

// Items in the desktop's Secret Service (the keyring) through libsecret, found by the attributes
// service and account. Answers `unavailable` when no session bus or no Secret Service is there,
// without starting one.
//
// It never asks the user anything: a locked item or collection, or a keyring without a default
// collection (whose creation would ask for a password), is a failure, not a prompt. Every call
// runs on the store's own thread and is given up after `wait` (answering `unavailable`), so a
// keyring that hangs holds up its caller for no more than a moment; while a call given up that
// way is still running, later calls answer `unavailable` at once.
class LibsecretSecretStore final : public SecretStore {
public:
    static constexpr std::chrono::milliseconds defaultWait{1000};

    explicit LibsecretSecretStore(std::string service, std::chrono::milliseconds wait = defaultWait);
    ~LibsecretSecretStore() override;

    SecretLookup lookup(std::string_view account) override;
    SecretWrite store(std::string_view account, std::string_view label, ByteView data) override;
    SecretWrite remove(std::string_view account) override;
    // Follows the Secret Service's own signals (a collection locked, unlocked, made or removed),
    // heard only from the connection that owns its name, and the service coming onto the bus, on
    // a thread of its own.
    void watch(std::function<void()> changed) override;
    // Whether the watch is live: from then on every change the keyring announces is heard.
    bool watching() const;

    struct Worker;
    struct Watcher;

private:
    std::string service_;
    std::chrono::milliseconds wait_;
    std::shared_ptr<Worker> worker_;
    std::unique_ptr<Watcher> watcher_;
};

} // namespace veltrik
