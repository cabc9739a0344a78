#include "relay/RelayBridge.hpp"

#include "core/dispatch/SerialQueue.hpp"
#include "relay/Once.hpp"
#include "relay/StreamConnection.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <atomic>
#include <mutex>

namespace veltrik {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class StreamRelayBridge final : public RelayBridge, public std::enable_shared_from_this<StreamRelayBridge> {
public:
    StreamRelayBridge(std::shared_ptr<RelayConnection> a, std::shared_ptr<RelayConnection> b)
        : a_(std::move(a)), b_(std::move(b)) {}

    void start() override { pump(); }

    void pump() {
        // Under the lock, so that a close either comes first and nothing starts, or comes after
        // and finds both directions under way. The receives only queue work.
        std::lock_guard hold(lock_);
        if (closed_) return;
        forward(a_, b_, atob_);
        forward(b_, a_, btoa_);
    }

    void setOnClose(std::function<void()> onClose) override {
        {
            std::lock_guard hold(lock_);
            if (!closed_) {
                onClose_ = std::move(onClose);
                return;
            }
        }
        if (onClose) onClose();
    }

    void close() override {
        if (!once_.claim()) return;
        std::function<void()> onClose;
        {
            std::lock_guard hold(lock_);
            closed_ = true;
            onClose = std::move(onClose_);
        }
        a_->cancel();
        b_->cancel();
        if (onClose) onClose();
    }

    std::uint64_t bytesAtoB() const override { return atob_.load(); }
    std::uint64_t bytesBtoA() const override { return btoa_.load(); }

private:
    // One direction: read a chunk, hand it on, and read again only once it has been sent, so a
    // slow side holds back the fast one.
    void forward(const std::shared_ptr<RelayConnection>& from, const std::shared_ptr<RelayConnection>& to,
                 std::atomic<std::uint64_t>& counter) {
        from->receive(chunkSize, [self = shared_from_this(), from, to, &counter](Bytes content, bool ended,
                                                                                std::optional<NetworkError> error) {
            if (!content.empty()) {
                counter += content.size();
                to->send(std::move(content), [self, from, to, &counter, ended, failed = error.has_value()](
                                                 std::optional<NetworkError> sendError) {
                    // The last bytes before an end or an error still go through, then both close.
                    if (sendError || ended || failed) return self->close();
                    self->forward(from, to, counter);
                });
                return;
            }
            if (ended || error) return self->close();
            self->forward(from, to, counter);
        });
    }

    const std::shared_ptr<RelayConnection> a_, b_;
    Once once_;
    std::mutex lock_;
    bool closed_ = false;
    std::function<void()> onClose_;
    std::atomic<std::uint64_t> atob_{0}, btoa_{0};
};

} // namespace

std::shared_ptr<RelayBridge> RelayBridge::make(std::shared_ptr<RelayConnection> relay, Bytes leftover,
                                               std::uint16_t port) {
    auto queue = std::make_shared<SerialQueue>("quorvantel.relay.bridge");
    auto local = std::make_shared<TcpConnection>(queue, nullptr);
    auto bridge = std::make_shared<StreamRelayBridge>(std::move(relay), local);
    // Queued until the local connection is up, so it arrives before anything pumped later.
    if (!leftover.empty()) local->send(std::move(leftover), nullptr);
    queue->post([local, bridge, port] {
        local->lowest().async_connect(
            tcp::endpoint(asio::ip::address_v4::loopback(), port), [local, bridge](const boost::system::error_code& error) {
                if (error || local->cancelled()) return bridge->close();
                boost::system::error_code ignored;
                local->lowest().set_option(tcp::no_delay(true), ignored);
                local->markReady();
                bridge->pump();
            });
    });
    return bridge;
}

std::shared_ptr<RelayBridge> RelayBridge::join(std::shared_ptr<RelayConnection> a, std::shared_ptr<RelayConnection> b) {
    return std::make_shared<StreamRelayBridge>(std::move(a), std::move(b));
}

} // namespace veltrik
