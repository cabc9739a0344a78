#include "relay/RelayBridge.hpp"
#include "relay/RelayDialer.hpp"
#include "relay/RelayError.hpp"

#include <gtest/gtest.h>

#include <atomic>

using namespace veltrik;

TEST(RelayError, DescribesTheCaseWithItsPayload) {
    struct Case {
        RelayError error;
        const char* text;
    };
    const Case cases[] = {
        {RelayError::timeout(), "timeout"},
        {RelayError::macOffline(), "macOffline"},
        {RelayError::relayRefused("busy"), "relayRefused(\"busy\")"},
        {RelayError::relayProtocol("line too long"), "relayProtocol(\"line too long\")"},
        {RelayError::tls("handshake \"failed\""), "tls(\"handshake \\\"failed\\\"\")"},
        {RelayError::http(503, "down"), "http(503, \"down\")"},
        {RelayError::rateLimited(5), "rateLimited(retryAfter: 5)"},
        {RelayError::unauthorized(""), "unauthorized(\"\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.description(), c.text);
    EXPECT_EQ(RelayError::relayRefused("a"), RelayError::relayRefused("a"));
    EXPECT_FALSE(RelayError::relayRefused("a") == RelayError::relayProtocol("a"));
}

TEST(UnavailableRelay, DialFailsAndABridgeClosesAtOnce) {
    std::optional<RelayDialer::Result> result;
    RelayDialer::shared()->dial(RelaySessionOffer{"s1", "t", {"r", "relay.example", 443}}, RelayTrust::system(), 35.0,
                                [&](RelayDialer::Result r) { result = std::move(r); });
    ASSERT_TRUE(result);
    ASSERT_TRUE(std::holds_alternative<RelayError>(*result));

    struct Connection final : RelayConnection {
        void cancel() override { cancelled = true; }
        std::atomic<bool> cancelled{false};
    };
    auto connection = std::make_shared<Connection>();
    auto bridge = RelayBridge::make(connection, {1, 2, 3}, 40000);
    EXPECT_TRUE(connection->cancelled.load());
    int closes = 0;
    bridge->setOnClose([&] { ++closes; }); // closed already: called at once
    bridge->close();
    EXPECT_EQ(closes, 1);
}
