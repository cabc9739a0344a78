// What an unauthenticated peer sends to the pairing server, before, during and just after the TLS
// handshake: fed through a socketpair to the real listener, its server-side TLS and the pairing
// server's per-connection logic (the key-check line and its back-off, the reply step), in memory.
//
// The first byte chooses the kind of peer (bits 0-1) and its address (bits 2-3):
//   0  the rest is sent as it is, as the peer's whole byte stream;
//   1  a TLS client with the right code completes the handshake, then sends the rest as its
//      plaintext (frames of the pairing exchange);
//   2  a TLS client with the right code, 3 with a wrong one: after the ClientHello its key-exchange
//      flight is cut to the length in the second byte (255: whole) and edited by the remaining
//      bytes, taken as pairs (offset, xor).
// The peer then ends its side and the server is waited for until it ends too. Nothing may crash,
// leak or hang.
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingServer.hpp"
#include "core/transport/HelperTLS.hpp"
#include "core/transport/TLSContext.hpp"
#include "core/transport/tests/HandDrivenPairingClient.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

using namespace veltrik;
using veltrik::test::sendAll;

namespace {

const std::string code = "042917";
const std::string wrongCode = "042918";
const char* const peers[] = {"192.0.2.7", "2001:db8::1", "2001:db8::2:1", "::ffff:192.0.2.8"};

HelperPairingServer& server() {
    static const std::shared_ptr<HelperPairingServer> s = [] {
        SecretBytes key(HelperPairing::keyLength);
        for (std::size_t i = 0; i < key.size(); ++i) key[i] = std::uint8_t(0x5a ^ (i * 13));
        // The back-off's logic runs, at a scale that keeps every input quick.
        auto made = HelperPairingServer::make(code, key, "6F9619FF-8B86-4011-B42D-00C04FC964FF", "Fuzz Desk",
                                              HelperPairingBackoff{5, 0.001, 0.004, 0.001});
        made->start(0, std::nullopt);
        return made;
    }();
    return *s;
}

// Reads what the server sends until it ends the connection (bounded by the receive timeout).
void drain(int fd) {
    std::uint8_t sink[16384];
    for (int reads = 0; reads < 1000; ++reads) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EINTR)) return;
    }
}

// A TLS 1.2 PSK client over memory buffers whose records go out as the input says.
class Client {
public:
    Client(const std::string& withCode, int fd)
        : context_(TLSContext::make(HelperTLS::parameters(HelperPairing::pairingPSK(withCode),
                                                          HelperProtocol::pairingIdentity),
                                    TLSContext::Role::client)),
          fd_(fd) {
        ssl_ = context_->newSession();
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in_, -1);
        SSL_set_bio(ssl_, in_, out_);
        SSL_set_connect_state(ssl_);
    }
    ~Client() { SSL_free(ssl_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends the ClientHello and returns the client's next flight, once the server's has come.
    std::vector<std::uint8_t> secondFlight() {
        SSL_do_handshake(ssl_);
        const auto& hello = pending();
        if (!sendAll(fd_, hello.data(), hello.size())) return {};
        return readUntilOutput();
    }
    // Sends the flight and reads until the handshake is complete.
    bool finish(const std::vector<std::uint8_t>& flight) {
        if (!sendAll(fd_, flight.data(), flight.size())) return false;
        while (SSL_is_init_finished(ssl_) != 1)
            if (!readSome()) return false;
        return true;
    }
    bool write(const std::uint8_t* data, std::size_t size) {
        if (size > 0 && SSL_write(ssl_, data, int(size)) <= 0) return false;
        const auto records = pending();
        return sendAll(fd_, records.data(), records.size());
    }

private:
    const std::vector<std::uint8_t>& pending() {
        buffer_.clear();
        char chunk[4096];
        int n;
        while ((n = BIO_read(out_, chunk, sizeof chunk)) > 0) buffer_.insert(buffer_.end(), chunk, chunk + n);
        return buffer_;
    }
    bool readSome() {
        std::uint8_t chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        BIO_write(in_, chunk, int(n));
        SSL_do_handshake(ssl_);
        return true;
    }
    std::vector<std::uint8_t> readUntilOutput() {
        for (int reads = 0; reads < 64; ++reads) {
            if (!readSome()) return {};
            if (!pending().empty()) return buffer_;
        }
        return {};
    }

    std::shared_ptr<TLSContext> context_;
    int fd_;
    SSL* ssl_ = nullptr;
    BIO* in_ = nullptr;
    BIO* out_ = nullptr;
    std::vector<std::uint8_t> buffer_;
};

void play(int fd, const std::uint8_t* data, std::size_t size) {
    const int kind = data[0] & 3;
    ++data;
    --size;
    if (kind == 0) {
        sendAll(fd, data, size);
        return;
    }
    Client client(kind == 3 ? wrongCode : code, fd);
    auto flight = client.secondFlight();
    if (flight.empty()) return;
    if (kind == 1) {
        if (client.finish(flight)) client.write(data, size);
        return;
    }
    if (size > 0) {
        if (data[0] != 255) flight.resize(std::min<std::size_t>(flight.size(), data[0]));
        for (std::size_t i = 1; i + 1 < size && !flight.empty(); i += 2) flight[data[i] % flight.size()] ^= data[i + 1];
    }
    sendAll(fd, flight.data(), flight.size());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto& pairing = server();
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
    const timeval bound{2, 0}; // the server always ends within its own deadlines; this is a backstop
    ::setsockopt(pair[0], SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    pairing.adopt(pair[1], peers[(data[0] >> 2) & 3]);
    play(pair[0], data, size);
    ::shutdown(pair[0], SHUT_WR);
    drain(pair[0]);
    ::close(pair[0]);
    return 0;
}
