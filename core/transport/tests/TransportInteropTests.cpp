// The transport against openssl's own client and server, and refusals of every kind of mismatch.

#include "core/transport/tests/TransportTestSupport.hpp"

using namespace veltrik;
using namespace veltrik::test;

namespace {

bool contains(const std::string& haystack, const Bytes& needle) {
    return haystack.find(bytesText(needle)) != std::string::npos;
}

// Waits for a connection's one close and checks that no second one follows.
void expectOneClose(const Probe& probe, SerialQueue& queue) {
    ASSERT_TRUE(eventually([&] { return probe.closeCount() >= 1; }));
    drain(queue);
    std::this_thread::sleep_for(100ms); // a stray second report would have shown by now
    drain(queue);
    EXPECT_EQ(probe.closeCount(), 1);
}

} // namespace

TEST(TransportInterop, OpensslClientHandshakesAndMessagesFlowBothWays) {
    const Bytes key = keyOf(3);
    Server server(key);
    auto args = sClient(server.port, key, sessionSuite);
    PeerProcess client(args);

    client.write(HelperProtocol::frame(ping(7, 2.25)));
    auto accepted = server.waitAccepted();
    ASSERT_TRUE(accepted.connection);
    ASSERT_TRUE(eventually([&] { return accepted.probe->messageCount() == 1; }));
    EXPECT_EQ(accepted.probe->readyCount(), 1);
    EXPECT_EQ(accepted.probe->received()[0], ping(7, 2.25));

    const auto pong = HelperMessage{HelperMessage::Pong{7, 2.25, 9.5}};
    accepted.connection->send(pong);
    EXPECT_TRUE(eventually([&] { return contains(client.output(), HelperProtocol::frame(pong)); }));
    EXPECT_NE(client.output().find("Cipher is PSK-AES128-GCM-SHA256"), std::string::npos);
    EXPECT_NE(client.output().find("Protocol  : TLSv1.2"), std::string::npos);

    // End of input makes s_client close with close_notify: an orderly end.
    client.closeInput();
    expectOneClose(*accepted.probe, *server.queue);
    EXPECT_FALSE(accepted.probe->closeError().has_value());
}

TEST(TransportInterop, OurClientTalksToOpensslServer) {
    const Bytes key = keyOf(4);
    SServer peer(key, {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-psk_identity", "veltrik-session-v1"});
    ASSERT_NE(peer.port, 0) << peer.process().output();
    Client client;
    auto e = client.connect(peer.port, key);
    ASSERT_TRUE(eventually([&] { return e.probe->readyCount() == 1; })) << peer.process().output();

    const auto message = HelperMessage{HelperMessage::Bye{"see you"}};
    e.connection->send(message);
    EXPECT_TRUE(eventually([&] { return contains(peer.process().output(), HelperProtocol::frame(message)); }));
    EXPECT_NE(peer.process().output().find("CIPHER is PSK-AES128-GCM-SHA256"), std::string::npos);

    // What the server's operator types goes to us, framed by hand here.
    peer.process().write(HelperProtocol::frame(ping(41)));
    ASSERT_TRUE(eventually([&] { return e.probe->messageCount() == 1; }));
    EXPECT_EQ(e.probe->received()[0], ping(41));
    EXPECT_EQ(e.probe->closeCount(), 0);
}

// Every mismatch an openssl client can bring fails the handshake, and the listener's side ends
// with exactly one TLS error (what pairing counts as a wrong code).
TEST(TransportInterop, ListenerRefusesMismatchedOpensslClients) {
    const Bytes key = keyOf(5);
    struct Case {
        const char* name;
        Bytes clientKey;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"wrong key", keyOf(6), sessionSuite},
        {"TLS 1.3 only", key, {"-tls1_3", "-ciphersuites", "TLS_AES_128_GCM_SHA256", "-psk_identity", "veltrik-session-v1"}},
        {"other suite", key, {"-tls1_2", "-cipher", "PSK-AES256-GCM-SHA384", "-psk_identity", "veltrik-session-v1"}},
        {"other identity", key, {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256", "-psk_identity", "veltrik-pairing-v1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(key);
        PeerProcess client(sClient(server.port, c.clientKey, c.options));
        client.write(HelperProtocol::frame(ping(1)));
        auto accepted = server.waitAccepted();
        ASSERT_TRUE(accepted.connection);
        expectOneClose(*accepted.probe, *server.queue);
        const auto error = accepted.probe->closeError();
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->isTLS()) << *error;
        EXPECT_EQ(accepted.probe->readyCount(), 0);
        EXPECT_EQ(accepted.probe->messageCount(), 0u);
        EXPECT_TRUE(client.waitForExit()) << client.output();
    }
}

// The key, version and suite mismatches met by our client at an openssl server.
TEST(TransportInterop, ClientRefusesMismatchedOpensslServers) {
    const Bytes key = keyOf(7);
    struct Case {
        const char* name;
        Bytes serverKey;
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {"wrong key", keyOf(8), {"-tls1_2", "-cipher", "PSK-AES128-GCM-SHA256"}},
        {"TLS 1.3 only", key, {"-tls1_3"}},
        {"other suite", key, {"-tls1_2", "-cipher", "PSK-AES256-GCM-SHA384"}},
        // (s_server only warns about an unexpected identity, so that case is shown by our listener.)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SServer peer(c.serverKey, c.options);
        ASSERT_NE(peer.port, 0) << peer.process().output();
        Client client;
        auto e = client.connect(peer.port, key);
        e.connection->send(ping(1));
        expectOneClose(*e.probe, *client.queue);
        const auto error = e.probe->closeError();
        ASSERT_TRUE(error.has_value());
        EXPECT_TRUE(error->isTLS()) << *error;
        EXPECT_EQ(e.probe->readyCount(), 0);
        EXPECT_EQ(e.probe->messageCount(), 0u);
    }
}

// Both ends ours: a client that differs in any way fails on both sides with a TLS error.
TEST(TransportInterop, MismatchFailsOnBothSidesWithTLSErrors) {
    const Bytes key = keyOf(9);
    struct Case {
        const char* name;
        HelperTLS::Parameters client;
    };
    auto base = [&] { return HelperTLS::parameters(key, HelperProtocol::sessionIdentity); };
    std::vector<Case> cases;
    cases.push_back({"wrong key", HelperTLS::parameters(keyOf(10), HelperProtocol::sessionIdentity)});
    cases.push_back({"other identity", HelperTLS::parameters(key, HelperProtocol::pairingIdentity)});
    {
        auto p = base();
        p.minimumVersion = p.maximumVersion = 0x0304;
        cases.push_back({"TLS 1.3 only", p});
    }
    {
        auto p = base();
        p.cipherList = "PSK-AES256-GCM-SHA384";
        cases.push_back({"other suite", p});
    }
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(key);
        Client client;
        auto e = client.connect("127.0.0.1", server.port, c.client);
        e.connection->send(ping(1));
        auto accepted = server.waitAccepted();
        ASSERT_TRUE(accepted.connection);
        for (auto* side : {&e, &accepted}) {
            expectOneClose(*side->probe, side == &e ? *client.queue : *server.queue);
            const auto error = side->probe->closeError();
            ASSERT_TRUE(error.has_value());
            EXPECT_TRUE(error->isTLS()) << *error;
            EXPECT_EQ(side->probe->readyCount(), 0);
            EXPECT_EQ(side->probe->messageCount(), 0u);
        }
    }
}

// A valid frame followed by a malformed one: the first is delivered, then the connection ends
// once, without an error and without delivering anything after the bad frame.
TEST(TransportInterop, MalformedFrameEndsConnectionAfterValidOne) {
    const Bytes key = keyOf(11);
    struct Case {
        const char* name;
        Bytes bad;
        // What the owner is told before the close: the error and the frame's length field.
        HelperWireError error;
        std::uint32_t length;
    };
    const std::vector<Case> cases = {
        {"unknown type", {0, 0, 0, 1, 18}, HelperWireError::unknownType(18), 1},
        {"empty frame", {0, 0, 0, 0}, HelperWireError::invalid("empty frame"), 0},
        {"frame too large", {4, 0, 0, 1}, HelperWireError::tooLarge(67'108'865), 67'108'865},
        {"truncated body", {0, 0, 0, 2, HelperMessage::Ping::typeCode, 0}, HelperWireError::truncated(), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server(key);
        PeerProcess client(sClient(server.port, key, sessionSuite));
        Bytes chunk = HelperProtocol::frame(ping(1));
        chunk.insert(chunk.end(), c.bad.begin(), c.bad.end());
        const auto after = HelperProtocol::frame(ping(2));
        chunk.insert(chunk.end(), after.begin(), after.end());
        client.write(chunk);
        auto accepted = server.waitAccepted();
        ASSERT_TRUE(accepted.connection);
        expectOneClose(*accepted.probe, *server.queue);
        EXPECT_FALSE(accepted.probe->closeError().has_value());
        ASSERT_EQ(accepted.probe->messageCount(), 1u);
        EXPECT_EQ(accepted.probe->received()[0], ping(1));
        const auto rejected = accepted.probe->rejectedFrames();
        ASSERT_EQ(rejected.size(), 1u);
        EXPECT_EQ(rejected[0].first, c.error);
        EXPECT_EQ(rejected[0].second, c.length);
        EXPECT_TRUE(client.waitForExit()) << "the peer saw no end";
    }
}
