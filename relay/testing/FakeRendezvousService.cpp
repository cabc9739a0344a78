/*
 * Plays the rendezvous service for tests: an HTTPS and websocket server on a loopback port, run by
 * one io thread. A connection goes through the TLS handshake and one HTTP request; route passes a
 * plain request to the handler the test has set, and lets an upgrade become a websocket only after
 * judge has checked its target. Open sessions sit in a table, and the public methods that push,
 * close or silence them post their work to the io thread, which walks that table. Records,
 * registry and settings are shared with the test's thread under one mutex.
 */
#include "relay/testing/FakeRendezvousService.hpp"

#include "relay/RendezvousLabels.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

namespace veltrik::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// The service's own arithmetic, written from the protocol and not shared with the client.
std::string hexOf(const unsigned char* data, std::size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < size; ++i) {
        // High half first: the byte 0xaf gives digits 10 and 15, "af".
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

// Takes lowercase digits only; an odd length or any other character gives nullopt, and an empty
// text gives an empty result. "4f" becomes 4 << 4 | 15, which is 79.
std::optional<std::string> unhex(const std::string& hex) {
    if (hex.size() % 2) return std::nullopt;
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        const int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi << 4 | lo);
    }
    return out;
}

// SHA-256 over the label and then the raw key gives 32 bytes, or 64 hex digits, of which the first
// 32 are kept. The id therefore stands for 16 bytes of the digest.
std::string ridOf(const std::string& authKey) {
    std::string material(RendezvousLabels::idLabel);
    material += authKey;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(material.data(), material.size(), digest, &size, EVP_sha256(), nullptr);
    return hexOf(digest, size).substr(0, 32);
}

// HMAC-SHA-256 under the raw key, as 64 lowercase hex digits; verify compares this text exactly,
// so uppercase digits would not match.
std::string signatureOf(const std::string& authKey, const std::string& text) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    HMAC(EVP_sha256(), authKey.data(), int(authKey.size()), reinterpret_cast<const unsigned char*>(text.data()),
         text.size(), mac, &size);
    return hexOf(mac, size);
}

} // namespace

// Handlers hold the impl by pointer: it outlives its thread, and its context drops them.
struct FakeRendezvousService::Impl {
    struct Session : std::enable_shared_from_this<Session> {
        Session(tcp::socket socket, ssl::context& context) : ws(std::move(socket), context) {}
        // HTTP is spoken on next_layer(), the TLS stream, until async_accept turns the connection
        // into a websocket. get_lowest_layer reaches the TCP stream under both.
        websocket::stream<ssl::stream<beast::tcp_stream>> ws;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        std::deque<std::string> outgoing;
        bool open = false, silent = false, closing = false;
    };

    explicit Impl(Options o) : options(std::move(o)), context(ssl::context::tls_server), acceptor(io) {
        context.use_certificate_chain(asio::buffer(options.certificate.chainPEM));
        context.use_private_key(asio::buffer(options.certificate.keyPEM), ssl::context::pem);
        // Makes the path start and end with a slash: "api" becomes "/api/", and an empty path
        // becomes "/". This line must come first, because it leaves the string non-empty for
        // front() below.
        if (options.basePath.empty() || options.basePath.back() != '/') options.basePath += '/';
        if (options.basePath.front() != '/') options.basePath.insert(0, "/");
        const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(local.protocol());
        acceptor.set_option(asio::socket_base::reuse_address(true));
        acceptor.bind(local);
        acceptor.listen();
    }

    void start() {
        accept();
        thread = std::thread([self = this] { self->io.run(); });
    }

    void accept() {
        acceptor.async_accept([self = this](const ErrorCode& error, tcp::socket socket) {
            if (error) return;
            {
                std::lock_guard hold(mutex);
                // Counted before TLS, so a client that drops out during the handshake is included.
                ++self->tcpCount;
            }
            auto session = std::make_shared<Session>(std::move(socket), self->context);
            self->handshake(session);
            self->accept();
        });
    }

    void handshake(const std::shared_ptr<Session>& s) {
        s->ws.next_layer().async_handshake(ssl::stream_base::server, [self = this, s](const ErrorCode& error) {
            if (error) return; // a client that refused our certificate, say
            http::async_read(s->ws.next_layer(), s->buffer, s->request,
                             [self, s](const ErrorCode& error, std::size_t) {
                                 if (!error) self->route(s);
                             });
        });
    }

    // An upgrade that fails its check gets 401 with the reason as body. A status set by
    // refuseUpgrades replaces the upgrade only for check-ins that passed, and by then judge has
    // recorded them and stored their key.
    void route(const std::shared_ptr<Session>& s) {
        const std::string target(s->request.target());
        if (!websocket::is_upgrade(s->request)) return answerHttp(s, target);
        const std::string refusal = judge(target);
        int status = refusal.empty() ? 0 : 401;
        {
            std::lock_guard hold(mutex);
            if (refusal.empty() && refuseStatus != 0) status = refuseStatus;
        }
        if (status != 0) {
            // Shared with the write handler, because the message must stay alive until it has been
            // written.
            auto reply = std::make_shared<http::response<http::string_body>>(http::status(status), 11);
            reply->body() = refusal.empty() ? "refused" : refusal;
            reply->prepare_payload();
            http::async_write(s->ws.next_layer(), *reply, [s, reply](const ErrorCode&, std::size_t) {
                s->ws.next_layer().async_shutdown([s](const ErrorCode&) {});
            });
            return;
        }
        s->ws.async_accept(s->request, [self = this, s](const ErrorCode& error) {
            if (error) return;
            s->open = true;
            // A close is counted as it arrives, before the answer and the TLS close that follow it.
            s->ws.control_callback([self, raw = s.get()](websocket::frame_type kind, beast::string_view) {
                // The callback is stored inside the session's own stream, so it holds a raw
                // pointer; a shared one would form a cycle and the session would never be freed.
                std::lock_guard hold(mutex);
                if (kind == websocket::frame_type::ping) ++self->pingCount;
                if (kind == websocket::frame_type::close)
                    self->closeList.push_back({std::uint16_t(raw->ws.reason().code),
                                               std::string(raw->ws.reason().reason.data(), raw->ws.reason().reason.size())});
            });
            {
                std::lock_guard hold(mutex);
                self->sessions.insert(s);
            }
            self->read(s);
        });
    }

    // The check-in's path, query, time stamp, registration and signature; empty when all hold.
    std::string judge(const std::string& target) {
        CheckIn checkIn;
        const auto parsed = boost::urls::parse_origin_form(target);
        std::string refusal;
        if (!parsed) {
            refusal = "bad target";
        } else {
            checkIn.path = std::string(parsed->path());
            for (const auto& param : parsed->params()) checkIn.query.emplace_back(param.key, param.value);
            // verify takes the mutex itself and std::mutex is not recursive, so judge locks only
            // after it returns.
            refusal = verify(checkIn);
        }
        checkIn.refusal = refusal;
        std::lock_guard hold(mutex);
        checkInList.push_back(std::move(checkIn));
        return refusal;
    }

    // Checks go from cheap to costly, and the first failure names the refusal. The registry
    // changes only after the signature holds, so a refused check-in leaves it as it was.
    std::string verify(const CheckIn& c) {
        if (c.path != options.basePath + "v1/mac/ws") return "wrong path";
        const auto& q = c.query;
        // The order of parameters is fixed: rid, ts, sig, and reg as a fourth only when a key is
        // being registered.
        const bool registering = q.size() == 4;
        if ((q.size() != 3 && !registering) || q[0].first != "rid" || q[1].first != "ts" || q[2].first != "sig" ||
            (registering && q[3].first != "reg"))
            return "wrong query";
        const std::string& rid = q[0].second;
        const std::string& ts = q[1].second;
        char* end = nullptr;
        const long long stamp = std::strtoll(ts.c_str(), &end, 10);
        // Turning the number back into text rejects other spellings of it, such as "+5" or "007".
        // It also catches overflow: strtoll clamps a value that is too large, and the clamped
        // number no longer matches the text.
        if (ts.empty() || *end != '\0' || std::to_string(stamp) != ts) return "bad ts";
        const double now = std::chrono::duration<double>(options.clock().time_since_epoch()).count();
        // The limit itself still passes: with a window of 60 and the clock at 1000, stamps from
        // 940 to 1060 are accepted.
        if (std::fabs(now - double(stamp)) > options.timeWindow) return "ts outside the window";
        std::string authKey;
        if (registering) {
            const auto key = unhex(q[3].second);
            if (!key || key->size() != 32) return "bad reg";
            // The id must be derived from the key sent with it, so a client cannot register its
            // key under another client's rid.
            if (ridOf(*key) != rid) return "reg does not match rid";
            authKey = *key;
        } else {
            // This lock ends with the else block, before the mutex is taken again below.
            std::lock_guard hold(mutex);
            const auto found = registry.find(rid);
            if (found == registry.end()) return "unknown rid";
            authKey = found->second;
        }
        // The signed text uses ts as it was sent, so rid "ab" with ts "5" is signed as
        // "mac|checkin|ab|5".
        if (signatureOf(authKey, "mac|checkin|" + rid + "|" + ts) != q[2].second) return "bad signature";
        std::lock_guard hold(mutex);
        registry[rid] = authKey;
        return {};
    }

    void answerHttp(const std::shared_ptr<Session>& s, const std::string& target) {
        HttpReply reply;
        std::function<HttpReply(const HttpRequest&)> handler;
        {
            std::lock_guard hold(mutex);
            // Copied so that it runs without the lock and may call this service's getters. It runs
            // on the io thread, so other connections wait until it returns.
            handler = httpHandler;
        }
        if (handler)
            reply = handler({std::string(s->request.method_string()), target, s->request.body()});
        auto response = std::make_shared<http::response<http::string_body>>(http::status(reply.status), 11);
        for (const auto& [name, value] : reply.headers) response->set(name, value);
        response->body() = reply.body;
        // Comes after the handler's headers and the body, since it sets the content length from
        // that body.
        response->prepare_payload();
        http::async_write(s->ws.next_layer(), *response, [s, response](const ErrorCode&, std::size_t) {
            s->ws.next_layer().async_shutdown([s](const ErrorCode&) {});
        });
    }

    void read(const std::shared_ptr<Session>& s) {
        s->ws.async_read(s->buffer, [self = this, s](const ErrorCode& error, std::size_t) {
            // Tested before the error, because going silent cancels this read. Returning here
            // leaves the session in the table and starts no further read.
            if (s->silent) return;
            if (error) {
                std::lock_guard hold(mutex);
                self->sessions.erase(s);
                return;
            }
            const std::string text = beast::buffers_to_string(s->buffer.data());
            s->buffer.consume(s->buffer.size());
            // Binary messages are dropped without a record. The text "ping" is recorded like other
            // texts and gets a JSON answer; it is separate from the websocket ping frames that
            // pingCount counts.
            if (s->ws.got_text()) {
                {
                    std::lock_guard hold(mutex);
                    self->textList.push_back(text);
                }
                if (text == "ping") self->send(s, R"({"type":"pong"})");
            }
            self->read(s);
        });
    }

    void send(const std::shared_ptr<Session>& s, std::string text) {
        s->outgoing.push_back(std::move(text));
        // The text being written stays at the front until it is done, so only a send onto an empty
        // queue starts a write. After a failed write the front stays, and later texts queue
        // without touching the stream.
        if (s->outgoing.size() == 1) writeNext(s);
    }

    void writeNext(const std::shared_ptr<Session>& s) {
        s->ws.text(true);
        s->ws.async_write(asio::buffer(s->outgoing.front()), [self = this, s](const ErrorCode& error, std::size_t) {
            if (error) return;
            s->outgoing.pop_front();
            if (!s->outgoing.empty()) self->writeNext(s);
        });
    }

    // Runs the work on the io thread, for the sessions open when the post gets its turn; the
    // caller does not wait for it.
    template <class Work>
    void onEachOpen(Work work) {
        asio::post(io, [self = this, work] {
            std::set<std::shared_ptr<Session>> open;
            {
                std::lock_guard hold(mutex);
                // Works on a copy because the work may call forget, which takes the mutex and
                // erases from the table. The copy also keeps each session alive meanwhile.
                open = self->sessions;
            }
            for (const auto& s : open) work(*self, s);
        });
    }

    void forget(const std::shared_ptr<Session>& s) {
        std::lock_guard hold(mutex);
        sessions.erase(s);
    }

    Options options;
    ssl::context context;
    asio::io_context io;
    tcp::acceptor acceptor;
    std::thread thread;

    static inline std::mutex mutex; // guards what follows, in every instance
    // Owning pointers: a session listed here keeps its socket open even when no operation is
    // pending on it.
    std::set<std::shared_ptr<Session>> sessions;
    std::vector<CheckIn> checkInList;
    std::vector<std::string> textList;
    std::vector<Close> closeList;
    std::map<std::string, std::string> registry;
    std::function<HttpReply(const HttpRequest&)> httpHandler;
    std::size_t tcpCount = 0, pingCount = 0;
    int refuseStatus = 0;
};

FakeRendezvousService::FakeRendezvousService() : FakeRendezvousService(Options{}) {}

// The acceptor is bound and listening once the Impl is built, so port() and baseURL() are valid as
// soon as this returns.
FakeRendezvousService::FakeRendezvousService(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    impl_->start();
}

FakeRendezvousService::~FakeRendezvousService() {
    // The thread must have ended before the Impl is destroyed, since its handlers use the Impl
    // through a plain pointer.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeRendezvousService::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeRendezvousService::baseURL() const {
    return "https://127.0.0.1:" + std::to_string(port()) + impl_->options.basePath;
}

// Returns a copy taken under the lock, as the getters below do, so the test can go through it
// while the io thread adds more.
std::vector<FakeRendezvousService::CheckIn> FakeRendezvousService::checkIns() const {
    std::lock_guard hold(Impl::mutex);
    return impl_->checkInList;
}

std::size_t FakeRendezvousService::tcpConnections() const {
    std::lock_guard hold(Impl::mutex);
    return impl_->tcpCount;
}

std::vector<std::string> FakeRendezvousService::texts() const {
    std::lock_guard hold(Impl::mutex);
    return impl_->textList;
}

std::size_t FakeRendezvousService::pings() const {
    std::lock_guard hold(Impl::mutex);
    return impl_->pingCount;
}

std::vector<FakeRendezvousService::Close> FakeRendezvousService::closes() const {
    std::lock_guard hold(Impl::mutex);
    return impl_->closeList;
}

std::size_t FakeRendezvousService::openCheckIns() const {
    std::lock_guard hold(Impl::mutex);
    return impl_->sessions.size();
}

// Gives the stored key as hex, the form in which reg carries it, or nullopt when no check-in with
// this rid has passed.
std::optional<std::string> FakeRendezvousService::registration(const std::string& rid) const {
    std::lock_guard hold(Impl::mutex);
    const auto found = impl_->registry.find(rid);
    if (found == impl_->registry.end()) return std::nullopt;
    return hexOf(reinterpret_cast<const unsigned char*>(found->second.data()), found->second.size());
}

void FakeRendezvousService::refuseUpgrades(int status) {
    std::lock_guard hold(Impl::mutex);
    impl_->refuseStatus = status;
}

void FakeRendezvousService::push(const std::string& text) {
    impl_->onEachOpen([text](Impl& impl, const std::shared_ptr<Impl::Session>& s) { impl.send(s, text); });
}

void FakeRendezvousService::close(std::uint16_t code, const std::string& reason) {
    impl_->onEachOpen([code, reason](Impl& impl, const std::shared_ptr<Impl::Session>& s) {
        // Leaves the table before the close exchange starts, so openCheckIns() drops without
        // waiting for the client's answer.
        impl.forget(s);
        s->ws.async_close(websocket::close_reason(websocket::close_code(code), reason), [s](const ErrorCode&) {});
    });
}

void FakeRendezvousService::closeWithoutTLSClose(std::uint16_t code, const std::string& reason) {
    impl_->onEachOpen([code, reason](Impl& impl, const std::shared_ptr<Impl::Session>& s) {
        impl.forget(s);
        // The websocket layer would answer with a TLS close of its own: the frame goes out by hand.
        s->silent = true;
        beast::get_lowest_layer(s->ws).cancel();
        // The frame is built byte by byte: code 4000 with reason "bye" gives 0x88, length 5, 0x0F,
        // 0xA0 and the three letters. A control frame carries at most 125 bytes, so 123 are left
        // for the reason after the two of the code.
        auto frame = std::make_shared<std::string>();
        *frame += char(0x88); // final fragment, close; a server's frames are not masked
        *frame += char(2 + std::min<std::size_t>(reason.size(), 123));
        *frame += char(code >> 8);
        *frame += char(code & 0xFF);
        *frame += reason.substr(0, 123);
        asio::async_write(s->ws.next_layer(), asio::buffer(*frame), [s, frame](const ErrorCode&, std::size_t) {
            // From here on the raw socket is used beneath TLS. Only the sending side is shut, so
            // the client sees the stream end without a TLS close while its own bytes can still be
            // read.
            auto& socket = beast::get_lowest_layer(s->ws).socket();
            ErrorCode ignored;
            socket.shutdown(tcp::socket::shutdown_send, ignored);
            // Whatever the client still sends (its close, its TLS close) is read and dropped, so
            // the end stays an orderly FIN rather than a reset.
            auto sink = std::make_shared<std::array<char, 4096>>();
            // The function captures the pointer that owns it, so it stays alive between reads
            // until the last handler clears it.
            auto drain = std::make_shared<std::function<void()>>();
            *drain = [s, sink, drain] {
                beast::get_lowest_layer(s->ws).socket().async_read_some(
                    asio::buffer(*sink), [s, sink, drain](const ErrorCode& error, std::size_t) {
                        if (!error) return (*drain)();
                        ErrorCode ignored;
                        beast::get_lowest_layer(s->ws).socket().close(ignored);
                        *drain = nullptr; // breaks the cycle
                    });
            };
            (*drain)();
        });
    });
}

void FakeRendezvousService::abort() {
    impl_->onEachOpen([](Impl& impl, const std::shared_ptr<Impl::Session>& s) {
        // The table entry goes first, because the read that fails when the socket closes reports
        // back only later.
        impl.forget(s);
        auto& socket = beast::get_lowest_layer(s->ws).socket();
        socket.set_option(asio::socket_base::linger(true, 0)); // a reset, not an orderly end
        ErrorCode ignored;
        socket.close(ignored);
    });
}

void FakeRendezvousService::goSilent() {
    impl_->onEachOpen([](Impl&, const std::shared_ptr<Impl::Session>& s) {
        // The session stays in the table, so its socket stays open, read by nobody.
        s->silent = true;
        // Ends the pending read; its handler sees the flag set above and returns, so later pings
        // and texts from the client go unanswered.
        beast::get_lowest_layer(s->ws).cancel();
    });
}

void FakeRendezvousService::setHttpHandler(std::function<HttpReply(const HttpRequest&)> handler) {
    std::lock_guard hold(Impl::mutex);
    impl_->httpHandler = std::move(handler);
}

// Polls on the calling thread with no lock held, so the condition may use the getters. It is
// tested before the deadline, so even zero seconds gives it one try.
bool FakeRendezvousService::waitUntil(const std::function<bool()>& condition, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace veltrik::test
