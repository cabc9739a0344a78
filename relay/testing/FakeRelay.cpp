/*
 * Serves TLS clients on a loopback port from one io thread and either plays them a script or joins
 * them in pairs. A connection passes from accept through the TLS handshake, where selectProtocol
 * records and checks its protocols, to the first line it sends. Then play writes the script, or
 * pair matches two clients by that line and splice copies bytes between them. Handlers use client
 * state without a lock because they share that thread, while the counters and records that a test
 * reads sit behind the mutex.
 */
#include "relay/testing/FakeRelay.hpp"
#include "core/transport/OpenSSLLifetime.hpp"

#include <deque>
#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <openssl/ssl.h>

#include <array>
#include <map>
#include <mutex>
#include <thread>

namespace veltrik::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

struct Client : std::enable_shared_from_this<Client> {
    Client(tcp::socket socket, ssl::context& context) : stream(std::move(socket), context), timer(stream.get_executor()) {}
    ssl::stream<tcp::socket> stream;
    asio::steady_timer timer;
    std::string input;
    std::array<char, 65536> chunk{};
    // Weak, so that two paired clients do not keep each other alive; the handlers of their pending
    // reads and writes do that.
    std::weak_ptr<Client> partner;
    std::size_t index = 0;
    bool closed = false;
    // A TLS stream takes one write at a time: a status line and the partner's first bytes queue.
    std::deque<std::pair<std::string, std::function<void()>>> outgoing;

    // Several failing handlers may call this for one client, and only the first call acts. Closing
    // the socket makes reads and writes still pending finish with an error.
    void shut() {
        if (closed) return;
        closed = true;
        ErrorCode ignored;
        stream.lowest_layer().shutdown(asio::socket_base::shutdown_both, ignored);
        stream.lowest_layer().close(ignored);
    }
};

} // namespace

// Everything runs on the one io thread; the lock guards what the test reads.
struct FakeRelay::Impl {
    explicit Impl(Options o) : options(std::move(o)), context(ssl::context::tls_server), acceptor(io) {
        context.use_certificate_chain(asio::buffer(options.certificate.chainPEM));
        context.use_private_key(asio::buffer(options.certificate.keyPEM), ssl::context::pem);
        SSL_CTX* native = context.native_handle();
        if (options.tls12Only) {
            SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
        }
        // The callback gets this pointer back as its argument, so the Impl must never change
        // address; FakeRelay holds it by unique_ptr.
        SSL_CTX_set_alpn_select_cb(native, &Impl::selectProtocol, this);
        // Port 0 lets the system pick a free port, which port() reads back from the acceptor.
        const tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
        acceptor.open(local.protocol());
        acceptor.bind(local);
        acceptor.listen();
    }

    // The client's list is a run of entries, each a length byte and then the name. For "h2"
    // followed by "quorrelay/1", the entries start at 0 and 3, so chosen is 3, the output points
    // at byte 4 and its length is 11.
    static int selectProtocol(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                              unsigned inLength, void* arg) {
        auto* self = static_cast<Impl*>(arg);
        std::vector<std::string> offered;
        int chosen = -1;
        // An entry whose length would run past the end stops the walk, so nothing beyond inLength
        // is read.
        for (unsigned at = 0; at < inLength && at + 1 + in[at] <= inLength; at += 1 + in[at]) {
            offered.emplace_back(reinterpret_cast<const char*>(in + at + 1), in[at]);
            if (offered.back() == "quorrelay/1") chosen = int(at);
        }
        {
            // Recorded before the verdict, so a test also sees what a refused client offered.
            std::lock_guard hold(self->mutex);
            self->offers.push_back(offered);
        }
        if (chosen < 0) return SSL_TLSEXT_ERR_ALERT_FATAL;
        *out = in + chosen + 1;
        *outLength = in[chosen];
        return SSL_TLSEXT_ERR_OK;
    }

    void accept() {
        acceptor.async_accept([self = this](const ErrorCode& error, tcp::socket socket) {
            if (error) return;
            socket.set_option(tcp::no_delay(true));
            auto client = std::make_shared<Client>(std::move(socket), self->context);
            {
                std::lock_guard hold(self->mutex);
                // Counted before the TLS handshake, so a client that fails it still counts and can
                // take index 0, the one whose bytes and close are recorded.
                client->index = self->connectionCount++;
            }
            client->stream.async_handshake(ssl::stream_base::server, [self, client](const ErrorCode& error) {
                if (error) return client->shut();
                asio::async_read_until(client->stream, asio::dynamic_buffer(client->input), '\n',
                                       [self, client](const ErrorCode& error, std::size_t) {
                                           if (error) return client->shut();
                                           // The read may have gone past the newline, so input can
                                           // already hold more than the handshake line, and all of
                                           // it is recorded.
                                           self->record(*client, client->input);
                                           if (self->options.pairing) self->pair(client);
                                           else self->play(client, 0);
                                       });
            });
            self->accept();
        });
    }

    void record(const Client& client, const std::string& bytes) {
        if (client.index != 0) return;
        std::lock_guard hold(mutex);
        firstReceived += bytes;
    }

    // Each step writes one string, waits and calls the next. With two writes, steps 0 and 1 send
    // them, and step 2 equals the size and ends the stream or holds it open; an empty script gets
    // there at once.
    void play(const std::shared_ptr<Client>& client, std::size_t step) {
        const auto& writes = options.script.writes;
        if (step == writes.size()) {
            if (options.script.endStream) {
                client->stream.async_shutdown([client](const ErrorCode&) { client->shut(); });
                return;
            }
            return holdOpen(client);
        }
        // The handler shares this string because async_write only refers to the bytes, which must
        // live until it completes.
        auto bytes = std::make_shared<std::string>(writes[step]);
        asio::async_write(client->stream, asio::buffer(*bytes), [self = this, client, bytes, step](const ErrorCode& error, std::size_t) {
            if (error) return client->shut();
            client->timer.expires_after(std::chrono::milliseconds(30));
            client->timer.async_wait([self, client, step](const ErrorCode&) { self->play(client, step + 1); });
        });
    }

    // Reads until the client ends or the read fails. Either way it counts as the first client's
    // close.
    void holdOpen(const std::shared_ptr<Client>& client) {
        client->stream.async_read_some(asio::buffer(client->chunk), [self = this, client](const ErrorCode& error, std::size_t count) {
            if (error) {
                if (client->index == 0) {
                    std::lock_guard hold(self->mutex);
                    self->closeSeen = true;
                }
                return client->shut();
            }
            self->record(*client, std::string(client->chunk.data(), count));
            self->holdOpen(client);
        });
    }
    bool closeSeen = false;

    void pair(const std::shared_ptr<Client>& client) {
        const auto newline = client->input.find('\n');
        const std::string ticket = client->input.substr(0, newline);
        client->input.erase(0, newline + 1); // what followed the line belongs to the tunnel
        // Indexing adds an empty entry for a new ticket, which the branch below fills. A waiting
        // client already marked closed is replaced by the newcomer, which then waits in its place.
        auto waiting = waitingByTicket[ticket];
        if (!waiting || waiting->closed) {
            waitingByTicket[ticket] = client;
            write(client, "WAIT\n", nullptr);
            return;
        }
        waitingByTicket.erase(ticket);
        client->partner = waiting;
        waiting->partner = client;
        {
            std::lock_guard hold(mutex);
            // Raised before either "OK" is written, so a test that has read one finds the pair
            // counted.
            ++pairCount;
        }
        for (const auto& side : {waiting, client}) {
            // Both lines are queued before any handler can run, so each client gets its "OK" ahead
            // of its partner's bytes. A side is read from only once its own line is out.
            write(side, "OK\n", [self = this, side] {
                auto other = side->partner.lock();
                if (!other) return side->shut();
                // Bytes that came with the handshake line go first.
                if (!side->input.empty()) self->write(other, std::exchange(side->input, {}), [self, side] { self->splice(side); });
                else self->splice(side);
            });
        }
    }

    void write(const std::shared_ptr<Client>& client, std::string text, std::function<void()> then) {
        client->outgoing.emplace_back(std::move(text), std::move(then));
        // The front entry stays queued until its write completes, so a size of one means that
        // nothing was under way; otherwise the running chain picks the new entry up.
        if (client->outgoing.size() == 1) writeNext(client);
    }

    void writeNext(const std::shared_ptr<Client>& client) {
        // The buffer points into the front string. Adding to the back of a deque does not move its
        // elements, so queueing more during the write is fine.
        asio::async_write(client->stream, asio::buffer(client->outgoing.front().first),
                          [self = this, client](const ErrorCode& error, std::size_t) {
                              if (error) return client->shut();
                              auto then = std::move(client->outgoing.front().second);
                              client->outgoing.pop_front();
                              // The next write starts before the callback runs. The other way
                              // round, a callback that queued onto an empty queue would start a
                              // write, and this line would start it a second time.
                              if (!client->outgoing.empty()) self->writeNext(client);
                              if (then) then();
                          });
    }

    // Copies what `from` sends to its partner, one chunk at a time; an end on either side ends both.
    void splice(const std::shared_ptr<Client>& from) {
        from->stream.async_read_some(asio::buffer(from->chunk), [self = this, from](const ErrorCode& error, std::size_t count) {
            auto to = from->partner.lock();
            if (error || !to || to->closed) {
                from->shut();
                if (to) to->shut();
                return;
            }
            // The next read waits for this write to finish, so a slow receiver holds its sender
            // back and at most one chunk per direction is queued.
            self->write(to, std::string(from->chunk.data(), count), [self, from] { self->splice(from); });
        });
    }

    Options options;
    // Declared before the acceptor and the waiting clients, so that their sockets are destroyed
    // before the context they run on.
    asio::io_context io;
    ssl::context context;
    tcp::acceptor acceptor;
    std::thread thread;
    std::map<std::string, std::shared_ptr<Client>> waitingByTicket; // held until their partner comes

    mutable std::mutex mutex;
    std::size_t connectionCount = 0, pairCount = 0;
    std::vector<std::vector<std::string>> offers;
    std::string firstReceived;
};

// Handlers hold the impl by pointer: it outlives its thread, and destroying its context drops
// them and closes every connection.
FakeRelay::FakeRelay(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
    // The first accept must be pending before the thread starts, since run() returns at once when
    // it has no work.
    impl_->accept();
    impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeRelay::~FakeRelay() {
    // Stopping leaves pending handlers uncalled, and the join makes sure none is still running
    // when the Impl goes away.
    impl_->io.stop();
    impl_->thread.join();
}

std::uint16_t FakeRelay::port() const { return impl_->acceptor.local_endpoint().port(); }

std::size_t FakeRelay::connections() const {
    std::lock_guard hold(impl_->mutex);
    return impl_->connectionCount;
}

std::vector<std::vector<std::string>> FakeRelay::offeredProtocols() const {
    std::lock_guard hold(impl_->mutex);
    return impl_->offers;
}

std::string FakeRelay::received() const {
    std::lock_guard hold(impl_->mutex);
    return impl_->firstReceived;
}

bool FakeRelay::sawClose() const {
    std::lock_guard hold(impl_->mutex);
    return impl_->closeSeen;
}

std::size_t FakeRelay::pairs() const {
    std::lock_guard hold(impl_->mutex);
    return impl_->pairCount;
}

} // namespace veltrik::test
