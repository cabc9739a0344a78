#pragma once

// A TLS 1.2 pre-shared-key client with the pairing identity, driven by hand over a connected
// socket so that a test decides which of its records go out, and when.
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperTLS.hpp"
#include "core/transport/TLSContext.hpp"

#include <openssl/bio.h>
#include <openssl/ssl.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace veltrik::test {

using namespace std::chrono_literals;

// Sends the bytes, one at a time `pace` apart when it is not zero.
inline bool sendAll(int fd, const std::uint8_t* data, std::size_t size, std::chrono::milliseconds pace = 0ms) {
    if (pace > 0ms) {
        for (std::size_t i = 0; i < size; ++i) {
            if (i > 0) std::this_thread::sleep_for(pace);
            if (::send(fd, data + i, 1, MSG_NOSIGNAL) != 1) return false;
        }
        return true;
    }
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= std::size_t(n);
    }
    return true;
}

// Reads until the peer ends the connection (or `stop`); true when it did. `reset` tells whether
// it ended with a reset rather than in order.
inline bool waitForEnd(int fd, const std::atomic<bool>& stop, bool* reset = nullptr) {
    std::uint8_t sink[4096];
    while (!stop) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            if (reset) *reset = n < 0 && errno == ECONNRESET;
            return true;
        }
    }
    return false;
}

// A hand-driven TLS 1.2 PSK client with the pairing identity and the key of some code, whose
// records go out only as the attack chooses.
class HandDrivenPairingClient {
public:
    explicit HandDrivenPairingClient(const std::string& code)
        : context_(TLSContext::make(HelperTLS::parameters(HelperPairing::pairingPSK(code), HelperProtocol::pairingIdentity),
                                    TLSContext::Role::client)) {}

    enum class Step { keyExchangeHeld, answered, failed, stopped };
    // How the helper ended the last run's connection.
    bool endedWithReset = false;
    // Called once the key exchange (all of it, or the part before ChangeCipherSpec) is sent.
    std::function<void()> onKeyExchangeSent;

    // ClientHello, then the key exchange: all of the flight when `whole`, else only the records
    // before ChangeCipherSpec (the key check is then held open); byte by byte `pace` apart when
    // that is not zero. Then waits for the helper's end.
    Step run(int fd, bool whole, const std::atomic<bool>& stop, std::chrono::milliseconds pace = 0ms) {
        SSL* ssl = context_->newSession();
        BIO* in = BIO_new(BIO_s_mem());
        BIO* out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1);
        SSL_set_bio(ssl, in, out);
        SSL_set_connect_state(ssl);
        Step step = Step::failed;
        std::vector<std::uint8_t> flight;
        SSL_do_handshake(ssl);
        if (!flush(fd, out, flight) || !sendAll(fd, flight.data(), flight.size(), pace)) {
            SSL_free(ssl);
            return step;
        }
        std::uint8_t buffer[16384];
        for (;;) {
            if (stop) {
                step = Step::stopped;
                break;
            }
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            if (n <= 0) {
                endedWithReset = n < 0 && errno == ECONNRESET;
                break;
            }
            BIO_write(in, buffer, int(n));
            SSL_do_handshake(ssl);
            flight.clear();
            flush(fd, out, flight);
            if (flight.empty()) continue;
            std::size_t send = flight.size();
            if (!whole) send = beforeChangeCipherSpec(flight);
            if (!sendAll(fd, flight.data(), send, pace)) break;
            if (onKeyExchangeSent) onKeyExchangeSent();
            const bool ended = waitForEnd(fd, stop, &endedWithReset);
            step = !ended ? Step::stopped : whole ? Step::answered : Step::keyExchangeHeld;
            break;
        }
        SSL_free(ssl);
        return step;
    }

private:
    static bool flush(int, BIO* out, std::vector<std::uint8_t>& into) {
        char chunk[4096];
        int n;
        while ((n = BIO_read(out, chunk, sizeof chunk)) > 0) into.insert(into.end(), chunk, chunk + n);
        return !into.empty();
    }
    // The length of the records in front of the first ChangeCipherSpec record.
    static std::size_t beforeChangeCipherSpec(const std::vector<std::uint8_t>& records) {
        std::size_t at = 0;
        while (at + 5 <= records.size() && records[at] != 20) at += 5 + (std::size_t(records[at + 3]) << 8 | records[at + 4]);
        return std::min(at, records.size());
    }

    std::shared_ptr<TLSContext> context_;
};

} // namespace veltrik::test
