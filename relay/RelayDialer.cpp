/*
 * Opens the TLS link to the relay named in a session offer, sends the ticket and reports either
 * the link or one failure. Each dial() creates a Dial that lives through the shared pointers in
 * its own callbacks and moves on one serial queue from prepare() through resolve(), connect(),
 * handshake() and ready() to readStatus(). A failed lookup or connection goes back to resolve()
 * until the time limit, whereas a failure from the handshake on is final. Each outcome goes
 * through finish(), which lets only the first one reach the caller.
 */
#include "relay/RelayDialer.hpp"

#include "core/dispatch/SerialQueue.hpp"
#include "relay/Once.hpp"
#include "relay/StreamConnection.hpp"

#include <boost/asio/connect.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <charconv>

namespace veltrik {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// Limit of a single read, not of the status: readStatus() collects as many reads as it takes.
constexpr std::size_t statusReadSize = 4096;

// OpenSSL's own errors and those of Asio's TLS stream, such as a truncated stream, have separate
// categories; both have to be tested.
bool isTLSFailure(const ErrorCode& error) {
    return error.category() == asio::error::get_ssl_category() || error.category() == ssl::error::get_stream_category();
}

// Adds the certificate verdict, as the plain message says only that verification failed. The
// suffix reads like " (certificate has expired)" and is left out when the verdict is X509_V_OK.
std::string tlsDescription(const ErrorCode& error, SSL* session) {
    std::string text = error.message();
    const long verdict = SSL_get_verify_result(session);
    if (verdict != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verdict) + ")";
    return text;
}

std::string decimal(unsigned value) {
    char digits[12];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// One dial: its queue, its connection and its single outcome.
class Dial : public std::enable_shared_from_this<Dial> {
public:
    Dial(RelaySessionOffer offer, RelayTrust trust, RelayDialer::Options options,
         std::function<void(RelayDialer::Result)> completion)
        : offer_(std::move(offer)), trust_(std::move(trust)), options_(options),
          queue_(std::make_shared<SerialQueue>("quorvantel.relay.dial")), resolver_(queue_->context()),
          completion_(std::move(completion)) {}

    // Separate from the constructor because shared_from_this() works only once a shared pointer
    // owns the object.
    void begin(double timeout) {
        // Held weakly, so that a waiting timer does not keep a finished dial alive for the rest of
        // the time limit. If the dial still exists, finish() ignores the late call.
        queue_->postAfter(timeout, [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->finish(RelayError::timeout());
        });
        queue_->post([self = shared_from_this()] { self->prepare(); });
    }

private:
    void prepare() {
        // The context is set up before the session is made from it: a session copies the
        // verification settings when it is created.
        auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
        SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_3_VERSION);
        try {
            trust_.configure(context->native_handle());
        } catch (const RelayError& error) {
            return finish(error);
        }
        // Kept for the whole dial, since each attempt makes its connection from the same context.
        context_ = context;
        resolve();
    }

    void resolve() {
        // The time limit may have ended the dial while this call was waiting in the queue; the
        // same check opens the later steps.
        if (done_) return;
        // Each attempt gets a new connection, as waitAndRetry() has cancelled the one before.
        connection_ = std::make_shared<TlsConnection>(queue_, context_, *context_);
        resolver_.async_resolve(offer_.relay.host, decimal(offer_.relay.port),
                                [self = shared_from_this()](const ErrorCode& error, tcp::resolver::results_type results) {
                                    if (error) return self->waitAndRetry();
                                    self->connect(results);
                                });
    }

    // Filters the resolved addresses rather than the host name, and connects to exactly those that
    // passed, with no second lookup in between. If a name resolves to one private and one public
    // address, only the public one is tried.
    void connect(const tcp::resolver::results_type& results) {
        if (done_) return;
        std::vector<tcp::endpoint> endpoints;
        for (const auto& entry : results) {
            const auto address = entry.endpoint().address();
            if (options_.allowLocalHosts || RelayDialer::isPublicAddress(address.to_string()))
                endpoints.push_back(entry.endpoint());
        }
        // Ends the dial instead of trying again, unlike a failed lookup or connection.
        if (endpoints.empty())
            return finish(RelayError::relayProtocol("refused relay host " + offer_.relay.host + ": not a public address"));
        asio::async_connect(connection_->lowest(), endpoints,
                            [self = shared_from_this()](const ErrorCode& error, const tcp::endpoint&) {
                                if (error) return self->waitAndRetry();
                                self->handshake();
                            });
    }

    // A connection that cannot be made yet is tried again until the time limit.
    void waitAndRetry() {
        if (done_) return;
        if (connection_) connection_->cancelNow();
        queue_->postAfter(options_.retryDelay, [self = shared_from_this()] { self->resolve(); });
    }

    void handshake() {
        if (done_) return;
        auto& socket = connection_->lowest();
        // The options only tune the link, so failing to set one does not stop the dial. Without
        // Nagle's delay, small writes such as the ticket line leave at once.
        ErrorCode ignored;
        socket.set_option(tcp::no_delay(true), ignored);
        socket.set_option(asio::socket_base::keep_alive(true), ignored);
        SSL* session = connection_->stream().native_handle();
        // ALPN's wire form puts a length byte before each name: 11 for the eleven characters of
        // "quorrelay/1". The assertion compares sizes only, so a new name of equal length in
        // RelayDialer::alpn must be copied here by hand.
        static constexpr unsigned char protocols[] = {11, 'q', 'u', 'o', 'r', 'r', 'e', 'l', 'a', 'y', '/', '1'};
        static_assert(sizeof protocols == 1 + RelayDialer::alpn.size());
        try {
            trust_.configure(session, offer_.relay.host);
        } catch (const RelayError& error) {
            return finish(error);
        }
        SSL_set_alpn_protos(session, protocols, sizeof protocols);
        connection_->stream().async_handshake(ssl::stream_base::client, [self = shared_from_this()](const ErrorCode& error) {
            // Must come before the error is described: finish() resets connection_, and a
            // handshake cancelled by it would use a null pointer below.
            if (self->done_) return;
            if (error && isTLSFailure(error))
                return self->finish(RelayError::tls(tlsDescription(error, self->connection_->stream().native_handle())));
            if (error) return self->finish(NetworkError::fromErrorCode(error));
            self->ready();
        });
    }

    void ready() {
        // Marks the connection as up before anything is sent. The dial does not wait for the send
        // to complete; its outcome depends on what readStatus() gets back.
        connection_->markReady();
        connection_->send(RelayDialer::handshakeLine(offer_.ticket), nullptr);
        readStatus();
    }

    // Appends each read to buffer_ and parses the whole of it again, so a status split over
    // several reads is recognised once complete. The next receive starts from the completion of
    // the last, which keeps to one receive at a time.
    void readStatus() {
        connection_->receive(statusReadSize, [self = shared_from_this()](Bytes content, bool ended,
                                                                          std::optional<NetworkError> error) {
            if (self->done_) return;
            self->buffer_.insert(self->buffer_.end(), content.begin(), content.end());
            // The bytes are judged before the end of the stream or an error is.
            try {
                // What parseStatus() leaves in buffer_ travels with the link: those bytes are
                // already off the connection and could not be read from it again.
                if (RelayDialer::parseStatus(self->buffer_) == RelayDialer::Status::done)
                    return self->finish(RelayLink{self->connection_, std::move(self->buffer_)});
            } catch (const RelayError& failure) {
                return self->finish(failure);
            }
            if (error) return self->finish(*error);
            if (ended) return self->finish(RelayError::relayProtocol("closed during handshake"));
            self->readStatus();
        });
    }

    // On the queue.
    void finish(RelayDialer::Result result) {
        // The time limit and a step of the dial can both get here; the first wins. Setting done_
        // then stops callbacks that are still queued.
        if (!once_.claim()) return;
        done_ = true;
        // A successful link goes on using the connection, so only a failure cancels it.
        if (!std::holds_alternative<RelayLink>(result)) {
            resolver_.cancel();
            if (connection_) connection_->cancelNow();
        }
        // Moved into a local so that the caller's closure, and whatever it captured, is released
        // on return even if a queued callback still holds the dial.
        auto completion = std::move(completion_);
        connection_.reset();
        if (completion) completion(std::move(result));
    }

    const RelaySessionOffer offer_;
    const RelayTrust trust_;
    const RelayDialer::Options options_;
    // Must stay declared before resolver_, which is built on this queue's context: members are
    // initialised in order of declaration.
    const std::shared_ptr<SerialQueue> queue_;
    tcp::resolver resolver_;
    std::function<void(RelayDialer::Result)> completion_;
    std::shared_ptr<ssl::context> context_;
    std::shared_ptr<TlsConnection> connection_;
    Bytes buffer_;
    Once once_;
    bool done_ = false;
};

class PlatformRelayDialer final : public RelayDialer {
public:
    explicit PlatformRelayDialer(Options options) : options_(options) {}

    void dial(const RelaySessionOffer& offer, const RelayTrust& trust, double timeout,
              std::function<void(Result)> completion) override {
        // The configured replacement applies only where the caller asked for system trust; another
        // kind of trust is used as given. The Dial takes its own copy, so the references need not
        // outlive this call.
        const bool system = std::holds_alternative<RelayTrust::System>(trust.value);
        const RelayTrust& used = system && options_.systemTrust ? *options_.systemTrust : trust;
        // Nothing here keeps the dial; the task that begin() posts holds it from then on.
        std::make_shared<Dial>(offer, used, options_, std::move(completion))->begin(timeout);
    }

private:
    const Options options_;
};

} // namespace

std::shared_ptr<RelayDialer> RelayDialer::shared() {
    // Created at the first call, and only once even if several threads make that call together.
    static const std::shared_ptr<RelayDialer> instance = make(Options{});
    return instance;
}

std::shared_ptr<RelayDialer> RelayDialer::make(Options options) {
    return std::make_shared<PlatformRelayDialer>(options);
}

// The ticket "abc" gives "QRLY1 abc" and a newline, 10 bytes.
Bytes RelayDialer::handshakeLine(std::string_view ticket) {
    std::string line = "QRLY1 ";
    line += ticket;
    line += '\n';
    return Bytes(line.begin(), line.end());
}

// Text that is not a literal address, such as a host name, counts as not public.
bool RelayDialer::isPublicAddress(std::string_view text) {
    ErrorCode error;
    auto address = asio::ip::make_address(std::string(text), error);
    if (error) return false;
    // Unwrapped first, because an IPv4 address in IPv6 form would otherwise skip the IPv4 ranges
    // below and pass as public.
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    if (address.is_unspecified() || address.is_loopback() || address.is_multicast()) return false;
    if (address.is_v4()) {
        const auto b = address.to_v4().to_bytes();
        if (b[0] == 0 || b[0] == 10 || b[0] == 127) return false;
        if (b[0] == 169 && b[1] == 254) return false;
        // The mask keeps the upper four bits, so second bytes 16 to 31 match: 20 & 0xF0 is 16 and
        // is refused, 32 & 0xF0 is 32 and passes.
        if (b[0] == 172 && (b[1] & 0xF0) == 16) return false;
        if (b[0] == 192 && b[1] == 168) return false;
        if (b[0] == 255) return false;
        return true;
    }
    const auto v6 = address.to_v6();
    if (v6.is_link_local() || v6.is_site_local()) return false;
    const auto b = v6.to_bytes();
    if ((b[0] & 0xFE) == 0xFC) return false; // unique local fc00::/7
    return true;
}

} // namespace veltrik
