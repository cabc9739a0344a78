// The relay dialer and bridge until the relay link exists here: a dial fails with a relay error,
// and a bridge closes at once.
#include "relay/RelayBridge.hpp"
#include "relay/RelayDialer.hpp"

#include <atomic>
#include <mutex>

namespace veltrik {

namespace {

class UnavailableRelayDialer final : public RelayDialer {
public:
    // Completes inside the call, on the caller's thread, so a caller must not hold a lock that its
    // completion also takes.
    void dial(const RelaySessionOffer&, const RelayTrust&, double, std::function<void(Result)> completion) override {
        if (completion) completion(RelayError::relayProtocol("relay link not available yet"));
    }
};

class UnavailableRelayBridge final : public RelayBridge {
public:
    explicit UnavailableRelayBridge(std::shared_ptr<RelayConnection> connection)
        : connection_(std::move(connection)) {}

    // On a closed bridge the callback runs at once on the calling thread and is not stored;
    // otherwise close() runs it later.
    void setOnClose(std::function<void()> onClose) override {
        bool closedAlready;
        {
            std::lock_guard hold(lock_);
            closedAlready = closed_;
            if (!closedAlready) onClose_ = std::move(onClose);
        }
        // Called after the lock is released, so the callback may itself call into this bridge
        // without deadlocking.
        if (closedAlready && onClose) onClose();
    }

    void close() override {
        std::function<void()> onClose;
        std::shared_ptr<RelayConnection> connection;
        {
            std::lock_guard hold(lock_);
            if (closed_) return;
            closed_ = true;
            // Both members are moved out under the lock, so only the first close() cancels the
            // connection and reports, and it does so with the lock free.
            onClose = std::move(onClose_);
            connection = std::move(connection_);
        }
        if (connection) connection->cancel();
        if (onClose) onClose();
    }

private:
    std::mutex lock_;
    bool closed_ = false;
    std::function<void()> onClose_;
    std::shared_ptr<RelayConnection> connection_;
};

} // namespace

std::shared_ptr<RelayDialer> RelayDialer::shared() {
    static const std::shared_ptr<RelayDialer> instance = std::make_shared<UnavailableRelayDialer>();
    return instance;
}

// The connection is cancelled before this returns, so a callback the caller sets afterwards fires
// straight from setOnClose.
std::shared_ptr<RelayBridge> RelayBridge::make(std::shared_ptr<RelayConnection> connection, Bytes, std::uint16_t) {
    auto bridge = std::make_shared<UnavailableRelayBridge>(std::move(connection));
    bridge->close();
    return bridge;
}

} // namespace veltrik
