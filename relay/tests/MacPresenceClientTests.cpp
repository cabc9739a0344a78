// The presence client against the loopback rendezvous service over TLS, trusting the test
// authority. Time runs scaled: a policy second is 20 ms unless a test says otherwise, while the
// reported delays keep the policy's values.
#include "relay/MacPresenceClient.hpp"
#include "relay/testing/FakeRendezvousService.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

using namespace veltrik;
using veltrik::test::FakeRendezvousService;
using veltrik::test::TestPKI;
using State = MacPresenceClient::State;

namespace {

// What the client reported; shared with its callbacks, which may outlive a test's stack frame.
struct Recorder {
    // Guards the three vectors below, which the client's callbacks fill while the test polls them.
    mutable std::mutex mutex;
    std::vector<State> states;
    std::vector<RelaySessionOffer> offers;
    std::vector<std::string> logs;

    // Returns a copy, so an assertion works on a stable snapshot while further reports arrive.
    std::vector<State> statesNow() const {
        std::lock_guard hold(mutex);
        return states;
    }
    std::vector<RelaySessionOffer> offersNow() const {
        std::lock_guard hold(mutex);
        return offers;
    }
    std::vector<std::string> logsNow() const {
        std::lock_guard hold(mutex);
        return logs;
    }
    std::size_t count(const State& state) const {
        std::lock_guard hold(mutex);
        return std::size_t(std::count(states.begin(), states.end(), state));
    }
    bool logged(const std::string& part) const {
        std::lock_guard hold(mutex);
        for (const auto& line : logs)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    // The announced delays in order of arrival, in unscaled policy seconds. Tests also use the
    // length of this list as the number of losses so far.
    std::vector<double> waits() const {
        std::lock_guard hold(mutex);
        std::vector<double> out;
        for (const auto& s : states)
            if (auto w = std::get_if<State::Waiting>(&s.value)) out.push_back(w->retryIn);
        return out;
    }
};

std::string describe(const std::vector<State>& states) {
    std::string out;
    for (const auto& s : states) out += s.description() + " ";
    return out;
}

std::string describe(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

bool eventually(const std::function<bool()>& condition, double seconds = 10) {
    return FakeRendezvousService::waitUntil(condition, seconds);
}

// 32 fixed bytes counting up from 0xA0 to 0xBF, so each run works with the same input.
Bytes secret() {
    Bytes b(32);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = std::uint8_t(0xA0 + i);
    return b;
}

FakeRendezvousService::Options serving(test::TestCertificate certificate) {
    FakeRendezvousService::Options options;
    options.certificate = std::move(certificate);
    return options;
}

class PresenceClientTest : public ::testing::Test {
protected:
    // Builds a client wired to the current recorder but does not start it. The callbacks hold
    // their own shared pointer to that recorder, so when a test replaces `recorder`, late reports
    // of an older client still go to the old one and cannot disturb the new counts.
    std::shared_ptr<MacPresenceClient> make(const std::string& base, bool needsRegistration = true,
                                            double timeScale = 0.02,
                                            RelayTrust trust = RelayTrust::anchors(TestPKI::shared().authority().certificatePEM)) {
        MacPresenceClient::Options options;
        options.trust = std::move(trust);
        options.timeScale = timeScale;
        options.log = [recorder = recorder](RelayLogLevel level, std::string_view message) {
            std::lock_guard hold(recorder->mutex);
            // The prefix keeps the level searchable together with the text: "E " for errors, "- "
            // for the other levels.
            recorder->logs.push_back(std::string(level == RelayLogLevel::error ? "E " : "- ") + std::string(message));
        };
        auto client = MacPresenceClient::make(
            keys, {base, [skew = clockSkew] { return std::chrono::system_clock::now() + skew; }}, needsRegistration,
            std::move(options));
        client->onState = [recorder = recorder](const State& state) {
            std::lock_guard hold(recorder->mutex);
            recorder->states.push_back(state);
        };
        client->onOffer = [recorder = recorder](const RelaySessionOffer& offer) {
            std::lock_guard hold(recorder->mutex);
            recorder->offers.push_back(offer);
        };
        return client;
    }

    // Counts online reports since the recorder was created, not the present state. After one
    // successful connection, online(2) therefore waits for a reconnect.
    bool online(std::size_t times = 1) const {
        return eventually([&] { return recorder->count(State::online()) >= times; });
    }

    void TearDown() override {
        // Whatever happened, the registration value never reached the log.
        for (const auto& line : recorder->logsNow())
            EXPECT_EQ(line.find(keys.registrationHex()), std::string::npos) << line;
    }

    const RelayKeys keys{secret()};
    std::chrono::seconds clockSkew{0}; // of the client's clock, for the clients made after it is set
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

const char* const validOffer =
    R"({"type":"session","sid":"sess-\u00e9-1","ticket":"tkt-1","relay":{"id":"relay-7","host":"relay7.example","port":4443},"expires":30})";

} // namespace

// Follows one undisturbed connection. No message is pushed, so the first one the client receives
// is the pong to its own ping, and that is what makes it online.
TEST_F(PresenceClientTest, ChecksInSignedAndIsOnlineOnTheFirstMessage) {
    FakeRendezvousService service;
    auto client = make(service.baseURL());
    client->start();
    ASSERT_TRUE(online()) << describe(recorder->logsNow());

    const auto checkIns = service.checkIns();
    ASSERT_EQ(checkIns.size(), 1u);
    EXPECT_EQ(checkIns[0].refusal, ""); // path, query order, time window, registration and signature hold
    EXPECT_EQ(checkIns[0].path, "/rv/v1/mac/ws");
    ASSERT_EQ(checkIns[0].query.size(), 4u);
    EXPECT_EQ(checkIns[0].query[0], (std::pair<std::string, std::string>("rid", keys.rid())));
    EXPECT_EQ(service.registration(keys.rid()), keys.registrationHex());
    EXPECT_TRUE(eventually([&] { return service.pings() >= 1; }));
    // The next ping is 20 s times 0.02, or 400 ms, away, so the list read right after the first
    // ping has one entry.
    EXPECT_EQ(service.texts(), std::vector<std::string>{"ping"});
    EXPECT_EQ(recorder->statesNow(), (std::vector<State>{State::connecting(), State::online()}));
    // The log shows only the first eight characters of the rid, then an ellipsis, here spelled as
    // its three UTF-8 bytes.
    EXPECT_TRUE(recorder->logged("- check-in connecting rid=" + keys.rid().substr(0, 8) + "\xE2\x80\xA6 reg=true"));
    EXPECT_TRUE(recorder->logged("- check-in online (first receive)"));

    // The pings keep coming, every (scaled) 20 s.
    EXPECT_TRUE(eventually([&] { return service.pings() >= 3; }));
    // No announced wait means the same connection carried all the pings.
    EXPECT_EQ(recorder->waits(), std::vector<double>{});
}

// Messages on one connection arrive in order, so finding the valid offer at index 0 proves that
// the four messages before it were dropped and not merely delayed.
TEST_F(PresenceClientTest, DeliversOffersAsSentAndSkipsWhatIsNoOffer) {
    FakeRendezvousService service;
    auto client = make(service.baseURL());
    client->start();
    ASSERT_TRUE(online());

    service.push(R"({"type":"session","sid":"s-0","relay":{"id":"r","host":"h","port":1}})"); // no ticket
    // 65536 is one more than a 16-bit port can hold; the offer must be dropped, not wrapped round
    // to port 0.
    service.push(R"({"type":"session","sid":"s-0","ticket":"t","relay":{"id":"r","host":"h","port":65536}})");
    service.push(R"({"type":"notice","text":"hello"})");
    service.push("not json");
    service.push(validOffer);
    ASSERT_TRUE(eventually([&] { return recorder->offersNow().size() >= 1; }));
    EXPECT_EQ(recorder->offersNow()[0], (RelaySessionOffer{"sess-\xC3\xA9-1", "tkt-1", {"relay-7", "relay7.example", 4443}}));

    // The receive loop goes on after every skipped message.
    service.push(R"({"type":"session","sid":"s-2","ticket":"t-2","relay":{"id":"r","host":"127.0.0.1","port":0}})");
    ASSERT_TRUE(eventually([&] { return recorder->offersNow().size() >= 2; }));
    EXPECT_EQ(recorder->offersNow()[1], (RelaySessionOffer{"s-2", "t-2", {"r", "127.0.0.1", 0}}));
    EXPECT_EQ(recorder->offersNow().size(), 2u);
    EXPECT_EQ(recorder->waits(), std::vector<double>{});
}

// TLS verification has to fail before the upgrade request is sent, because the request's query
// carries the rid, the signature and the registration value.
TEST_F(PresenceClientTest, AStrangerAuthorityOrAWrongNameFailsInTLSBeforeTheQuery) {
    struct Case {
        const char* name;
        test::TestCertificate served;
        RelayTrust trust;
    };
    const auto& pki = TestPKI::shared();
    const Case cases[] = {
        {"stranger authority", pki.localhostLeaf(), RelayTrust::anchors(pki.strangerAuthority().certificatePEM)},
        {"served by a stranger", pki.issueByStranger(), RelayTrust::anchors(pki.authority().certificatePEM)},
        {"wrong host name", pki.issue({"rendezvous.example"}), RelayTrust::anchors(pki.authority().certificatePEM)},
        {"system trust", pki.localhostLeaf(), RelayTrust::system()},
    };
    for (const auto& c : cases) {
        // A new recorder for each case, so log lines and counts of one case cannot satisfy the
        // next.
        recorder = std::make_shared<Recorder>();
        FakeRendezvousService service(serving(c.served));
        auto client = make(service.baseURL(), true, 0.02, c.trust);
        client->start();
        // Two waits show that the client treats a failed verification like other losses and tries
        // again.
        ASSERT_TRUE(eventually([&] { return recorder->waits().size() >= 2; })) << c.name << describe(recorder->logsNow()) << describe(recorder->statesNow());
        client->stop();
        // TCP was reached on both attempts, which places the failure in the TLS handshake and not
        // in the dialling.
        EXPECT_GE(service.tcpConnections(), 2u) << c.name;
        EXPECT_EQ(service.checkIns().size(), 0u) << c.name; // nothing of the query left the client
        EXPECT_TRUE(recorder->logged("E task completed with error: tls(\"certificate verify failed"))
            << c.name << "\n" << describe(recorder->logsNow());
        // Code 0 stands in the log for a connection that failed before it was ever open; a link
        // cut later is logged as 1006.
        EXPECT_TRUE(recorder->logged("E presence offline code=0 reason=certificate verify failed")) << c.name;
        EXPECT_EQ(recorder->count(State::online()), 0u) << c.name;
    }
}

// Checks the growth of the delay, its ceiling and its reset. Refused upgrades deliver no message,
// so the delay keeps growing until the service accepts again.
TEST_F(PresenceClientTest, BacksOffToAMinuteAndStartsAgainAtOneAfterAMessage) {
    FakeRendezvousService service;
    service.refuseUpgrades(401);
    auto client = make(service.baseURL());
    client->start();
    // When the eighth wait is announced, the first seven have passed: 1+2+4+8+16+32+60 = 123
    // policy seconds, about 2.5 s at this scale, well within the ten-second limit.
    ASSERT_TRUE(eventually([&] { return recorder->waits().size() >= 8; })) << describe(recorder->statesNow());
    const auto waits = recorder->waits();
    // The delay doubles each time; after 32 it would be 64, which the ceiling turns into 60, and
    // there it stays.
    EXPECT_EQ(std::vector<double>(waits.begin(), waits.begin() + 8), (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60}));
    EXPECT_TRUE(recorder->logged("E task completed with error: http(\"websocket upgrade refused: 401 Unauthorized\")"));
    EXPECT_TRUE(recorder->logged("- presence reconnect in 60s (websocket upgrade refused: 401 Unauthorized)"));

    service.refuseUpgrades(0);
    // The client may still be sitting out a 60 s wait here, which is 1.2 s in real time.
    ASSERT_TRUE(online());
    const auto before = recorder->waits().size();
    service.abort();
    ASSERT_TRUE(eventually([&] { return recorder->waits().size() > before; }));
    // The message received in between reset the delay, so this loss waits 1 s and not 60.
    EXPECT_EQ(recorder->waits().back(), 1);
    EXPECT_TRUE(online(2));
}

// The client starts in the belief that it is registered. The refusal makes it send `reg` on the
// second attempt, and after the close it sends `reg` again although the service knows the rid by
// then.
TEST_F(PresenceClientTest, RegistersAgainAfterEveryLoss) {
    FakeRendezvousService service; // knows no rid yet: a check-in without reg is refused
    auto client = make(service.baseURL(), false);
    client->start();
    ASSERT_TRUE(online());
    service.close(4000, "bye");
    ASSERT_TRUE(online(2));

    const auto checkIns = service.checkIns();
    // One refused attempt, one accepted after the refusal and one accepted after the close.
    ASSERT_EQ(checkIns.size(), 3u);
    EXPECT_EQ(checkIns[0].refusal, "unknown rid");
    EXPECT_EQ(checkIns[0].query.size(), 3u); // rid, ts, sig
    // `reg` is the fourth parameter, appended after rid, ts and sig; the service checks this order
    // too.
    for (std::size_t i : {1u, 2u}) {
        EXPECT_EQ(checkIns[i].refusal, "") << i;
        ASSERT_EQ(checkIns[i].query.size(), 4u) << i;
        EXPECT_EQ(checkIns[i].query[3].first, "reg") << i;
    }
    EXPECT_TRUE(recorder->logged("- check-in connecting rid=" + keys.rid().substr(0, 8) + "\xE2\x80\xA6 reg=false"));
}

// Ends the same client's connection in six ways, one after the other, and expects a single loss
// with the right code and reason for each.
TEST_F(PresenceClientTest, APeerCloseOrACutLinkIsHandledOnceWithItsReason) {
    FakeRendezvousService service;
    auto client = make(service.baseURL());
    client->start();
    ASSERT_TRUE(online());

    struct Case {
        std::function<void()> end;
        const char* offline;
        const char* reconnect;
    };
    // 1006 is the WebSocket code for a link that ended without a close frame; it is never sent by
    // a peer. An empty reason is replaced by "close" and the code, so the reconnect line always
    // names a cause.
    const Case cases[] = {
        {[&] { service.abort(); }, "E presence offline code=1006 reason=close 1006", "- presence reconnect in 1s (close 1006)"},
        {[&] { service.close(4000, ""); }, "E presence offline code=4000 reason=close 4000", "(close 4000)"},
        {[&] { service.close(4001, "maintenance"); }, "E presence offline code=4001 reason=maintenance",
         "- presence reconnect in 1s (maintenance)"},
        // A close frame is the peer's close, whether or not TLS is closed properly after it.
        {[&] { service.closeWithoutTLSClose(1000, "bye"); }, "E presence offline code=1000 reason=bye",
         "- presence reconnect in 1s (bye)"},
        {[&] { service.closeWithoutTLSClose(4003, ""); }, "E presence offline code=4003 reason=close 4003",
         "(close 4003)"},
        // A peer echoing the registration value back does not get it into the log.
        {[&] { service.close(4002, keys.registrationHex()); }, "E presence offline code=4002 reason=<redacted>", "(<redacted>)"},
    };
    // The client has been online once already, so the first pass waits for the second online
    // report.
    std::size_t round = 1;
    for (const auto& c : cases) {
        // Read before the connection is ended, so that a loss handled twice, for example once for
        // the close frame and once for the TCP end, shows up as an increase of two.
        const auto lossesBefore = recorder->waits().size();
        c.end();
        ASSERT_TRUE(online(++round)) << c.offline;
        // The log is kept across the cases, which works because each case expects a text that no
        // other case produces.
        EXPECT_TRUE(recorder->logged(c.offline)) << describe(recorder->logsNow());
        EXPECT_TRUE(recorder->logged(c.reconnect)) << c.reconnect;
        EXPECT_EQ(recorder->waits().size(), lossesBefore + 1) << c.offline; // one loss, one reconnect
    }
    EXPECT_TRUE(recorder->logged("E didClose code=4001 reason=maintenance"));
    EXPECT_TRUE(recorder->logged("E didClose code=1000 reason=bye"));
    // After a close frame the abrupt end of TCP must not replace the peer's code 1000 with 1006.
    EXPECT_FALSE(recorder->logged("E presence offline code=1006 reason=bye"));
}

// Calling start() on a running client replaces its connection. Errors still arriving from the old
// one must not change the state or set off a reconnect of the new one.
TEST_F(PresenceClientTest, LateFailuresOfAReplacedConnectionAreIgnored) {
    FakeRendezvousService service;
    auto client = make(service.baseURL());
    client->start();
    ASSERT_TRUE(online());
    client->start(); // tears the first connection down with "reconnect"
    ASSERT_TRUE(online(2));
    // The close frame of the old connection travels independently of the new check-in, so it may
    // arrive after the client is online again.
    ASSERT_TRUE(eventually([&] { return !service.closes().empty(); }));
    EXPECT_EQ(service.closes()[0], (FakeRendezvousService::Close{1001, "reconnect"}));
    // Gives late errors time to surface. The first retry takes only 20 ms at this scale, so a
    // wrongly handled one would appear in the states below.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(recorder->statesNow(),
              (std::vector<State>{State::connecting(), State::online(), State::connecting(), State::online()}));
    EXPECT_FALSE(recorder->logged("presence offline"));
}

// Covers stop() in two situations, on an open connection, where the peer gets a close frame, and
// during a back-off, where only the pending retry has to be cancelled.
TEST_F(PresenceClientTest, StopClosesAndAStopWhileWaitingMeansNoReconnect) {
    FakeRendezvousService service;
    {
        auto client = make(service.baseURL());
        client->start();
        ASSERT_TRUE(online());
        client->stop();
        ASSERT_TRUE(eventually([&] { return !service.closes().empty(); }));
        EXPECT_EQ(service.closes()[0], (FakeRendezvousService::Close{1001, "client stop"}));
        EXPECT_EQ(recorder->statesNow().back(), State::stopped());
    }

    // The second client starts with an empty record, so the counts below are its own.
    recorder = std::make_shared<Recorder>();
    service.refuseUpgrades(429);
    auto client = make(service.baseURL(), true, 0.5); // the first wait is 500 ms
    client->start();
    ASSERT_TRUE(eventually([&] { return recorder->waits().size() == 1; }));
    client->stop();
    ASSERT_TRUE(eventually([&] { return recorder->count(State::stopped()) == 1; }));
    const auto checkIns = service.checkIns().size();
    // 800 ms is longer than the 500 ms wait, so a timer that survived stop() would have produced
    // another check-in by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    EXPECT_EQ(service.checkIns().size(), checkIns);
    // The reported wait is 1 although it lasts 500 ms, because reports carry the unscaled delay.
    EXPECT_EQ(recorder->statesNow(), (std::vector<State>{State::connecting(), State::waiting(1), State::stopped()}));

    client->start(); // and it can start again
    ASSERT_TRUE(eventually([&] { return recorder->count(State::connecting()) == 2; }));
}

// The owner lets go of the client right after stop(), as the controller does: the goodbye and
// the stopped report still happen, every time.
TEST_F(PresenceClientTest, AStopSaysGoodbyeWhenTheOwnerLetsGoAtOnce) {
    FakeRendezvousService service;
    // Repeated because the outcome depends on how releasing the client falls in time with the
    // closing handshake; one run could pass by luck.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE(run);
        recorder = std::make_shared<Recorder>();
        // With real-time delays no ping timeout or retry falls into the short run, so the states
        // come from start and stop alone.
        auto client = make(service.baseURL(), true, 1.0);
        client->start();
        ASSERT_TRUE(online());
        // The service keeps the closes of earlier runs, so only an increase proves that this run
        // said goodbye.
        const auto before = service.closes().size();
        std::atomic<bool> closed{false};
        client->stop([&closed] { closed = true; });
        // From here the test holds no reference, so the close frame, the stopped report and the
        // callback must not depend on the owner keeping the client.
        client.reset();
        ASSERT_TRUE(eventually([&] { return service.closes().size() > before; }));
        EXPECT_EQ(service.closes().back(), (FakeRendezvousService::Close{1001, "client stop"}));
        ASSERT_TRUE(eventually([&] { return closed.load(); })) << "the close's end is reported";
        EXPECT_EQ(recorder->statesNow(), (std::vector<State>{State::connecting(), State::online(), State::stopped()}));
    }
}

// The TCP link stays up and no error is reported by it, so only the missing pongs can reveal the
// loss. The limit of 40 s is 0.8 s at this scale.
TEST_F(PresenceClientTest, ASilentPeerIsTakenForLost) {
    FakeRendezvousService service;
    auto client = make(service.baseURL());
    client->start();
    ASSERT_TRUE(online());
    service.goSilent();
    ASSERT_TRUE(eventually([&] { return !recorder->waits().empty(); })) << describe(recorder->statesNow());
    EXPECT_EQ(recorder->waits()[0], 1);
    EXPECT_TRUE(recorder->logged("E ping failed: timeout(\"no pong for 40 s\")")) << describe(recorder->logsNow());
    // The code is logged as "?" because neither a close frame nor a cut link supplied one.
    EXPECT_TRUE(recorder->logged("E presence offline code=? reason=ping failed: no pong for 40 s"));
    EXPECT_TRUE(online(2)); // the next connection is answered again
}

// An unusable URL ends in the stopped state straight away, with no connecting report and no retry.
TEST_F(PresenceClientTest, DialsNothingWithoutAUsableRendezvousURL) {
    // Serves as a witness: its port is the target of the cleartext URL, and its connection count
    // shows that nothing was dialled.
    FakeRendezvousService service;
    const std::string cleartext = "http://127.0.0.1:" + std::to_string(service.port()) + "/rv/";
    for (const std::string& base : {std::string(), cleartext, RendezvousConfig::builtInBaseURL()}) {
        // A non-empty built-in URL would be a real target, so it is skipped; an empty one goes
        // through the same check as the first entry.
        if (base == RendezvousConfig::builtInBaseURL() && !base.empty()) continue; // a build with a URL set
        recorder = std::make_shared<Recorder>();
        auto client = make(base);
        client->start();
        ASSERT_TRUE(eventually([&] { return !recorder->statesNow().empty(); })) << base;
        // Leaves time for a connection or a second state to appear before their absence is
        // checked.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(recorder->statesNow(), std::vector<State>{State::stopped()}) << base;
        EXPECT_TRUE(recorder->logged(base.empty() ? "E check-in not started: not configured"
                                                  : "E check-in not started: refusing a cleartext"))
            << describe(recorder->logsNow());
    }
    EXPECT_EQ(service.tcpConnections(), 0u);
}

// Checks that the service really judges the check-ins, on which the other tests rely when they
// read an empty refusal as proof of a correct request.
TEST_F(PresenceClientTest, TheServiceRefusesAStaleTimeStampAndAWrongPath) {
    FakeRendezvousService service;
    struct Case {
        std::string base;
        std::chrono::seconds skew;
        const char* refusal;
    };
    const std::string root = "https://127.0.0.1:" + std::to_string(service.port());
    // The service's default window is 300 s, so 301 s lies just outside it in either direction,
    // while a clock 290 s behind is accepted with 10 s to spare.
    const Case cases[] = {
        {service.baseURL(), std::chrono::seconds(-301), "ts outside the window"},
        {service.baseURL(), std::chrono::seconds(301), "ts outside the window"},
        {root + "/other/", std::chrono::seconds(0), "wrong path"},
        {service.baseURL(), std::chrono::seconds(-290), ""},
    };
    for (const auto& c : cases) {
        recorder = std::make_shared<Recorder>();
        // Must come before make(), which copies the skew into the client's clock.
        clockSkew = c.skew;
        auto client = make(c.base);
        // One service handles all cases and its list keeps growing, so this count is also the
        // index of the new client's first check-in.
        const auto before = service.checkIns().size();
        client->start();
        ASSERT_TRUE(eventually([&] { return service.checkIns().size() > before; })) << c.base;
        EXPECT_EQ(service.checkIns()[before].refusal, c.refusal) << c.base;
        // A refused client goes into back-off; an empty refusal text means the check-in was
        // accepted and the client gets online.
        if (*c.refusal) {
            EXPECT_TRUE(eventually([&] { return !recorder->waits().empty(); })) << c.base;
        } else {
            EXPECT_TRUE(online()) << c.base;
        }
    }
}
