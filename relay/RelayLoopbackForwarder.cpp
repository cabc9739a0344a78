#include "relay/RelayLoopbackForwarder.hpp"

#include "core/dispatch/SerialQueue.hpp"
#include "relay/StreamConnection.hpp"

#include <boost/asio/ip/address_v4.hpp>

namespace veltrik {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

struct RelayLoopbackForwarder::Impl {
    explicit Impl(RelayLink l)
        : queue(std::make_shared<SerialQueue>("quorvantel.relay.forwarder")), acceptor(queue->context()),
          link(std::move(l)) {}
    std::shared_ptr<SerialQueue> queue;
    tcp::acceptor acceptor;
    RelayLink link;
    bool bridged = false; // on the queue
};

RelayLoopbackForwarder::RelayLoopbackForwarder(RelayLink link) : impl_(std::make_shared<Impl>(std::move(link))) {}

RelayLoopbackForwarder::~RelayLoopbackForwarder() {
    auto impl = impl_;
    impl->queue->post([impl] {
        ErrorCode ignored;
        impl->acceptor.close(ignored);
    });
}

RelayLoopbackForwarder::Started RelayLoopbackForwarder::start(RelayLink link) {
    auto forwarder = std::shared_ptr<RelayLoopbackForwarder>(new RelayLoopbackForwarder(std::move(link)));
    auto& impl = *forwarder->impl_;
    std::optional<NetworkError> failure;
    std::uint16_t port = 0;
    impl.queue->runSync([&] {
        ErrorCode error;
        // Loopback only: nothing on another interface may reach the link.
        const tcp::endpoint local(asio::ip::address_v4::loopback(), 0);
        impl.acceptor.open(local.protocol(), error);
        if (!error) impl.acceptor.bind(local, error);
        if (!error) impl.acceptor.listen(asio::socket_base::max_listen_connections, error);
        if (!error) port = impl.acceptor.local_endpoint(error).port();
        if (error) {
            failure = NetworkError::fromErrorCode(error);
            ErrorCode ignored;
            impl.acceptor.close(ignored);
            return;
        }
        forwarder->acceptNext();
    });
    if (failure) throw *failure;
    return {forwarder, port};
}

void RelayLoopbackForwarder::acceptNext() {
    auto impl = impl_;
    auto connection = std::make_shared<TcpConnection>(impl->queue, nullptr);
    impl->acceptor.async_accept(connection->stream(), [weak = weak_from_this(), impl, connection](const ErrorCode& error) {
        if (error) return; // the listener was closed
        auto self = weak.lock();
        if (!self || impl->bridged) {
            connection->cancelNow();
            if (self) self->acceptNext();
            return;
        }
        impl->bridged = true;
        ErrorCode ignored;
        connection->lowest().set_option(tcp::no_delay(true), ignored);
        auto join = [weak, impl, connection] {
            auto self = weak.lock();
            if (!self) return connection->cancelNow();
            auto bridge = RelayBridge::join(impl->link.connection, connection);
            {
                std::lock_guard hold(self->lock_);
                self->bridge_ = bridge;
            }
            bridge->setOnClose([weak] {
                if (auto self = weak.lock()) self->bridgeClosed();
            });
        };
        connection->markReady();
        if (impl->link.leftover.empty()) {
            join();
        } else {
            // The leftover is the start of the relay's stream: nothing pumped may overtake it.
            connection->send(std::move(impl->link.leftover), [join](std::optional<NetworkError>) { join(); });
        }
        // Later connections are closed as they come.
        self->acceptNext();
    });
}

void RelayLoopbackForwarder::bridgeClosed() {
    closeListener();
    if (onClose) onClose();
}

void RelayLoopbackForwarder::closeListener() {
    impl_->queue->post([impl = impl_] {
        ErrorCode ignored;
        impl->acceptor.close(ignored);
    });
}

std::shared_ptr<RelayBridge> RelayLoopbackForwarder::bridge() const {
    std::lock_guard hold(lock_);
    return bridge_;
}

void RelayLoopbackForwarder::stop() {
    if (auto bridge = this->bridge()) bridge->close();
    closeListener();
}

} // namespace veltrik
