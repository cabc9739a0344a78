#include "core/transport/HelperListener.hpp"

#include "core/wire/HelperWireError.hpp"
#include "core/transport/HelperConnectionChannel.hpp"

#include <arpa/inet.h>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <unistd.h>
#include <deque>
#include <tuple>
#include <vector>
#include <utility>

namespace veltrik {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HelperListener::Impl : std::enable_shared_from_this<HelperListener::Impl> {
    Impl(asio::io_context& io, std::shared_ptr<TLSContext> context)
        : acceptor(io), retry(io), tls(std::move(context)), summaryTimer(io) {}

    using Channel = HelperConnection::Channel;
    struct Handshake {
        std::weak_ptr<Channel> channel;
        std::string peer; // its source: the address, or an IPv6 address's /64
    };

    // All on the queue's thread.
    tcp::acceptor acceptor;
    asio::steady_timer retry;
    const std::shared_ptr<TLSContext> tls;
    std::weak_ptr<HelperListener> owner;
    bool started = false;
    bool cancelled = false;
    std::uint16_t port = 0;
    std::vector<Handshake> handshakes; // accepted, not yet settled; at most maxPendingHandshakes
    std::deque<std::weak_ptr<Channel>> parked; // given up, waiting for their deadline; oldest first
    // Refusals since the last summary line; the timer runs while there are any.
    HandshakeRefusals refusals;
    asio::steady_timer summaryTimer;
    bool summaryPending = false;
    std::function<void(const std::string&)> log;
    double summaryInterval = defaultRefusalLogInterval;
    double handshakeTimeout = defaultHandshakeTimeout;
    double firstBytesTimeout = defaultFirstBytesTimeout;
    std::optional<boost::system::error_code> injected; // the next accept's result, for tests

    void open(const tcp::endpoint& endpoint, bool dualStack) {
        acceptor.open(endpoint.protocol());
        if (dualStack) acceptor.set_option(asio::ip::v6_only(false));
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen(asio::socket_base::max_listen_connections);
    }

    void acceptNext() {
        if (injected) {
            const auto error = *std::exchange(injected, std::nullopt);
            asio::post(acceptor.get_executor(), [self = shared_from_this(), error] {
                self->accepted(error, tcp::socket(self->acceptor.get_executor()));
            });
            return;
        }
        acceptor.async_accept([self = shared_from_this()](const boost::system::error_code& error, tcp::socket socket) {
            self->accepted(error, std::move(socket));
        });
    }

    void accepted(const boost::system::error_code& error, tcp::socket socket) {
        if (cancelled || error == asio::error::operation_aborted) return;
        auto listener = owner.lock();
        if (!listener) return; // the socket closes with it
        if (error) {
            switch (error.value()) {
            case ECONNABORTED:
            case EPERM:
            case EINTR:
            case EAGAIN:
            // Linux hands on pending network errors of a connection already gone (accept(2)).
            case ENETDOWN:
            case EPROTO:
            case ENOPROTOOPT:
            case EHOSTDOWN:
            case ENONET:
            case EHOSTUNREACH:
            case EOPNOTSUPP:
            case ENETUNREACH:
                // One peer's trouble; keep listening.
                acceptNext();
                return;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // Out of descriptors or memory for now: try again shortly rather than spin.
                retry.expires_after(std::chrono::milliseconds(100));
                retry.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
                    if (!e && !self->cancelled) self->acceptNext();
                });
                return;
            default:
                fail(*listener, NetworkError::fromErrorCode(error));
                return;
            }
        }
        admit(*listener, std::move(socket));
        acceptNext();
    }

    void admit(HelperListener& listener, tcp::socket socket) {
        boost::system::error_code error;
        const auto peer = socket.remote_endpoint(error);
        if (error) {
            socket.close(error); // already gone again
            return;
        }
        applySocketOptions(socket, tls->parameters());
        const bool isIPv6 = peer.address().is_v6() && !peer.address().to_v6().is_v4_mapped();
        admit(listener, std::move(socket), addressText(peer.address()), isIPv6, peer.port());
    }

    void admit(HelperListener& listener, tcp::socket socket, const std::string& host, bool isIPv6, std::uint16_t port) {
        if (!listener.onConnection) {
            boost::system::error_code ignored;
            socket.close(ignored);
            return;
        }
        auto channel = std::make_shared<Channel>(std::move(socket), tls);
        const auto source = sourceOf(host);
        handshakes.push_back({channel, source});
        channel->handshakeSettled = [self = shared_from_this(), raw = channel.get(), source](const Channel::HandshakeEnd& end) {
            self->settled(raw, source, end);
        };
        channel->armHandshakeDeadline(handshakeTimeout, firstBytesTimeout);
        makeRoom(source);
        auto connection = HelperListener::wrap(channel, listener.queue(), host, endpointText(host, isIPv6, port), port);
        listener.onConnection(std::move(connection));
    }

    // Run with the new connection counted. When its peer, or the listener, has more handshakes
    // than it may, the stalest one gives way, so peers that hold connections open without
    // finishing can never keep a real controller out. A handshake whose key check waits for its
    // turn (a pairing back-off) is never the one: it only waits, and giving it up would let any
    // new connection push a right code out. It does not fill the listener's own limit either, so
    // the guesses of a few addresses waiting their turn cannot keep another address out; a peer's
    // own limit counts it, so the newcomer gives way when all of that peer's handshakes wait.
    void makeRoom(const std::string& peer) {
        std::size_t fromPeer = 0;
        std::size_t moving = 0;
        for (const auto& h : handshakes) {
            auto channel = h.channel.lock();
            if (!channel) continue;
            fromPeer += h.peer == peer;
            moving += !channel->keyCheckHeld;
        }
        // The newcomer itself can always give way, so each eviction frees one moving handshake.
        if (fromPeer > std::size_t(maxHandshakesPerPeer)) {
            evictStalest(&peer);
            --moving;
        }
        if (moving > std::size_t(maxPendingHandshakes)) evictStalest(nullptr);
    }

    // Makes the handshake to give up first give way: one stalled for a while, or one whose peer
    // began its key exchange and held the rest back (a real client sends it whole), before any
    // that is moving, then the one least far along, then the one that moved last longest ago.
    void evictStalest(const std::string* peer) {
        const auto now = Channel::Clock::now();
        const auto stall = std::chrono::duration_cast<Channel::Clock::duration>(std::chrono::duration<double>(stallTime));
        std::shared_ptr<Channel> victim;
        auto rank = [&](const Channel& c) {
            return std::tuple(now - c.lastProgress < stall && !c.keyExchangeArrived, c.progressSteps, c.lastProgress);
        };
        for (const auto& h : handshakes) {
            if (peer && h.peer != *peer) continue;
            auto channel = h.channel.lock();
            if (!channel || channel->keyCheckHeld) continue;
            if (!victim || rank(*channel) < rank(*victim)) victim = std::move(channel);
        }
        if (!victim) return;
        victim->evict(); // settles, which removes it from handshakes
        if (!victim->parked) return;
        std::erase_if(parked, [](const std::weak_ptr<Channel>& p) {
            auto c = p.lock();
            return !c || c->closed;
        });
        parked.push_back(victim);
        // Held sockets are bounded too; past the bound the oldest is closed at once.
        while (parked.size() > std::size_t(maxParkedHandshakes)) {
            auto oldest = parked.front().lock();
            parked.pop_front();
            if (oldest) oldest->abort(NetworkError::posix(ECONNABORTED));
        }
    }

    void settled(const Channel* channel, const std::string& peer, const Channel::HandshakeEnd& end) {
        std::erase_if(handshakes, [&](const Handshake& h) {
            auto c = h.channel.lock();
            return !c || c.get() == channel;
        });
        if (end.completed || !end.refusal || cancelled) return;
        refusals.add(*end.refusal, peer);
        if (summaryPending || !log) return;
        summaryPending = true;
        summaryTimer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(
            std::chrono::duration<double>(summaryInterval)));
        summaryTimer.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
            if (!e) self->writeSummary();
        });
    }

    void writeSummary() {
        summaryPending = false;
        if (refusals.empty()) return;
        const auto line = refusals.summary(summaryInterval);
        refusals.reset();
        if (log) log(line);
    }

    void fail(HelperListener& listener, const NetworkError& error) {
        if (listener.onFailure) listener.onFailure(error);
        listener.cancel();
    }

    void stop() {
        if (cancelled) return;
        cancelled = true;
        boost::system::error_code ignored;
        acceptor.close(ignored);
        retry.cancel();
        // What was refused before the end is still told.
        summaryTimer.cancel();
        writeSummary();
    }
};

std::string HelperListener::sourceOf(const std::string& address) {
    const auto scope = address.find('%');
    const std::string bare = address.substr(0, scope);
    in6_addr v6{};
    if (bare.find(':') == std::string::npos || ::inet_pton(AF_INET6, bare.c_str(), &v6) != 1) return address;
    char text[INET6_ADDRSTRLEN] = {};
    if (IN6_IS_ADDR_V4MAPPED(&v6)) {
        in_addr v4{};
        std::memcpy(&v4, v6.s6_addr + 12, 4);
        return ::inet_ntop(AF_INET, &v4, text, sizeof text) ? std::string(text) : address;
    }
    // Every device on a link has an address of the same fe80::/64, and the same address may be
    // another device on another link: there the address with its link is the device.
    if (IN6_IS_ADDR_LINKLOCAL(&v6))
        return ::inet_ntop(AF_INET6, &v6, text, sizeof text)
                   ? std::string(text) + (scope == std::string::npos ? "" : address.substr(scope))
                   : address;
    std::memset(v6.s6_addr + 8, 0, 8);
    return ::inet_ntop(AF_INET6, &v6, text, sizeof text) ? std::string(text) + "/64" : address;
}

std::shared_ptr<HelperConnection> HelperListener::wrap(std::shared_ptr<HelperConnection::Channel> channel,
                                                       std::shared_ptr<SerialQueue> queue, std::string host,
                                                       std::string endpoint, std::uint16_t port) {
    auto connection = std::make_shared<HelperConnection>(HelperConnection::PrivateTag{}, std::move(queue), channel,
                                                         std::move(host), std::move(endpoint), port);
    channel->owner = connection;
    return connection;
}

HelperListener::HelperListener(PrivateTag, std::shared_ptr<SerialQueue> queue, std::shared_ptr<Impl> impl,
                               std::optional<Service> service, std::uint16_t port, Interfaces interfaces)
    : queue_(std::move(queue)), impl_(std::move(impl)), service_(std::move(service)), port_(port),
      interfaces_(interfaces) {}

std::shared_ptr<HelperListener> HelperListener::make(std::span<const std::uint8_t> psk, std::string_view identity,
                                                     std::int64_t port, std::optional<Service> service,
                                                     std::shared_ptr<SerialQueue> queue, Interfaces interfaces) {
    if (port < 0 || port > 65535) throw HelperWireError::invalid("port");
    auto tls = TLSContext::make(HelperTLS::parameters(psk, identity), TLSContext::Role::server);
    auto impl = std::make_shared<Impl>(queue->context(), std::move(tls));
    auto listener = std::make_shared<HelperListener>(PrivateTag{}, std::move(queue), impl, std::move(service),
                                                     static_cast<std::uint16_t>(port), interfaces);
    impl->owner = listener;
    return listener;
}

HelperListener::~HelperListener() { cancel(); }

std::uint16_t HelperListener::start() {
    std::optional<NetworkError> failure;
    std::uint16_t bound = 0;
    bool again = false;
    const bool ran = queue_->runSync([&] {
        auto& impl = *impl_;
        if (impl.started || impl.cancelled) {
            again = true;
            bound = impl.port;
            return;
        }
        impl.started = true;
        impl.log = log;
        impl.summaryInterval = refusalLogInterval;
        impl.handshakeTimeout = handshakeTimeout;
        impl.firstBytesTimeout = firstBytesTimeout;
        try {
            if (interfaces_ == loopbackOnly) {
                impl.open(tcp::endpoint(asio::ip::address_v4::loopback(), port_), false);
            } else {
                try {
                    impl.open(tcp::endpoint(asio::ip::address_v6::any(), port_), true);
                } catch (const boost::system::system_error& e) {
                    // A machine without IPv6 still listens on IPv4.
                    if (e.code() != asio::error::address_family_not_supported) throw;
                    boost::system::error_code ignored;
                    impl.acceptor.close(ignored);
                    impl.open(tcp::endpoint(asio::ip::address_v4::any(), port_), false);
                }
            }
            impl.port = impl.acceptor.local_endpoint().port();
            bound = impl.port;
            impl.acceptNext();
        } catch (const boost::system::system_error& e) {
            failure = NetworkError::fromErrorCode(e.code());
        }
    });
    if (!ran) throw NetworkError::posix(ECANCELED);
    if (failure) {
        cancel();
        throw *failure;
    }
    if (again) return bound;
    if (service_ && advertiser) {
        std::unique_ptr<ServiceAdvertiser::Registration> registration;
        try {
            registration = advertiser->advertise(*service_, bound);
        } catch (...) {
            // Advertising is a convenience; the listener works without it.
        }
        std::lock_guard hold(registrationLock_);
        if (!cancelled_) registration_ = std::move(registration);
    }
    return bound;
}

void HelperListener::failNextAccept(int code) {
    queue_->post([impl = impl_, code] {
        if (impl->cancelled || !impl->started) return;
        impl->injected = boost::system::error_code(code, boost::system::system_category());
        // The accept in progress ends unreported; the next one takes the injected result.
        boost::system::error_code ignored;
        impl->acceptor.cancel(ignored);
        impl->acceptNext();
    });
}

void HelperListener::adopt(int fd, std::string host) {
    const bool posted = queue_->post([impl = impl_, fd, host = std::move(host)] {
        auto listener = impl->owner.lock();
        tcp::socket socket(impl->acceptor.get_executor());
        boost::system::error_code error;
        socket.assign(tcp::v6(), fd, error);
        if (error) ::close(fd);
        if (error || !listener || impl->cancelled || !impl->started) return; // the socket closes with it
        impl->admit(*listener, std::move(socket), host, host.find(':') != std::string::npos, 0);
    });
    if (!posted) ::close(fd);
}

void HelperListener::cancel() {
    std::unique_ptr<ServiceAdvertiser::Registration> registration;
    {
        std::lock_guard hold(registrationLock_);
        cancelled_ = true;
        registration = std::move(registration_);
    }
    registration.reset();
    if (queue_->isCurrent())
        impl_->stop();
    else
        queue_->post([impl = impl_] { impl->stop(); });
}

} // namespace veltrik
