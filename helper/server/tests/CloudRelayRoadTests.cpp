// The whole cloud-relay road on loopback: a rendezvous service that hands out live offers and a
// relay that pairs the two dials of a session. The helper half is the presence client, the
// server's dial and its bridge into the relay target; the controller half is the phone client,
// a dial with the pinned relay certificate and the loopback forwarder, through which the test
// controller runs an ordinary TLS-PSK session.
#include "helper/server/tests/SessionHarness.hpp"
#include "relay/MacPresenceClient.hpp"
#include "relay/PhoneRendezvousClient.hpp"
#include "relay/RelayLoopbackForwarder.hpp"
#include "relay/testing/FakeRelay.hpp"
#include "relay/testing/FakeRendezvousService.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>

using namespace veltrik;
using namespace veltrik::testing;
using veltrik::test::FakeRelay;
using veltrik::test::FakeRendezvousService;
using veltrik::test::TestPKI;

namespace {

RelayTrust testAuthority() { return RelayTrust::anchors(TestPKI::shared().authority().certificatePEM); }

std::shared_ptr<RelayDialer> loopbackDialer() {
    RelayDialer::Options options;
    options.allowLocalHosts = true;
    options.systemTrust = testAuthority();
    return RelayDialer::make(options);
}

RendezvousConfig configFor(const FakeRendezvousService& service) {
    return {service.baseURL(), [] { return std::chrono::system_clock::now(); }};
}

// Both halves of the road, up to a running relayed session.
struct Road {
    Road() : relay(pairing()) {
        harness.relayDialer = loopbackDialer();
        harness.start();
        // Live offers: a connect mints a session, offers it to the Mac and answers the phone.
        service.setHttpHandler([this](const FakeRendezvousService::HttpRequest& request) {
            if (request.target != "/rv/v1/phone/connect") return FakeRendezvousService::HttpReply{404, "", {}};
            nlohmann::json offer = {{"type", "session"}, {"sid", "sid-road"}, {"ticket", "ticket-road"},
                                    {"relay", {{"id", "relay-1"}, {"host", "127.0.0.1"}, {"port", relay.port()}}}};
            service.push(offer.dump());
            return FakeRendezvousService::HttpReply{200, offer.dump(), {}};
        });
        MacPresenceClient::Options options;
        options.trust = testAuthority();
        presence = MacPresenceClient::make(RelayKeys(harness.identity.key), configFor(service), true, options);
        std::weak_ptr<HelperServer> server = harness.server;
        presence->onOffer = [server](const RelaySessionOffer& offer) {
            if (auto s = server.lock()) s->bridgeCloudSession(offer);
        };
        presence->onState = [this](const MacPresenceClient::State& state) {
            if (state == MacPresenceClient::State::online()) online = true;
        };
        presence->start();
    }
    ~Road() {
        if (forwarder) forwarder->stop();
        presence->stop();
    }

    static FakeRelay::Options pairing() {
        FakeRelay::Options options;
        options.pairing = true;
        return options;
    }

    void connectPhone() {
        PhoneRendezvousClient::Session session;
        session.trust = testAuthority();
        const PhoneRendezvousClient phone(RelayKeys(harness.identity.key), configFor(service), session);
        const auto offer = phone.connect();
        ASSERT_EQ(offer.sid, "sid-road");
        RelayDialer::Options options;
        options.allowLocalHosts = true;
        auto promise = std::make_shared<std::promise<RelayDialer::Result>>();
        auto future = promise->get_future();
        RelayDialer::make(options)->dial(offer, RelayTrust::pinned(TestPKI::shared().localhostLeaf().certificateDER, "localhost"),
                                         20, [promise](RelayDialer::Result result) { promise->set_value(std::move(result)); });
        auto result = future.get();
        if (const auto* error = std::get_if<RelayError>(&result)) FAIL() << error->description();
        if (const auto* error = std::get_if<NetworkError>(&result)) FAIL() << error->description();
        auto started = RelayLoopbackForwarder::start(std::move(std::get<RelayLink>(result)));
        forwarder = started.forwarder;
        forwarder->onClose = [this] { phoneClosed = true; };
        controller = harness.controller(TestController::defaultHello(), true, started.port);
    }

    Harness harness;
    FakeRendezvousService service;
    FakeRelay relay;
    std::shared_ptr<MacPresenceClient> presence;
    std::atomic<bool> online{false}, phoneClosed{false};
    std::shared_ptr<RelayLoopbackForwarder> forwarder;
    std::unique_ptr<TestController> controller;
};

} // namespace

TEST(CloudRelayRoad, AnOfferBecomesARelayedSessionThatStreams) {
    ConsoleCapture console;
    Road road;
    ASSERT_TRUE(FakeRendezvousService::waitUntil([&] { return road.online.load(); }, 20));
    ASSERT_NO_FATAL_FAILURE(road.connectPhone()) << console.text();
    ASSERT_TRUE(road.controller->waitFor([](const auto& s) { return !s.hellos.empty() && s.decoded >= 2; }));
    EXPECT_EQ(road.controller->state().hellos.front().macName, "Test Mac");
    EXPECT_EQ(road.relay.pairs(), 1u);
    EXPECT_EQ(road.harness.server->cloudBridgeCount(), 1u);
    EXPECT_TRUE(console.contains("cloud relay: session sid-road bridged via 127.0.0.1"));
    EXPECT_TRUE(console.contains("via Tailscale relay (remote)"));
    // The ticket is never printed.
    EXPECT_FALSE(console.contains("ticket-road"));

    // The controller's end goes away: the helper's bridge closes too.
    road.controller->cancel();
    EXPECT_TRUE(FakeRendezvousService::waitUntil([&] { return road.harness.server->cloudBridgeCount() == 0; }, 20));
    EXPECT_TRUE(FakeRendezvousService::waitUntil([&] { return road.phoneClosed.load(); }, 20));
    // The line follows the bridge's removal.
    EXPECT_TRUE(FakeRendezvousService::waitUntil([&] { return console.contains("cloud relay: session sid-road closed"); }, 20));
}

TEST(CloudRelayRoad, StoppingTheHelperClosesThePhonesEnd) {
    Road road;
    ASSERT_TRUE(FakeRendezvousService::waitUntil([&] { return road.online.load(); }, 20));
    ASSERT_NO_FATAL_FAILURE(road.connectPhone());
    ASSERT_TRUE(road.controller->waitFor([](const auto& s) { return !s.hellos.empty(); }));
    road.harness.server->stop();
    EXPECT_TRUE(road.controller->waitFor([](const auto& s) { return s.closed; }, 20));
    EXPECT_TRUE(FakeRendezvousService::waitUntil([&] { return road.phoneClosed.load(); }, 20));
}
