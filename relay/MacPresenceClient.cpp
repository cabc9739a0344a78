/*
 * Keeps one TLS websocket to the rendezvous service alive and hands the offers it receives to the
 * owner. connectStep builds a Link, then PresenceLinkOps takes it through resolving, TCP, TLS and
 * the websocket upgrade into a read loop with a ping timer and a silence deadline. Failures of the
 * current link end in handleLoss, which tears it down and schedules the next connectStep with a
 * longer-growing delay. State is touched on the serial queue, and handlers of a replaced link are
 * dropped by comparing it with link_.
 */
#include "relay/MacPresenceClient.hpp"

#include "core/base/Text.hpp"
#include "core/dispatch/SerialQueue.hpp"
#include "core/transport/SecretBytes.hpp"
#include "relay/RelayError.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <charconv>
#include <concepts>
#include <chrono>
#include <utility>

namespace veltrik {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// 24 characters hold any 64-bit value (the longest, the minimum, takes 20), so to_chars cannot run
// out of room. It writes no terminator; the returned end pointer gives the length.
std::string decimal(std::int64_t value) {
    char digits[24];
    return std::string(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// A failure of a check-in connection: its printed form goes to the log, its text becomes the
// loss's reason.
struct Failure {
    enum class Kind { network, tls, http, timeout } kind;
    std::string text;

    std::string printed() const {
        // Indexed by `kind`, so the entries must stay in the enumerators' order: Kind::http is 2
        // and picks "http".
        static constexpr const char* names[] = {"network", "tls", "http", "timeout"};
        return std::string(names[int(kind)]) + "(" + veltrik::quoted(text) + ")";
    }
};

// Errors from the two SSL categories become tls, and the rest, websocket protocol errors included,
// become network. `session` may be null when there is no certificate verdict worth adding.
Failure failureOf(const ErrorCode& error, SSL* session) {
    if (error.category() == asio::error::get_ssl_category() ||
        error.category() == ssl::error::get_stream_category()) {
        std::string text = error.message();
        if (session) {
            // The generic handshake error does not say what was wrong with the certificate; the
            // session's verdict does, for example "certificate has expired", and is added in
            // parentheses.
            const long verdict = SSL_get_verify_result(session);
            if (verdict != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verdict) + ")";
        }
        return {Failure::Kind::tls, std::move(text)};
    }
    return {Failure::Kind::network, error.message()};
}

// The peer went away without a close frame: what a websocket reports as 1006.
bool isAbnormalClosure(const ErrorCode& error) {
    return error == asio::error::eof || error == ssl::error::stream_truncated ||
           error == asio::error::connection_reset || error == asio::error::broken_pipe ||
           error == asio::error::connection_aborted;
}

constexpr std::uint16_t abnormalClosure = 1006;

} // namespace

// One check-in connection. Its handlers hold it; the client holds the current one.
struct MacPresenceClient::Link {
    // The stream is built from the member `tls`, not from the parameter, which has been moved from
    // by then. This relies on `tls` being declared before `ws`.
    Link(asio::io_context& io, std::shared_ptr<ssl::context> context)
        : tls(std::move(context)), resolver(io), ws(io, *tls), pingTimer(io), deadline(io) {}
    // Covers links that fail before the websocket handshake, where the target is otherwise wiped:
    // its query holds the signature and perhaps the registration value.
    ~Link() { cleanseString(target); }

    std::shared_ptr<ssl::context> tls;
    tcp::resolver resolver;
    websocket::stream<ssl::stream<beast::tcp_stream>> ws;
    beast::flat_buffer buffer;
    asio::steady_timer pingTimer;
    asio::steady_timer deadline;
    // The service's HTTP answer to the upgrade; its status is read when the upgrade is declined.
    websocket::response_type response;
    // `host` is the bare name or address for resolving and certificate checks, while `hostHeader`
    // also carries the port when the URL has one.
    std::string host, port, hostHeader, target;
    // A member because async_write does not copy its data: the bytes must stay valid until the
    // write completes.
    std::string textPing = "ping";
    // The websocket close code as the task reports it: 0 until a close is known.
    std::uint16_t closeCode = 0;
    // True once the websocket handshake has succeeded. It decides whether cancel sends a close
    // frame or just closes the socket, and how an expired deadline is described.
    bool open = false;
    bool pingInFlight = false;
    // The peer's close frame arrived: what follows it at the TLS layer does not change the close.
    bool closeReceived = false;
};

// The asio side of the client's steps, kept out of the header.
struct PresenceLinkOps {
    using Link = MacPresenceClient::Link;
    using Client = MacPresenceClient;

    template <class Handler>
    static auto guarded(Client& client, const std::shared_ptr<Link>& link, Handler handler) {
        // Holds the client weakly and the link strongly: pending operations keep their stream
        // alive but not the client. A completion arriving after teardown finds another link, or
        // none, in link_ and is ignored. The requires clause makes a wrong argument list a plain
        // "not invocable" for Asio's handler checks instead of an error inside the body.
        return [weak = client.weak_from_this(), link, handler = std::move(handler)](auto&&... args) mutable
                   requires std::invocable<Handler&, Client&, decltype(args)...>
        {
            auto self = weak.lock();
            if (!self || !self->current(link)) return;
            handler(*self, std::forward<decltype(args)>(args)...);
        };
    }

    static void taskFailed(Client& client, const std::shared_ptr<Link>& link, const Failure& failure) {
        client.log(RelayLogLevel::error, "task completed with error: " + failure.printed());
        // No close is known on these paths, so closeCode is still 0 and the loss is logged as
        // "code=0"; a failed ping passes no code and is logged as "code=?".
        client.handleLoss(link->closeCode, failure.text);
    }

    static void dial(Client& client, const std::shared_ptr<Link>& link) {
        link->resolver.async_resolve(
            link->host, link->port,
            guarded(client, link, [link](Client& self, const ErrorCode& error, const tcp::resolver::results_type& results) {
                if (error) return taskFailed(self, link, failureOf(error, nullptr));
                // Given the whole result list, the connect tries the endpoints in turn and reports
                // an error only when none accepts.
                beast::get_lowest_layer(link->ws).async_connect(
                    results, guarded(self, link, [link](Client& self, const ErrorCode& error, const tcp::endpoint&) {
                        if (error) return taskFailed(self, link, failureOf(error, nullptr));
                        handshake(self, link);
                    }));
            }));
    }

    static void handshake(Client& client, const std::shared_ptr<Link>& link) {
        try {
            // This second trust step works on the stream's own session because it needs the host
            // name. It must precede the handshake, and a RelayError here becomes an ordinary tls
            // loss with a retry.
            client.options_.trust.configure(link->ws.next_layer().native_handle(), link->host);
        } catch (const RelayError& error) {
            return taskFailed(client, link, {Failure::Kind::tls, error.text()});
        }
        link->ws.next_layer().async_handshake(
            ssl::stream_base::client, guarded(client, link, [link](Client& self, const ErrorCode& error) {
                if (error) return taskFailed(self, link, failureOf(error, link->ws.next_layer().native_handle()));
                link->ws.async_handshake(
                    link->response, link->hostHeader, link->target,
                    guarded(self, link, [link](Client& self, const ErrorCode& error) {
                        // The upgrade request has been sent or has failed, so the secrets in the
                        // target are no longer needed; wiped before the error checks so that each
                        // outcome is covered.
                        cleanseString(link->target);
                        // The service answered, but not with an upgrade. The status is kept in the
                        // reason, for example "websocket upgrade refused: 403 Forbidden".
                        if (error == websocket::error::upgrade_declined) {
                            const auto& r = link->response;
                            return taskFailed(self, link,
                                              {Failure::Kind::http, "websocket upgrade refused: " +
                                                                        decimal(r.result_int()) + " " +
                                                                        std::string(r.reason())});
                        }
                        if (error) return taskFailed(self, link, failureOf(error, link->ws.next_layer().native_handle()));
                        opened(self, link);
                    }));
            }));
    }

    static void opened(Client& client, const std::shared_ptr<Link>& link) {
        link->open = true;
        // Replaces the deadline armed in connectStep, so time spent connecting does not count
        // against the first pong.
        armSilenceDeadline(client, link);
        // Pongs come through the read in progress; any pong proves the link alive.
        Link* raw = link.get();
        // The callback is stored inside the link's own stream, so it holds a raw pointer: a shared
        // one would make the link own itself and never be freed. It is installed before the first
        // read because control frames are handled during reads.
        link->ws.control_callback([weak = client.weak_from_this(), raw](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) raw->closeReceived = true;
            auto self = weak.lock();
            if (!self || self->link_.get() != raw || kind != websocket::frame_type::pong) return;
            armSilenceDeadline(*self, self->link_);
        });
        readNext(client, link);
        armPingTimer(client, link);
        sendPing(client, link);
        link->ws.text(true);
        // May overlap the control ping and the read: the websocket stream allows one pending
        // write, ping and read at the same time.
        link->ws.async_write(asio::buffer(link->textPing),
                             guarded(client, link, [link](Client& self, const ErrorCode& error, std::size_t) {
                                 if (!error) return;
                                 const auto failure = failureOf(error, nullptr);
                                 self.log(RelayLogLevel::error, "text ping send failed: " + failure.printed());
                                 self.handleLoss(std::nullopt, "text ping send failed: " + failure.text);
                             }));
    }

    static void readNext(Client& client, const std::shared_ptr<Link>& link) {
        link->ws.async_read(link->buffer, guarded(client, link, [link](Client& self, const ErrorCode& error, std::size_t) {
                                if (error) return readFailed(self, link, error);
                                received(self, link);
                            }));
    }

    static void received(Client& client, const std::shared_ptr<Link>& link) {
        // First message on this connection. Completing the handshake or getting a pong is not
        // enough to be reported as online.
        if (!client.everReceived_) {
            client.everReceived_ = true;
            // The next loss waits 1 second again, however far the delay had grown.
            client.backoff_ = 1.0;
            // Holds while this connection lasts; scheduleReconnect sets the flag again after a
            // loss.
            client.needsRegistration_ = false;
            client.log(RelayLogLevel::standard, "check-in online (first receive)");
            client.report(Client::State::online());
        }
        armSilenceDeadline(client, link);
        // A binary message is dropped, but it has already renewed the silence deadline above.
        if (link->ws.got_text()) {
            const auto text = beast::buffers_to_string(link->buffer.data());
            if (auto offer = Client::parseOffer(text); offer && client.onOffer) client.onOffer(*offer);
        }
        // async_read appends to the buffer, so without this the next message would be parsed
        // together with the one just handled.
        link->buffer.consume(link->buffer.size());
        // A callback may have torn the link down.
        if (client.current(link)) readNext(client, link);
    }

    // Sorts the end of the read loop three ways. A close frame with 1001 and "bye" gives code 1001
    // and reason "bye"; a bare end of stream gives 1006 with the reason "close 1006"; any other
    // error is logged as a failed receive with code 0.
    static void readFailed(Client& client, const std::shared_ptr<Link>& link, const ErrorCode& error) {
        // A peer that closes and then ends TCP without a TLS close (as load balancers do) makes
        // the read end with the TLS layer's error, but its close frame still stands.
        const bool closedByPeer = error == websocket::error::closed || link->closeReceived;
        if (closedByPeer || isAbnormalClosure(error)) {
            Client::PeerClose close{abnormalClosure, {}, "close " + decimal(abnormalClosure)};
            if (closedByPeer) {
                const auto& frame = link->ws.reason();
                close = Client::peerClose(std::uint16_t(frame.code),
                                          std::string_view(frame.reason.data(), frame.reason.size()));
            }
            link->closeCode = close.code;
            client.log(RelayLogLevel::error, "didClose code=" + decimal(close.code) + " reason=" + close.reason);
            client.handleLoss(close.code, close.lossReason);
            return;
        }
        const auto failure = failureOf(error, link->ws.next_layer().native_handle());
        client.log(RelayLogLevel::error, "receive failed: " + failure.printed());
        client.handleLoss(link->closeCode, failure.text);
    }

    static void sendPing(Client& client, const std::shared_ptr<Link>& link) {
        // One ping at a time; a ping that never completes is caught by the silence deadline.
        if (link->pingInFlight) return;
        link->pingInFlight = true;
        link->ws.async_ping({}, [weak = client.weak_from_this(), link](const ErrorCode& error) {
            link->pingInFlight = false;
            auto self = weak.lock();
            // Success means only that the ping was written. The proof of life is the pong, which
            // reaches the control callback.
            if (!self || !self->current(link) || !error) return;
            const auto failure = failureOf(error, nullptr);
            self->log(RelayLogLevel::error, "ping failed: " + failure.printed());
            self->handleLoss(std::nullopt, "ping failed: " + failure.text);
        });
    }

    // A one-shot timer that re-arms itself. The chain ends when cancel stops the timer or the link
    // is no longer current.
    static void armPingTimer(Client& client, const std::shared_ptr<Link>& link) {
        link->pingTimer.expires_after(duration(client.scaled(PresencePolicy::pingInterval)));
        link->pingTimer.async_wait(guarded(client, link, [link](Client& self, const ErrorCode& error) {
            if (error) return;
            sendPing(self, link);
            armPingTimer(self, link);
        }));
    }

    // One timer serves two phases: the whole connection setup, then the silence between signs of
    // life. Each call moves the expiry, which cancels the earlier wait; its handler then sees an
    // error and returns.
    static void armSilenceDeadline(Client& client, const std::shared_ptr<Link>& link) {
        link->deadline.expires_after(duration(client.scaled(PresencePolicy::silenceDeadline)));
        link->deadline.async_wait(guarded(client, link, [link](Client& self, const ErrorCode& error) {
            if (error) return;
            // Taken from the unscaled policy, so the texts stay the same whatever timeScale is.
            static const std::string seconds = decimal(std::int64_t(PresencePolicy::silenceDeadline));
            if (link->open) {
                const Failure failure{Failure::Kind::timeout, "no pong for " + seconds + " s"};
                self.log(RelayLogLevel::error, "ping failed: " + failure.printed());
                self.handleLoss(std::nullopt, "ping failed: " + failure.text);
            } else {
                taskFailed(self, link, {Failure::Kind::timeout, "not connected after " + seconds + " s"});
            }
        }));
    }

    // Closes a link that is no longer current: a close frame when it is open, bounded in time so
    // that a silent peer cannot keep it alive; the socket alone otherwise. The close holds the
    // queue, so it ends even when the client is let go meanwhile; `closed` runs when it has.
    static void cancel(Client& client, const std::shared_ptr<Link>& link, const std::string& reason,
                       std::function<void()> closed) {
        // teardown has already emptied link_, so the guarded handlers aborted here do nothing.
        link->pingTimer.cancel();
        link->deadline.cancel();
        link->resolver.cancel();
        auto& socket = beast::get_lowest_layer(link->ws);
        // Before the upgrade there is no websocket to say goodbye on. Closing the socket aborts a
        // connect or handshake in progress, and `closed` can run at once.
        if (!link->open) {
            socket.close();
            if (closed) closed();
            return;
        }
        socket.expires_after(duration(client.scaled(PresencePolicy::closeWait)));
        websocket::close_reason frame(websocket::close_code::going_away, Client::closeReason(reason));
        link->ws.async_close(frame, [link, queue = client.queue_, closed = std::move(closed)](const ErrorCode&) {
            // Runs after an answered close as well as a timed-out one, so `closed` always finds
            // the socket shut.
            beast::get_lowest_layer(link->ws).close();
            if (closed) closed();
        });
    }

    // Goes through a floating-point duration so that fractions survive: 0.25 seconds becomes 250
    // ms, not 0.
    static std::chrono::steady_clock::duration duration(double seconds) {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
    }
};

std::string MacPresenceClient::State::description() const {
    return std::visit(
        [](const auto& state) -> std::string {
            using T = std::decay_t<decltype(state)>;
            if constexpr (std::is_same_v<T, Waiting>) {
                char digits[32];
                auto end = std::to_chars(digits, digits + sizeof digits, state.retryIn).ptr;
                std::string text(digits, end);
                // to_chars writes the shortest form, so 2.0 comes out as "2" and gets ".0" added;
                // 2.5 and exponent forms are left as they are.
                if (text.find_first_of(".e") == std::string::npos) text += ".0";
                return "waiting(retryIn: " + text + ")";
            } else if constexpr (std::is_same_v<T, Stopped>) {
                return "stopped";
            } else if constexpr (std::is_same_v<T, Connecting>) {
                return "connecting";
            } else {
                return "online";
            }
        },
        value);
}

// The constructor is private, which rules out make_shared. A shared owner is required because the
// posted steps call weak_from_this or shared_from_this.
std::shared_ptr<MacPresenceClient> MacPresenceClient::make(RelayKeys keys, RendezvousConfig config,
                                                           bool needsRegistration, Options options) {
    return std::shared_ptr<MacPresenceClient>(
        new MacPresenceClient(std::move(keys), std::move(config), needsRegistration, std::move(options)));
}

std::shared_ptr<MacPresenceClient> MacPresenceClient::make(RelayKeys keys, RendezvousConfig config,
                                                           bool needsRegistration) {
    return make(std::move(keys), std::move(config), needsRegistration, Options{});
}

MacPresenceClient::MacPresenceClient(RelayKeys keys, RendezvousConfig config, bool needsRegistration,
                                     Options options)
    : keys_(std::move(keys)), config_(std::move(config)), options_(std::move(options)),
      queue_(std::make_shared<SerialQueue>("quorvantel.relay.presence")), needsRegistration_(needsRegistration) {}

// The queue stops once nothing holds it: at once, dropping every pending handler and with them
// the connection, unless a close is still saying goodbye, which holds it until it ends.
MacPresenceClient::~MacPresenceClient() = default;

// Posted so that the flag changes on the queue. It is read by the next connectStep, and a loss in
// between sets it to true regardless.
void MacPresenceClient::setNeedsRegistration(bool value) {
    queue_->post([weak = weak_from_this(), value] {
        if (auto self = weak.lock()) self->needsRegistration_ = value;
    });
}

// Held weakly: if the owner lets go before the queue gets here, nothing is dialled. When a link
// already exists, connectStep replaces it.
void MacPresenceClient::start() {
    queue_->post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        if (auto problem = configurationProblem(self->config_)) {
            self->log(RelayLogLevel::error, "check-in not started: " + *problem);
            self->report(State::stopped());
            return;
        }
        self->running_ = true;
        self->connectStep();
    });
}

void MacPresenceClient::stop(std::function<void()> closed) {
    // Held strongly: the owner often lets go right after asking, and the goodbye must still go out.
    queue_->post([self = shared_from_this(), closed = std::move(closed)]() mutable {
        // Cleared first, so that a reconnect already scheduled finds it false and does nothing.
        self->running_ = false;
        // With no open connection `closed` runs inside this call, that is, before stopped is
        // reported.
        self->teardown("client stop", std::move(closed));
        self->report(State::stopped());
    });
}

void MacPresenceClient::connectStep() {
    if (!running_) return;
    if (link_) teardown("reconnect");
    // Both flags describe a single connection. If handlingClose_ stayed set, handleLoss would
    // ignore the new link's failure and no reconnect would follow.
    everReceived_ = false;
    handlingClose_ = false;
    report(State::connecting());
    // Only the first 8 characters of the rid are logged.
    log(RelayLogLevel::standard, "check-in connecting rid=" + keys_.rid().substr(0, 8) +
                                     "\xE2\x80\xA6 reg=" + (needsRegistration_ ? "true" : "false"));

    // The context is set up before the connection is made from it: a TLS session copies the
    // verification settings when it is created.
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    // Kept until the link exists, because taskFailed needs one. The problem then takes the normal
    // loss path and is retried.
    std::optional<RelayError> trustProblem;
    try {
        options_.trust.configure(context->native_handle());
    } catch (const RelayError& error) {
        trustProblem = error;
    }
    auto link = std::make_shared<Link>(queue_->context(), context);
    // Must be set before any operation starts: the guarded handlers run only for the link stored
    // here.
    link_ = link;
    if (trustProblem) return PresenceLinkOps::taskFailed(*this, link, {Failure::Kind::tls, trustProblem->text()});

    auto url = checkInURL(keys_, config_, needsRegistration_);
    // Parsing "" always fails, since a URI needs a scheme, so a missing URL and a malformed one
    // meet in the same check below.
    auto parsed = url ? urls::parse_uri(*url) : urls::parse_uri("");
    if (!parsed || parsed->host_address().empty()) {
        if (url) cleanseString(*url);
        return PresenceLinkOps::taskFailed(*this, link, {Failure::Kind::network, "bad rendezvous URL"});
    }
    // For an IPv6 host this is the address without brackets, as the resolver wants it:
    // "[::1]:8443" gives "::1", while hostHeader keeps the full form.
    link->host = parsed->host_address();
    // The link speaks TLS whatever the scheme, hence the one default port.
    link->port = parsed->has_port() ? std::string(parsed->port()) : "443";
    link->hostHeader = std::string(parsed->encoded_host_and_port());
    link->target = std::string(parsed->encoded_path()) + "?" + std::string(parsed->encoded_query());
    // `parsed` is a view into this string, so it is wiped only after the pieces have been copied
    // out.
    cleanseString(*url);

    // Armed before dialling, so that resolving, connecting and both handshakes share one time
    // limit.
    PresenceLinkOps::armSilenceDeadline(*this, link);
    PresenceLinkOps::dial(*this, link);
}

void MacPresenceClient::teardown(const std::string& reason, std::function<void()> closed) {
    everReceived_ = false;
    // link_ is emptied before the cancel, which makes the completions it triggers stale. `closed`
    // is either handed on with the link or called here, so a waiting owner is not left hanging.
    if (auto link = std::exchange(link_, nullptr))
        PresenceLinkOps::cancel(*this, link, reason, std::move(closed));
    else if (closed)
        closed();
}

void MacPresenceClient::handleLoss(std::optional<int> code, const std::string& reason) {
    // One connection can fail in several places at once, say its read and its ping. Only the first
    // counts; the rest would each schedule another reconnect. connectStep clears the flag.
    if (handlingClose_) return;
    handlingClose_ = true;
    log(RelayLogLevel::error,
        "presence offline code=" + (code ? decimal(*code) : std::string("?")) + " reason=" + reason);
    teardown(reason);
    scheduleReconnect(reason);
}

void MacPresenceClient::scheduleReconnect(const std::string& reason) {
    if (!running_) {
        report(State::stopped());
        return;
    }
    // This loss waits the current delay and the next one the grown delay, so the first wait is 1
    // second.
    const double delay = backoff_;
    backoff_ = PresencePolicy::nextBackoff(delay);
    // The next check-in after a loss carries the registration again, even if this connection had
    // been online.
    needsRegistration_ = true;
    log(RelayLogLevel::standard, "presence reconnect in " + decimal(std::int64_t(delay)) + "s (" + reason + ")");
    report(PresencePolicy::stateAfterClose(running_, delay));
    // The wait is scaled, while the state just reported carries the policy's own delay. The weak
    // hold means a released client does not reconnect.
    queue_->postAfter(scaled(delay), [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->connectStep();
    });
}

void MacPresenceClient::report(const State& state) {
    if (onState) onState(state);
}

// Takes the message by value because it is edited before being passed on. Without a log sink it
// returns before making a copy of the secret.
void MacPresenceClient::log(RelayLogLevel level, std::string message) {
    if (!options_.log) return;
    // Peer texts and error descriptions end up here: never let the registration value through.
    std::string secret = keys_.registrationHex();
    for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at))
        message.replace(at, secret.size(), "<redacted>");
    cleanseString(secret);
    options_.log(level, message);
}

double MacPresenceClient::scaled(double seconds) const { return seconds * options_.timeScale; }

std::optional<std::string> MacPresenceClient::configurationProblem(const RendezvousConfig& config) {
    if (config.baseURL.empty()) return "not configured";
    // A reference may lack a scheme: "//example.com/rv" passes and later gets wss, while
    // "example.com/rv" parses as a bare path, has no authority and is refused.
    const auto parsed = urls::parse_uri_reference(config.baseURL);
    if (!parsed || !parsed->has_authority() || parsed->host_address().empty())
        return "the rendezvous URL is not a URL with a host";
    // An exact, case-sensitive comparison, the same as in checkInURL: the two must agree on which
    // base would turn into "ws".
    if (parsed->has_scheme() && parsed->scheme() == "http")
        return "refusing a cleartext (http) rendezvous URL: the registration travels only over TLS";
    if (!config.clock) return "no clock";
    return std::nullopt;
}

std::optional<std::string> MacPresenceClient::checkInURL(const RelayKeys& keys, const RendezvousConfig& config,
                                                         bool needsRegistration) {
    const auto parsed = urls::parse_uri_reference(config.baseURL);
    if (!parsed || !config.clock) return std::nullopt;
    // Read once, because the ts in the query must be the very value that was signed.
    const std::int64_t ts =
        std::chrono::duration_cast<std::chrono::seconds>(config.clock().time_since_epoch()).count();
    urls::url url(*parsed);
    auto segments = url.segments();
    // A trailing slash shows up as an empty last segment. Removing it makes "/rv/" and "/rv" both
    // end as "/rv/v1/mac/ws" instead of "/rv//v1/mac/ws".
    if (!segments.empty() && segments.back().empty()) segments.pop_back(); // "/rv/" keeps "rv"
    for (const char* segment : {"v1", "mac", "ws"}) segments.push_back(segment);
    url.set_scheme(parsed->has_scheme() && parsed->scheme() == "http" ? "ws" : "wss");
    std::string query = "rid=" + keys.rid() + "&ts=" + decimal(ts) + "&sig=" + keys.sign(RelayRole::mac, "checkin", ts);
    if (needsRegistration) {
        std::string reg = keys.registrationHex();
        query += "&reg=" + reg;
        cleanseString(reg);
    }
    // Replaces the base's query and takes the text as already encoded, so the values must be fit
    // for a query as they stand.
    url.set_encoded_query(query);
    cleanseString(query);
    url.remove_fragment();
    // The returned copy still contains the signature and perhaps the registration value; wiping it
    // is up to the caller, as connectStep does.
    return std::string(url.buffer());
}

} // namespace veltrik
