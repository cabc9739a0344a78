#include "relay/RelayLoopbackForwarder.hpp"

#include "core/dispatch/SerialQueue.hpp"
#include "relay/StreamConnection.hpp"

#include <boost/asio/ip/address_v4.hpp>

#include <utility>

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
        connection->markReady();
        // The bridge is made and stored now, so that a stop from here on finds it and closes it;
        // it is told whom to report to before anyone can close it.
        auto bridge = RelayBridge::join(impl->link.connection, connection);
        bridge->setOnClose([weak] {
            if (auto self = weak.lock()) self->bridgeClosed();
        });
        bool stopped;
        {
            std::lock_guard hold(self->lock_);
            stopped = self->stopped_;
            if (!stopped) self->bridge_ = bridge;
        }
        if (stopped) return connection->cancelNow(); // nothing starts after a stop
        // The leftover is the start of the relay's stream: queued first, nothing pumped later
        // can overtake it, as the connection writes its sends in order.
        if (!impl->link.leftover.empty()) connection->send(std::move(impl->link.leftover), nullptr);
        bridge->start();
        // Later connections are closed as they come.
        self->acceptNext();
    });
}

void RelayLoopbackForwarder::bridgeClosed() {
    closeListener();
    std::lock_guard hold(reportLock_);
    if (silenced_ || std::exchange(reported_, true)) return;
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
    std::shared_ptr<RelayBridge> bridge;
    {
        std::lock_guard hold(lock_);
        stopped_ = true;
        bridge = bridge_;
    }
    if (bridge) bridge->close();
    closeListener();
    // A close by another thread may be reporting right now: wait for it, report it here if it
    // has not yet, and let nothing report after this returns.
    std::lock_guard hold(reportLock_);
    if (bridge && !std::exchange(reported_, true) && onClose) onClose();
    silenced_ = true;
}

} // namespace veltrik
