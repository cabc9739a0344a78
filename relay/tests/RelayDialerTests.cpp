// The status-line rules as a table, then whole dials against a scripted TLS relay on loopback.
#include "relay/RelayDialer.hpp"
#include "relay/testing/FakeRelay.hpp"
#include "relay/testing/FakeRendezvousService.hpp"
#include "relay/tests/RelayTestSupport.hpp"

#include <gtest/gtest.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using namespace veltrik;
using namespace veltrik::test;

namespace {

// One buffer handed to the parser, the verdict, and what is left in the buffer.
struct StatusCase {
    const char* name;
    std::string input;
    // "done", "more" or the error's description.
    std::string outcome;
    std::string rest; // the buffer afterwards
};

// The buffer is taken by reference because parsing consumes the lines it has judged, and the
// callers look at what remains. A protocol error or refusal arrives as an exception and is turned
// into its description.
std::string judge(Bytes& buffer) {
    try {
        return RelayDialer::parseStatus(buffer) == RelayDialer::Status::done ? "done" : "more";
    } catch (const RelayError& error) {
        return error.description();
    }
}

// The ticket is fixed, so the line a relay must receive is known: "QRLY1 ticket-1" and a line
// feed. The host can be varied to test names against the same listener.
RelaySessionOffer offerFor(const FakeRelay& relay, std::string host = "127.0.0.1") {
    return RelaySessionOffer{"sid-1", "ticket-1", {"relay-1", std::move(host), relay.port()}};
}

RelayTrust testAuthority() { return RelayTrust::anchors(TestPKI::shared().authority().certificatePEM); }

// Each string is a write of its own, which lets a test split a status line at a chosen place. With
// endStream false the relay keeps the stream open, so a close seen later must come from the
// dialer.
FakeRelay::Options scripted(std::vector<std::string> writes, bool endStream = true) {
    FakeRelay::Options options;
    options.script = {std::move(writes), endStream};
    return options;
}

// Reduces the three possible results to text. The prefix keeps a network failure from being
// mistaken for a relay error with the same description.
std::string describe(const RelayDialer::Result& result) {
    if (const auto* error = std::get_if<RelayError>(&result)) return error->description();
    if (const auto* error = std::get_if<NetworkError>(&result)) return "network: " + error->description();
    return "link";
}

} // namespace

TEST(RelayDialerStatus, JudgesEachLineAsTheRulesSay) {
    const std::string line300(300, 'a');
    // WAIT lines are consumed and parsing goes on; OK stops it and leaves the payload untouched,
    // even if that is long. The length rule concerns an unfinished line only: 256 bytes may still
    // wait for their end, 257 may not. A finished line of 300 is judged as a line and quoted by
    // its first 40 characters. The carriage return is not stripped, so "OK" followed by one is an
    // unexpected line.
    const std::vector<StatusCase> cases = {
        {"wait twice then ok with payload", "WAIT\nWAIT\nOK\n0123456789", "done", "0123456789"},
        {"ok alone", "OK\n", "done", ""},
        {"half a line", "O", "more", "O"},
        {"wait alone", "WAIT\n", "more", ""},
        {"carriage return stays in the line", "OK\r\n", "relayProtocol(\"unexpected OK\\r\")", ""},
        {"refusal with a reason", "ERR relay full\n", "relayRefused(\"relay full\")", ""},
        {"refusal without a reason", "ERR \n", "relayRefused(\"\")", ""},
        {"err without its blank", "ERR\n", "relayProtocol(\"unexpected ERR\")", ""},
        {"lower case", "ok\n", "relayProtocol(\"unexpected ok\")", ""},
        {"256 bytes without a line feed", std::string(256, 'x'), "more", std::string(256, 'x')},
        {"257 bytes without a line feed", std::string(257, 'x'), "relayProtocol(\"status line too long\")",
         std::string(257, 'x')},
        {"a long line that ends", line300 + "\n", "relayProtocol(\"unexpected " + line300.substr(0, 40) + "\")", ""},
        {"everything after ok is leftover", "OK\n" + line300, "done", line300},
        {"invalid bytes are replaced", "\xff\n", "relayProtocol(\"unexpected \xEF\xBF\xBD\")", ""},
        {"forty characters, not bytes", std::string(45, 'e') + "\xC3\xA9\n",
         "relayProtocol(\"unexpected " + std::string(40, 'e') + "\")", ""},
    };
    for (const auto& c : cases) {
        Bytes buffer = bytes(c.input);
        EXPECT_EQ(judge(buffer), c.outcome) << c.name;
        // The remaining bytes matter only while the dial can go on. After an error the connection
        // is given up, so the last column is not compared.
        if (c.outcome == "done" || c.outcome == "more") {
            EXPECT_EQ(text(buffer), c.rest) << c.name;
        }
    }
    Bytes crlf = bytes("OK\r\n");
    // The inner catch compares the error by value and throws it again, so the outer check sees the
    // type as well. Without the rethrow the outer check would fail.
    EXPECT_THROW(
        try { RelayDialer::parseStatus(crlf); } catch (const RelayError& error) {
            EXPECT_EQ(error, RelayError::relayProtocol("unexpected OK\r"));
            throw;
        },
        RelayError);
    // A line split over two reads.
    Bytes buffer = bytes("O");
    // "More" leaves the unfinished line in the buffer, so the next read can simply be appended:
    // "O", then "K" and a line feed, make a complete OK.
    EXPECT_EQ(judge(buffer), "more");
    buffer.push_back('K');
    buffer.push_back('\n');
    EXPECT_EQ(judge(buffer), "done");
    EXPECT_TRUE(buffer.empty());
}

TEST(RelayDialerStatus, TheHandshakeLineAndTheProtocolToken) {
    // The ticket follows the greeting after one blank, and the line feed ends it. The dial tests
    // below expect these same bytes at the relay.
    EXPECT_EQ(text(RelayDialer::handshakeLine("t-123")), "QRLY1 t-123\n");
    EXPECT_EQ(RelayDialer::alpn, "quorrelay/1");
}

TEST(RelayDialerStatus, OnlyPublicAddressesMayBeRelays) {
    for (const char* address : {"127.0.0.1", "127.8.0.1", "::1", "10.1.2.3", "172.16.0.1", "172.31.255.255",
                                "192.168.1.1", "169.254.3.4", "fe80::1", "fc00::1", "fd12::1", "0.0.0.0", "::",
                                "224.0.0.1", "::ffff:192.168.1.1", "::ffff:127.0.0.1", "relay.example", ""})
        EXPECT_FALSE(RelayDialer::isPublicAddress(address)) << address;
    for (const char* address : {"8.8.8.8", "172.32.0.1", "100.64.0.1", "2001:db8::1", "2606:4700::1111", "::ffff:1.1.1.1"})
        EXPECT_TRUE(RelayDialer::isPublicAddress(address)) << address;
}

TEST(RelayDialer, ReadsStatusLinesSplitAcrossWritesAndKeepsTheLeftover) {
    // The three writes cut both a WAIT and the OK in the middle, and the last carries payload
    // behind the line. The parser has to keep partial lines between reads, and the dialer must
    // hand the ten payload bytes on rather than drop them.
    FakeRelay relay(scripted({"WA", "IT\nWAIT\nO", "K\n0123456789"}, false));
    auto result = dialAndWait(*loopbackDialer(), offerFor(relay), testAuthority(), 10);
    ASSERT_EQ(describe(result), "link");
    auto& link = std::get<RelayLink>(result);
    EXPECT_EQ(text(link.leftover), "0123456789");
    // Exact equality shows that the handshake line went out once and that the WAIT lines prompted
    // no answer.
    EXPECT_EQ(relay.received(), "QRLY1 ticket-1\n");
    // Exactly the one protocol was offered.
    EXPECT_EQ(relay.offeredProtocols(), (std::vector<std::vector<std::string>>{{"quorrelay/1"}}));

    // The link carries on as a stream.
    std::promise<void> sent;
    link.connection->send(bytes("after"), [&](std::optional<NetworkError> error) {
        EXPECT_FALSE(error);
        sent.set_value();
    });
    // The callback refers to the local promise, so the test must not go on, or leave, before it
    // has run.
    sent.get_future().wait();
    // The relay's record is cumulative, hence the handshake line in front. Sending through the
    // link proves that the connection handed over is still usable.
    ASSERT_TRUE(FakeRendezvousService::waitUntil([&] { return relay.received() == "QRLY1 ticket-1\nafter"; }));
    link.connection->cancel();
    EXPECT_TRUE(FakeRendezvousService::waitUntil([&] { return relay.sawClose(); }));
}

TEST(RelayDialer, ScriptedRepliesGiveTheirOutcomes) {
    struct Case {
        std::vector<std::string> writes;
        bool endStream;
        std::string outcome;
    };
    // The long line is split as 200 plus 57 bytes, so the limit must apply to the collected 257
    // and not to a single read. Exactly 256 are still allowed; the dialer then waits for a line
    // feed that never comes, and the time limit ends the dial.
    const std::vector<Case> cases = {
        {{"OK\n"}, true, "link"}, // parsed before the end of the stream is looked at
        {{"WAIT\n"}, true, "relayProtocol(\"closed during handshake\")"},
        {{"ERR relay full\n"}, false, "relayRefused(\"relay full\")"},
        {{"HELLO\n"}, false, "relayProtocol(\"unexpected HELLO\")"},
        {{std::string(200, 'x'), std::string(57, 'x')}, false, "relayProtocol(\"status line too long\")"},
        {{std::string(256, 'x')}, false, "timeout"},
    };
    for (const auto& c : cases) {
        FakeRelay relay(scripted(c.writes, c.endStream));
        const auto result = dialAndWait(*loopbackDialer(), offerFor(relay), testAuthority(), 1.5);
        EXPECT_EQ(describe(result), c.outcome) << c.writes.front().substr(0, 10);
        // Every failure closes the connection.
        if (c.outcome != "link" && !c.endStream) {
            EXPECT_TRUE(FakeRendezvousService::waitUntil([&] { return relay.sawClose(); })) << c.outcome;
        }
    }
}

TEST(RelayDialer, ASilentRelayTimesOutAndSeesTheClose) {
    FakeRelay relay(scripted({}, false));
    const auto started = std::chrono::steady_clock::now();
    const auto result = dialAndWait(*loopbackDialer(), offerFor(relay), testAuthority(), 0.5);
    EXPECT_EQ(describe(result), "timeout");
    // The lower bound shows that the dialer really waited and did not fail early. It is 50
    // milliseconds under the limit to leave room for timer differences.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(450));
    EXPECT_TRUE(FakeRendezvousService::waitUntil([&] { return relay.sawClose(); }));
    // The line did go out, so the limit was reached while waiting for a status and not during the
    // TLS handshake: the time limit covers that phase as well.
    EXPECT_EQ(relay.received(), "QRLY1 ticket-1\n");
}

TEST(RelayDialer, APortThatRefusesIsTriedUntilTheLimit) {
    // As in the bridge test, the port comes from a relay that is destroyed before the dial, so
    // connections to it are refused.
    std::uint16_t port;
    {
        FakeRelay gone(scripted({}));
        port = gone.port();
    }
    const auto result = dialAndWait(*loopbackDialer(), {"s", "t", {"r", "127.0.0.1", port}}, testAuthority(), 0.6);
    // A refused connection is not a final answer: the result is the timeout, not a network error,
    // so a caller learns of an unreachable port only when its limit has passed.
    EXPECT_EQ(describe(result), "timeout");
}

TEST(RelayDialer, TrustFailuresAreTLSErrors) {
    const auto& pki = TestPKI::shared();
    struct Case {
        const char* name;
        FakeRelay::Options relay;
        RelayTrust trust;
        std::string host = "127.0.0.1";
    };
    // These relays would answer OK if the handshake succeeded, so a trust check that lets one
    // through shows up as "link" instead of as some other error.
    FakeRelay::Options stranger = scripted({"OK\n"}, false);
    stranger.certificate = pki.issueByStranger();
    FakeRelay::Options otherName = scripted({"OK\n"}, false);
    otherName.certificate = pki.issue({"relay.example"});
    FakeRelay::Options oldTLS = scripted({"OK\n"}, false);
    oldTLS.tls12Only = true;
    std::vector<Case> cases;
    cases.push_back({"stranger authority", stranger, testAuthority()});
    cases.push_back({"wrong name", otherName, testAuthority()});
    cases.push_back({"TLS 1.2 only", oldTLS, testAuthority()});
    // This case dials by name, and the relay's default certificate is not changed; what fails is
    // that the system's roots do not include the test authority.
    cases.push_back({"system trust knows no test authority", scripted({"OK\n"}, false), RelayTrust::system(), "localhost"});
    cases.push_back({"pinned bytes that are no certificate", scripted({"OK\n"}, false), RelayTrust::pinned({1, 2, 3}, "localhost")});
    cases.push_back({"pinned other certificate", scripted({"OK\n"}, false),
                     RelayTrust::pinned(pki.issue({"localhost"}).certificateDER, "localhost")});
    for (const auto& c : cases) {
        FakeRelay relay(c.relay);
        const auto result = dialAndWait(*loopbackDialer(), offerFor(relay, c.host), c.trust, 5);
        // Asserted rather than expected, because reading the wrong alternative of the variant on
        // the next line would throw.
        ASSERT_TRUE(std::holds_alternative<RelayError>(result)) << c.name << ": " << describe(result);
        // Only the kind is compared: the wording of a TLS failure differs from case to case, and
        // the description is printed just to help when the test fails.
        EXPECT_EQ(std::get<RelayError>(result).kind(), RelayError::Kind::tls) << c.name << ": " << describe(result);
        // Nothing of the handshake line went out.
        EXPECT_EQ(relay.received(), "") << c.name;
    }
    // The pinned leaf is trusted under its name, whatever host is dialled.
    FakeRelay relay(scripted({"OK\n"}, false));
    const auto pinned = RelayTrust::pinned(pki.localhostLeaf().certificateDER, "localhost");
    EXPECT_EQ(describe(dialAndWait(*loopbackDialer(), offerFor(relay), pinned, 5)), "link");
}

TEST(RelayDialer, RefusesRelaysOnLocalAddressesByDefault) {
    FakeRelay relay(scripted({"OK\n"}, false));
    // The shared dialer is used here, not the loopback one of the other tests. Both the literal
    // address and the name must be refused, and the message repeats the host as the offer gave it.
    for (const char* host : {"127.0.0.1", "localhost"}) {
        const auto result = dialAndWait(*RelayDialer::shared(), offerFor(relay, host), testAuthority(), 5);
        EXPECT_EQ(describe(result), std::string("relayProtocol(\"refused relay host ") + host + ": not a public address\")");
    }
    // The refusal has to come before a connection is opened. An error after connecting would still
    // have let an offer steer the dialer to a local port.
    EXPECT_EQ(relay.connections(), 0u);
}

// A queue let go during the exit still ends its TLS work after main has returned: the library
// must still be there for it, and the thread's own state must be freed as it ends.
TEST(RelayDialer, TLSWorkOnAThreadThatOutlivesMainIsSafe) {
    // This style runs the test afresh in a new process instead of continuing in a forked copy,
    // which matters because a fork takes along only the calling thread.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            std::atomic<bool> busy{false};
            std::thread([&busy] {
                // The loop has no end, so the thread is certainly still running when the process
                // exits. The flag it refers to lives on the main thread's stack; std::exit does
                // not unwind that stack, so the reference stays valid.
                unsigned char bytes[16];
                for (;;) {
                    SSL_CTX_free(SSL_CTX_new(TLS_client_method()));
                    RAND_bytes(bytes, sizeof bytes);
                    // Set only after a full round, so the main thread cannot exit before this one
                    // has used the library and built up its own state there.
                    busy = true;
                }
            }).detach();
            while (!busy) std::this_thread::yield();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
