#pragma once

#include "relay/testing/TestPKI.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace veltrik::test {

// A relay on 127.0.0.1 over TLS 1.3 (or 1.2 only), certificate of the test PKI. It records the
// application protocols each client offers and refuses clients that lack "quorrelay/1". After
// a client's handshake line it either plays a script (writes split as given, then an end of
// stream or silence) or, in pairing mode, answers "WAIT" until a second client with the same
// ticket arrives, then "OK" to both and splices the two.
class FakeRelay {
public:
    struct Script {
        // Written one by one with a pause between, so that they arrive in separate reads.
        std::vector<std::string> writes;
        // After the writes: end the stream, or keep it open reading what comes.
        bool endStream = true;
    };

    struct Options {
        TestCertificate certificate = TestPKI::shared().localhostLeaf();
        bool tls12Only = false;
        bool pairing = false;
        Script script;
    };

    explicit FakeRelay(Options options);
    ~FakeRelay();
    FakeRelay(const FakeRelay&) = delete;
    FakeRelay& operator=(const FakeRelay&) = delete;

    std::uint16_t port() const;
    std::size_t connections() const;
    // Every client's offered protocols, one list per TLS handshake that got as far as ALPN.
    std::vector<std::vector<std::string>> offeredProtocols() const;
    // The bytes of the first client, from its handshake line on, as far as read.
    std::string received() const;
    // Whether the first client ended its connection while the relay held it open.
    bool sawClose() const;
    // Pairs spliced so far (pairing mode).
    std::size_t pairs() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace veltrik::test
