/*
 * Pins down the values that relay code passes around: errors, session offers and presence. Errors
 * are built through their factory functions and compared by text and by equality. Offers go from
 * JSON to the struct and back, with malformed input expected to end in RelayDecodingError.
 * Presence is compared with and without its time. Everything runs in memory, without sockets or
 * waiting, and no test depends on another.
 */
#include "relay/RelayError.hpp"
#include "relay/RelayPresence.hpp"
#include "relay/RelaySessionOffer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

using namespace veltrik;

// String payloads appear in quotes, with inner quotes escaped, so handshake "failed" is printed as
// tls("handshake \"failed\""). An empty payload still shows its quotes, and numbers stand bare,
// negative ones included.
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
        {RelayError::unauthorized("bad sig"), "unauthorized(\"bad sig\")"},
        {RelayError::http(0, "no response"), "http(0, \"no response\")"},
        {RelayError::rateLimited(-1), "rateLimited(retryAfter: -1)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.description(), c.text);
        // what() must give the same text as description(), so a handler that knows only
        // std::exception reports the full case.
        EXPECT_STREQ(c.error.what(), c.text);
    }
}

// Both halves count: relayRefused and relayProtocol differ although each carries "a", and http(0)
// differs by its message alone.
TEST(RelayError, EqualsOnlyTheSameCaseWithTheSamePayload) {
    EXPECT_EQ(RelayError::relayRefused("a"), RelayError::relayRefused("a"));
    EXPECT_FALSE(RelayError::relayRefused("a") == RelayError::relayProtocol("a"));
    EXPECT_EQ(RelayError::http(0, "no response"), RelayError::http(0, "no response"));
    EXPECT_FALSE(RelayError::http(0, "no response") == RelayError::http(0, ""));
    EXPECT_FALSE(RelayError::macOffline() == RelayError::timeout());
    EXPECT_FALSE(RelayError::rateLimited(5) == RelayError::rateLimited(6));
    EXPECT_FALSE(RelayError::unauthorized("") == RelayError::tls(""));
}

TEST(RelaySessionOffer, DecodesStrictlyAndIgnoresUnknownKeys) {
    // The port is taken as a JSON value, not a number, so the same builder can also produce the
    // wrong types tried below.
    const auto withPort = [](nlohmann::json port) {
        return nlohmann::json{{"sid", "s1"}, {"ticket", "t1"}, {"relay", {{"id", "r1"}, {"host", "relay.example"}, {"port", port}}}};
    };
    // 65535 is the highest port accepted; 65536 is among the failures below.
    const RelaySessionOffer expected{"s1", "t1", {"r1", "relay.example", 65535}};
    EXPECT_EQ(RelaySessionOffer::fromJSON(withPort(65535)), expected);
    EXPECT_EQ(RelaySessionOffer::fromJSON(withPort(0)).relay.port, 0);
    // The JSON library stores 443.0 as a floating-point number, so a decoder that tested only for
    // integer types would refuse it. 443.5 has to fail.
    EXPECT_EQ(RelaySessionOffer::fromJSON(withPort(443.0)).relay.port, 443); // a whole number all the same

    auto extra = withPort(65535);
    extra["type"] = "session";
    extra["expires"] = 30;
    extra["relay"]["region"] = "eu";
    EXPECT_EQ(RelaySessionOffer::fromJSON(extra), expected);

    // Removes one top-level key from an otherwise valid offer, so a failure can come only from
    // that key. The next helper does the same inside the relay object.
    auto without = [&](const char* key) {
        auto j = withPort(443);
        j.erase(key);
        return j;
    };
    auto relayWithout = [&](const char* key) {
        auto j = withPort(443);
        j["relay"].erase(key);
        return j;
    };
    struct Bad {
        const char* name;
        nlohmann::json json;
    };
    // The range must be checked before the port is narrowed: cut to 16 bits, 65536 would become 0
    // and -1 would become 65535, both of which are accepted above. Text such as "443" is not
    // converted, and null counts as a wrong type.
    const Bad bad[] = {
        {"port 65536", withPort(65536)},
        {"port -1", withPort(-1)},
        {"port \"443\"", withPort("443")},
        {"port 443.5", withPort(443.5)},
        {"port null", withPort(nullptr)},
        {"no relay", without("relay")},
        {"no sid", without("sid")},
        {"no ticket", without("ticket")},
        {"relay without host", relayWithout("host")},
        {"relay without id", relayWithout("id")},
        {"relay without port", relayWithout("port")},
        {"relay not an object", [&] { auto j = withPort(443); j["relay"] = "relay.example:443"; return j; }()},
        {"sid a number", [&] { auto j = withPort(443); j["sid"] = 7; return j; }()},
        {"not an object", nlohmann::json::array({"s1", "t1"})},
    };
    // The exception type matters: an error of the JSON library's own escaping from fromJSON would
    // fail this check too.
    for (const auto& b : bad) EXPECT_THROW(RelaySessionOffer::fromJSON(b.json), RelayDecodingError) << b.name;
}

TEST(RelaySessionOffer, EncodesWhatItDecodes) {
    // A non-ASCII sid and a host full of colons must both survive the trip.
    const RelaySessionOffer offer{"sid \u00e9", "ticket", {"r", "::1", 8443}};
    const auto json = offer.toJSON();
    EXPECT_EQ(json["relay"]["port"], 8443);
    // Goes through dumped text and a fresh parse, so the escaping and the number format are
    // covered as well as the object in memory.
    EXPECT_EQ(RelaySessionOffer::fromJSON(nlohmann::json::parse(json.dump())), offer);
}

TEST(RelayPresence, EqualWhenBothTimesAreAbsentOrEqual) {
    const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    EXPECT_EQ((RelayPresence{true, std::nullopt}), (RelayPresence{true, std::nullopt}));
    EXPECT_EQ((RelayPresence{false, t}), (RelayPresence{false, t}));
    // An absent time equals only another absent time, and equal times do not make up for a
    // different first field.
    EXPECT_FALSE((RelayPresence{true, t}) == (RelayPresence{true, std::nullopt}));
    EXPECT_FALSE((RelayPresence{true, t}) == (RelayPresence{false, t}));
}
