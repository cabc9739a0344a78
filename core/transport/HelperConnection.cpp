#include "core/transport/HelperConnection.hpp"

#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnectionChannel.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace veltrik {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Ciphertext read from the socket at once, and plaintext handed to TLS per write.
constexpr std::size_t socketReadSize = 256 * 1024;
// While the handshake runs: a flight fits, and connections held open cost little.
constexpr std::size_t handshakeReadSize = 16 * 1024;
constexpr std::size_t writeBudget = 256 * 1024;
// How long a closing connection waits for its last bytes to leave and the peer to finish.
constexpr auto lingerTime = std::chrono::seconds(2);

std::chrono::steady_clock::duration seconds(double s) {
    if (!(s > 0)) return std::chrono::steady_clock::duration::zero();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(std::min(s, 1.0e9)));
}

NetworkError cancelledError() { return NetworkError::posix(ECANCELED); }

} // namespace

void applySocketOptions(tcp::socket& socket, const HelperTLS::Parameters& parameters) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(parameters.noDelay), ignored);
    socket.set_option(asio::socket_base::keep_alive(parameters.keepalive), ignored);
    const int fd = socket.native_handle();
    const int idle = parameters.keepaliveIdle;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    const int lowWater = parameters.notSentLowWater;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &lowWater, sizeof lowWater);
    const int trafficClass = parameters.trafficClass;
    boost::system::error_code error;
    const auto local = socket.local_endpoint(error);
    if (!error && local.address().is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_TCLASS, &trafficClass, sizeof trafficClass);
    // IPv4 peers of a dual-stack socket travel as IPv4, which takes the type of service.
    ::setsockopt(fd, IPPROTO_IP, IP_TOS, &trafficClass, sizeof trafficClass);
}

std::string addressText(const asio::ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string();
    return address.to_string();
}

std::string endpointText(const std::string& host, bool isIPv6, std::uint16_t port) {
    const auto p = std::to_string(port);
    return isIPv6 ? "[" + host + "]:" + p : host + ":" + p;
}

// MARK: Channel

HelperConnection::Channel::Channel(asio::io_context& io, std::shared_ptr<TLSContext> context)
    : socket(io), resolver(io), deadline(io), linger(io), tls(std::move(context)) {}

HelperConnection::Channel::Channel(tcp::socket accepted, std::shared_ptr<TLSContext> context)
    : socket(std::move(accepted)), resolver(socket.get_executor()), deadline(socket.get_executor()),
      linger(socket.get_executor()), tls(std::move(context)) {}

HelperConnection::Channel::~Channel() {
    if (ssl) SSL_free(ssl);
}

void HelperConnection::Channel::begin() {
    if (started || closed) return;
    started = true;
    if (tls->role() == TLSContext::Role::client)
        connectOut();
    else
        beginTLS();
}

void HelperConnection::Channel::armHandshakeDeadline(double timeout, double firstBytesTimeout) {
    const auto now = Clock::now();
    lastProgress = now;
    handshakeDue = now + seconds(timeout);
    firstBytesDue = firstBytesTimeout > 0 ? std::min(handshakeDue, now + seconds(firstBytesTimeout)) : handshakeDue;
    waitForDeadline();
}

void HelperConnection::Channel::waitForDeadline() {
    deadline.expires_at(gotBytes ? handshakeDue : firstBytesDue);
    deadline.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (error || self->closed || self->phase == Phase::open) return;
        const auto now = Clock::now();
        const bool silent = !self->gotBytes && now >= self->firstBytesDue;
        if (!silent && now < self->handshakeDue) {
            self->waitForDeadline(); // the first bytes came, or the deadline was put off
            return;
        }
        if (self->parked) {
            self->abort(NetworkError::posix(ECONNABORTED)); // already counted over the limit
            return;
        }
        // Not a TLS failure: a peer that never finishes says nothing about its key. One whose key
        // check the owner held past its time did nothing wrong.
        self->refusal = silent                ? HandshakeRefusals::Kind::noHello
                        : self->keyCheckHeld ? HandshakeRefusals::Kind::turnedAway
                                             : HandshakeRefusals::Kind::timedOut;
        self->abort(NetworkError::posix(ETIMEDOUT));
    });
}

void HelperConnection::Channel::evict() {
    if (closed || parked) return;
    refusal = HandshakeRefusals::Kind::overLimit;
    if (keyCheckHeld || keyCheckPassed) {
        // Its owner is waiting on the check: end it now rather than leave the owner waiting.
        abort(NetworkError::posix(ECONNABORTED));
        return;
    }
    // The handshake is given up and its slot freed at once, but the peer is left waiting until
    // its deadline: a close now would only bring a held connection straight back, and each
    // return would push out the next handshake, a real controller's among them.
    parked = true;
    settle(false);
}

void HelperConnection::Channel::abort(NetworkError error) {
    if (closed) return;
    boost::system::error_code ignored;
    if (socket.is_open()) socket.set_option(asio::socket_base::linger(true, 0), ignored);
    broken = true; // nothing more goes out: the reset is the whole answer
    close(std::move(error));
}

void HelperConnection::Channel::connectOut() {
    phase = Phase::connecting;
    auto self = shared_from_this();
    deadline.expires_after(seconds(tls->parameters().connectionTimeout));
    deadline.async_wait([self](const boost::system::error_code& error) {
        if (error || self->closed || self->phase != Phase::connecting) return;
        self->broken = true;
        self->close(NetworkError::posix(ETIMEDOUT));
    });
    resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                           [self](const boost::system::error_code& error, const tcp::resolver::results_type& results) {
        if (self->closed) return;
        if (error) {
            self->broken = true;
            self->close(NetworkError::fromErrorCode(error));
            return;
        }
        asio::async_connect(self->socket, results,
                            [self](const boost::system::error_code& error, const tcp::endpoint&) {
            if (self->closed) return;
            if (error) {
                self->broken = true;
                self->close(NetworkError::fromErrorCode(error));
                return;
            }
            self->deadline.cancel();
            applySocketOptions(self->socket, self->tls->parameters());
            self->beginTLS();
        });
    });
}

void HelperConnection::Channel::beginTLS() {
    ERR_clear_error();
    ssl = tls->newSession();
    input = ssl ? BIO_new(BIO_s_mem()) : nullptr;
    output = input ? BIO_new(BIO_s_mem()) : nullptr;
    if (!output) {
        if (input) BIO_free(input);
        input = nullptr;
        broken = true;
        close(TLSContext::takeError("cannot create a TLS session"));
        return;
    }
    // An empty memory buffer means "wait for more", not end of stream.
    BIO_set_mem_eof_return(input, -1);
    BIO_set_mem_eof_return(output, -1);
    SSL_set_bio(ssl, input, output);
    if (tls->role() == TLSContext::Role::client)
        SSL_set_connect_state(ssl);
    else
        SSL_set_accept_state(ssl);
    phase = Phase::handshaking;
    readBuffer.resize(handshakeReadSize);
    advanceHandshake();
    if (!closed) readMore();
}

void HelperConnection::Channel::advanceHandshake() {
    ERR_clear_error();
    const auto before = SSL_get_state(ssl);
    const int result = SSL_do_handshake(ssl);
    if (SSL_get_state(ssl) != before) {
        lastProgress = Clock::now();
        ++progressSteps;
    }
    if (result == 1) {
        handshakeDone();
        return;
    }
    const int status = SSL_get_error(ssl, result);
    if (status == SSL_ERROR_WANT_READ || status == SSL_ERROR_WANT_WRITE) {
        flushOutput();
        return;
    }
    failTLS("TLS handshake failed");
}

void HelperConnection::Channel::failTLS(const char* fallback) {
    tlsFailed = true;
    auto error = TLSContext::takeError(fallback);
    if (phase == Phase::handshaking && tls->role() == TLSContext::Role::server) {
        // Only a peer that offered our identity and then failed tried a key; bytes that are not
        // TLS, another identity and protocol errors say nothing about one.
        if (TLSContext::identityAccepted(ssl)) {
            refusal = HandshakeRefusals::Kind::wrongKey;
            error = NetworkError::keyMismatch(error.code(), error.description());
        } else {
            refusal = error.code() == SSL_R_PSK_IDENTITY_NOT_FOUND ? HandshakeRefusals::Kind::wrongIdentity
                                                                   : HandshakeRefusals::Kind::badHandshake;
        }
    }
    // The alert OpenSSL queued still goes out, so the peer learns why.
    close(std::move(error));
}

void HelperConnection::Channel::handshakeDone() {
    phase = Phase::open;
    deadline.cancel();
    if (!reading) readBuffer.resize(socketReadSize);
    settle(true);
    if (!cancelRequested) {
        if (auto connection = owner.lock(); connection && connection->onReady) connection->onReady();
    }
    if (!closed) flushOutput();
}

void HelperConnection::Channel::settle(bool completed) {
    if (auto settled = std::move(handshakeSettled)) {
        handshakeSettled = nullptr;
        settled(HandshakeEnd{completed, completed ? std::nullopt : refusal});
    }
}

// Between the server's last flight and the peer's Finished, which is where its key is checked.
static bool awaitsKeyCheck(OSSL_HANDSHAKE_STATE state) {
    return state == TLS_ST_SW_SRVR_DONE || state == TLS_ST_SR_KEY_EXCH || state == TLS_ST_SR_CHANGE;
}

bool HelperConnection::Channel::holdForKeyCheck() {
    if (keyCheckPassed || tls->role() != TLSContext::Role::server || !awaitsKeyCheck(SSL_get_state(ssl)))
        return false;
    if (keyCheckHeld) return true;
    auto connection = owner.lock();
    if (!connection || !connection->beforeKeyCheck) {
        keyCheckPassed = true;
        return false;
    }
    keyExchangeArrived = true;
    // Only a whole key exchange waits for the owner: one held back half-way is an ordinary
    // stalled handshake, which gives way to newer ones and times out, and takes no place in the
    // owner's line of checks from peers that do finish.
    if (!keyExchangeComplete()) return true;
    keyCheckHeld = true;
    // The wait is bounded by the allowance alone; the handshake's own time stands still meanwhile.
    const auto now = Clock::now();
    timeLeftAtHold = std::max(Clock::duration::zero(), handshakeDue - now);
    handshakeDue = now + seconds(connection->keyCheckAllowance);
    waitForDeadline();
    std::weak_ptr<Channel> weak = weak_from_this();
    auto queue = connection->queue();
    connection->beforeKeyCheck([weak, queue] {
        // Never inside the owner's own call: the handshake's outcome reaches it through callbacks.
        queue->post([weak] {
            if (auto self = weak.lock()) self->resumeAfterKeyCheck();
        });
    });
    return true;
}

// Whether the peer's records up to its Finished (the one after ChangeCipherSpec) have all come.
// Anything that is not such a record is handed on at once, for OpenSSL to refuse.
bool HelperConnection::Channel::keyExchangeComplete() {
    char* data = nullptr;
    const long size = BIO_get_mem_data(input, &data);
    if (size <= 0 || !data) return false;
    if (std::size_t(size) >= handshakeReadSize) return true;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    constexpr std::uint8_t changeCipherSpec = 20, handshake = 22;
    constexpr std::size_t header = 5, maxRecord = 16384 + 2048;
    bool afterChange = SSL_get_state(ssl) == TLS_ST_SR_CHANGE;
    for (std::size_t at = 0; at + header <= std::size_t(size);) {
        const std::uint8_t type = bytes[at];
        const std::size_t length = std::size_t(bytes[at + 3]) << 8 | bytes[at + 4];
        if ((type != changeCipherSpec && type != handshake) || length > maxRecord) return true;
        if (at + header + length > std::size_t(size)) return false;
        if (afterChange) return true;
        afterChange = type == changeCipherSpec;
        at += header + length;
    }
    return false;
}

void HelperConnection::Channel::resumeAfterKeyCheck() {
    if (!keyCheckHeld || closed) return;
    if (parked) {
        abort(NetworkError::posix(ECONNABORTED));
        return;
    }
    keyCheckHeld = false;
    keyCheckPassed = true;
    handshakeDue = Clock::now() + timeLeftAtHold;
    waitForDeadline();
    advanceHandshake();
    if (!closed && phase == Phase::open) readPlaintext();
    if (!closed) {
        flushOutput();
        readMore();
    }
}

void HelperConnection::Channel::readMore() {
    // A given-up handshake reads nothing more. A held key exchange reads on only to see the peer
    // leave, which ends its wait, and buffers no more than one read of the handshake.
    if (reading || !socket.is_open() || (parked && !closed)) return;
    if (keyCheckHeld && !closed && BIO_ctrl_pending(input) >= handshakeReadSize) return;
    reading = true;
    socket.async_read_some(asio::buffer(readBuffer),
                           [self = shared_from_this()](const boost::system::error_code& error, std::size_t length) {
        self->onRead(error, length);
    });
}

void HelperConnection::Channel::onRead(const boost::system::error_code& error, std::size_t length) {
    reading = false;
    if (closed) {
        // Closing: discard whatever still arrives and finish when the peer does.
        if (error)
            closeSocket();
        else
            readMore();
        return;
    }
    if (parked && !error) {
        // Given up: what came is not looked at. Nothing more is read.
        gotBytes = gotBytes || length > 0;
        return;
    }
    if (error) {
        if (error == asio::error::operation_aborted) return;
        if (error == asio::error::eof) {
            // A peer that leaves mid-handshake aborted it; after it, the end is orderly even
            // without a close_notify. A server that hangs up on our handshake refused it, as a
            // server with another key does, so the client sees the TLS failure OpenSSL itself
            // reports; a client that hangs up on ours told us nothing about its key, so an
            // accepted connection sees a reset.
            if (phase == Phase::handshaking) {
                broken = true;
                refusal = HandshakeRefusals::Kind::abandoned;
                if (tls->role() == TLSContext::Role::client)
                    close(NetworkError::tls(SSL_R_UNEXPECTED_EOF_WHILE_READING, "unexpected eof while reading"));
                else
                    close(NetworkError::posix(ECONNRESET));
            } else {
                close(std::nullopt);
            }
            return;
        }
        broken = true;
        if (phase == Phase::handshaking) refusal = HandshakeRefusals::Kind::abandoned;
        close(NetworkError::fromErrorCode(error));
        return;
    }
    if (length > 0) gotBytes = true;
    if (length > 0 && BIO_write(input, readBuffer.data(), static_cast<int>(length)) != static_cast<int>(length)) {
        broken = true;
        close(NetworkError::posix(ENOMEM));
        return;
    }
    if (phase == Phase::handshaking && !holdForKeyCheck()) advanceHandshake();
    if (!closed && phase == Phase::open) readPlaintext();
    if (!closed) {
        flushOutput();
        readMore();
    }
}

void HelperConnection::Channel::readPlaintext() {
    for (;;) {
        if (plain.empty()) plain.resize(maxReceiveLength);
        std::size_t got = 0;
        int status = SSL_ERROR_NONE;
        while (got < plain.size()) {
            ERR_clear_error();
            const int n = SSL_read(ssl, plain.data() + got, static_cast<int>(plain.size() - got));
            if (n > 0) {
                got += static_cast<std::size_t>(n);
                continue;
            }
            status = SSL_get_error(ssl, n);
            break;
        }
        if (got > 0) {
            deliver(got);
            if (closed) return;
        }
        if (status == SSL_ERROR_NONE) continue; // the chunk was full; more may be waiting
        if (status == SSL_ERROR_WANT_READ) return;
        if (status == SSL_ERROR_ZERO_RETURN) {
            close(std::nullopt); // the peer's close_notify
            return;
        }
        failTLS("TLS record failed");
        return;
    }
}

void HelperConnection::Channel::deliver(std::size_t length) {
    received.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);
    decoder.append(plain.data(), length);
    auto connection = owner.lock();
    try {
        while (!cancelRequested.load()) {
            auto message = decoder.next();
            if (!message) break;
            if (connection && connection->onMessage) connection->onMessage(*message);
        }
    } catch (const HelperWireError& error) {
        // A malformed frame ends the connection silently; nothing after it is delivered.
        if (connection && connection->onRejectedFrame) connection->onRejectedFrame(error, decoder.lastLength());
        close(std::nullopt);
    }
}

void HelperConnection::Channel::enqueue(Outgoing item) {
    if (closed || releasing) {
        complete(item, cancelledError());
        return;
    }
    queued.push_back(std::move(item));
    if (phase == Phase::open) flushOutput();
}

void HelperConnection::Channel::flushOutput() {
    if (writing || broken || !socket.is_open() || !ssl) return;
    if (!closed && phase == Phase::open && !tlsFailed) {
        std::size_t budget = writeBudget;
        while (budget > 0 && !queued.empty()) {
            auto& item = queued.front();
            const std::size_t n = std::min(budget, item.frame.size() - item.offset);
            ERR_clear_error();
            const int written = SSL_write(ssl, item.frame.data() + item.offset, static_cast<int>(n));
            if (written <= 0) {
                failTLS("TLS write failed");
                return;
            }
            item.offset += static_cast<std::size_t>(written);
            budget -= static_cast<std::size_t>(written);
            if (item.offset == item.frame.size()) {
                batch.push_back(std::move(item));
                queued.pop_front();
            }
        }
    }
    const std::size_t pending = BIO_ctrl_pending(output);
    if (pending == 0) {
        if (draining && !finSent) {
            finSent = true;
            boost::system::error_code ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
        }
        return;
    }
    writeBuffer.resize(pending);
    BIO_read(output, writeBuffer.data(), static_cast<int>(pending));
    writing = true;
    asio::async_write(socket, asio::buffer(writeBuffer),
                      [self = shared_from_this()](const boost::system::error_code& error, std::size_t) {
        self->onWritten(error);
    });
}

void HelperConnection::Channel::onWritten(const boost::system::error_code& error) {
    writing = false;
    auto done = std::move(batch);
    batch.clear();
    std::optional<NetworkError> failure;
    if (error) failure = error == asio::error::operation_aborted ? cancelledError() : NetworkError::fromErrorCode(error);
    for (auto& item : done) complete(item, failure);
    if (error) {
        if (error == asio::error::operation_aborted) return;
        broken = true;
        if (closed)
            closeSocket();
        else
            close(failure);
        return;
    }
    flushOutput();
    finishRelease();
}

void HelperConnection::Channel::complete(Outgoing& item, const std::optional<NetworkError>& error) {
    {
        std::lock_guard hold(lock);
        inFlight -= static_cast<std::int64_t>(item.frame.size());
    }
    if (auto completion = std::move(item.completion)) completion(error);
}

void HelperConnection::Channel::release() {
    if (closed) return;
    if (phase == Phase::open && (writing || !queued.empty())) {
        releasing = true;
        flushOutput();
        finishRelease();
        return;
    }
    close(std::nullopt, false);
}

void HelperConnection::Channel::finishRelease() {
    if (releasing && !closed && !writing && queued.empty()) close(std::nullopt, false);
}

void HelperConnection::Channel::close(std::optional<NetworkError> error, bool notify) {
    if (closed) return;
    closed = true;
    cancelRequested = true;
    settle(false);
    deadline.cancel();
    resolver.cancel();
    auto dropped = std::move(queued);
    queued.clear();
    shutdownTransport();
    if (notify) {
        if (auto connection = owner.lock()) {
            auto callback = std::move(connection->onClose);
            connection->onClose = nullptr;
            connection->onRejectedFrame = nullptr;
            connection->onMessage = nullptr;
            connection->onReady = nullptr;
            connection->beforeKeyCheck = nullptr;
            if (callback) callback(error);
        }
    }
    for (auto& item : dropped) complete(item, cancelledError());
}

void HelperConnection::Channel::shutdownTransport() {
    if (!socket.is_open()) return;
    if (broken || !ssl || phase == Phase::idle || phase == Phase::connecting) {
        closeSocket();
        return;
    }
    if (phase == Phase::open && !tlsFailed) {
        ERR_clear_error();
        SSL_shutdown(ssl); // queues close_notify; the peer's answer is not awaited
        ERR_clear_error();
    }
    // Flush the last records, then send FIN and read until the peer ends too, so that closing
    // with unread input never resets the connection under data still on its way out.
    draining = true;
    linger.expires_after(lingerTime);
    linger.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
        if (!error) self->closeSocket();
    });
    flushOutput();
    readMore();
}

void HelperConnection::Channel::closeSocket() {
    draining = false;
    boost::system::error_code ignored;
    linger.cancel();
    deadline.cancel();
    resolver.cancel();
    socket.close(ignored);
}

// MARK: HelperConnection

HelperConnection::HelperConnection(PrivateTag, std::shared_ptr<SerialQueue> queue, std::shared_ptr<Channel> channel,
                                   std::optional<std::string> remoteHost, std::string remoteEndpoint,
                                   std::uint16_t remotePort)
    : queue_(std::move(queue)), channel_(std::move(channel)), remoteHost_(std::move(remoteHost)),
      remoteEndpoint_(std::move(remoteEndpoint)), remotePort_(remotePort) {}

std::shared_ptr<HelperConnection> HelperConnection::make(std::string host, std::int64_t port,
                                                         HelperTLS::Parameters parameters,
                                                         std::shared_ptr<SerialQueue> queue) {
    const std::uint16_t usable =
        port >= 0 && port <= 65535 ? static_cast<std::uint16_t>(port) : HelperProtocol::defaultPort;
    auto tls = TLSContext::make(std::move(parameters), TLSContext::Role::client);
    auto channel = std::make_shared<Channel>(queue->context(), std::move(tls));
    channel->host = host;
    channel->port = usable;
    std::string shown = host;
    bool isIPv6 = false;
    boost::system::error_code error;
    const auto address = asio::ip::make_address(host, error);
    if (!error) {
        shown = addressText(address);
        isIPv6 = address.is_v6() && !address.to_v6().is_v4_mapped();
    }
    auto connection = std::make_shared<HelperConnection>(PrivateTag{}, std::move(queue), channel, shown,
                                                         endpointText(shown, isIPv6, usable), usable);
    channel->owner = connection;
    return connection;
}

HelperConnection::~HelperConnection() {
    channel_->cancelRequested = true;
    queue_->post([channel = channel_] { channel->release(); });
}

void HelperConnection::start() {
    queue_->post([channel = channel_] { channel->begin(); });
}

void HelperConnection::cancel() {
    channel_->cancelRequested = true;
    queue_->post([channel = channel_] { channel->close(std::nullopt); });
}

void HelperConnection::refuse() {
    channel_->cancelRequested = true;
    queue_->post([channel = channel_] {
        if (!channel->refusal) channel->refusal = HandshakeRefusals::Kind::turnedAway;
        channel->abort(NetworkError::posix(ECONNABORTED));
    });
}

bool HelperConnection::keyExchangeStarted() const { return channel_->keyExchangeArrived; }

namespace {

// A frame on its way to the connection's queue. When the queue has stopped, the work is refused
// or dropped unrun; the frame is then completed with the cancellation, once, wherever it is dropped.
struct PendingSend {
    PendingSend(std::shared_ptr<HelperConnection::Channel> c, HelperConnection::Channel::Outgoing i)
        : channel(std::move(c)), item(std::move(i)) {}
    PendingSend(const PendingSend&) = delete;
    PendingSend& operator=(const PendingSend&) = delete;

    std::shared_ptr<HelperConnection::Channel> channel;
    HelperConnection::Channel::Outgoing item;
    bool handedOver = false;

    ~PendingSend() {
        if (!handedOver) channel->complete(item, cancelledError());
    }
};

} // namespace

void HelperConnection::send(const HelperMessage& message, Completion completion) {
    Bytes frame;
    try {
        frame = HelperProtocol::frame(message);
    } catch (const HelperWireError& e) {
        // Never put on the wire what the peer has to reject.
        const auto error = std::holds_alternative<HelperWireError::TooLarge>(e.value()) ? NetworkError::posix(EMSGSIZE)
                                                                                         : NetworkError::posix(EINVAL);
        if (completion && !queue_->post([completion, error] { completion(error); })) completion(error);
        return;
    }
    const auto count = static_cast<std::int64_t>(frame.size());
    {
        std::lock_guard hold(channel_->lock);
        channel_->inFlight += count;
    }
    auto pending = std::make_shared<PendingSend>(channel_, Channel::Outgoing{std::move(frame), 0, std::move(completion)});
    queue_->post([pending] {
        pending->handedOver = true;
        pending->channel->enqueue(std::move(pending->item));
    });
}

std::int64_t HelperConnection::bytesInFlight() const {
    std::lock_guard hold(channel_->lock);
    return channel_->inFlight;
}

std::int64_t HelperConnection::receivedBytes() const { return channel_->received.load(std::memory_order_relaxed); }

} // namespace veltrik
