/*
 * Pins down the rules of the Mac's presence connection as pure functions, without a network or a
 * service. A base URL is first judged for use at all, then turned into a signed WebSocket check-in
 * address; incoming text is turned into a session offer or into nothing, and after a close the
 * policy picks the next state and delay. The URL tests share one key and a fixed clock, so whole
 * strings can be compared. Expected signatures come from the same RelayKeys calls, so these tests
 * prove which values are signed, not that the signing itself is correct.
 */
#include "relay/MacPresenceClient.hpp"
#include "relay/PresencePolicy.hpp"

#include <gtest/gtest.h>

using namespace veltrik;

namespace {

const RelayKeys keys(Bytes(32, 0x42));
constexpr std::int64_t now = 1700000123;

// The clock is fixed 999 milliseconds past the second. Rounding to the nearest second would give
// 1700000124, while the expected query holds 1700000123, so each URL built from this also checks
// that the fraction is cut off.
RendezvousConfig at(std::string base) {
    return {std::move(base), [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(now * 1000 + 999)); }};
}

// Builds the expected query in its exact order, since the tests compare whole strings. The
// registration value comes last and is not among the signed arguments, so the signature is the
// same with and without it.
std::string query(bool registering) {
    std::string q = "rid=" + keys.rid() + "&ts=1700000123&sig=" + keys.sign(RelayRole::mac, "checkin", now);
    if (registering) q += "&reg=" + keys.registrationHex();
    return q;
}

} // namespace

TEST(PresenceCheckInURL, FollowsTheSchemePathAndQueryRules) {
    struct Case {
        const char* base;
        const char* expected; // before the query
    };
    // An exact "http" becomes ws and each other scheme in the table becomes wss. One trailing
    // slash is absorbed, the old query and fragment are dropped, and port and percent escapes stay
    // as written, even the default port 443. The path is added without looking at what the base
    // ends with, so a base ending in "/v1" yields "/v1/v1/mac/ws".
    const Case cases[] = {
        {"https://rv.example", "wss://rv.example/v1/mac/ws"},
        {"https://rv.example/", "wss://rv.example/v1/mac/ws"},
        {"http://rv.example", "ws://rv.example/v1/mac/ws"},
        {"HTTP://rv.example", "wss://rv.example/v1/mac/ws"}, // only the exact "http" is cleartext
        {"ftp://rv.example", "wss://rv.example/v1/mac/ws"},
        {"//rv.example/base", "wss://rv.example/base/v1/mac/ws"},
        {"https://rv.example/base", "wss://rv.example/base/v1/mac/ws"},
        {"https://rv.example/a/b/", "wss://rv.example/a/b/v1/mac/ws"},
        {"https://127.0.0.1:8443/rv/?old=1#part", "wss://127.0.0.1:8443/rv/v1/mac/ws"},
        {"https://[::1]:9/", "wss://[::1]:9/v1/mac/ws"},
        {"https://rv.example?x=1", "wss://rv.example/v1/mac/ws"},
        {"https://rv.example:443/rv", "wss://rv.example:443/rv/v1/mac/ws"},
        {"wss://rv.example/rv/", "wss://rv.example/rv/v1/mac/ws"},
        {"ws://rv.example", "wss://rv.example/v1/mac/ws"},
        {"https://rv.example/a%20b/v1", "wss://rv.example/a%20b/v1/v1/mac/ws"},
    };
    for (const auto& c : cases) {
        // Both forms are tried on each base, because the registration flag may change only the
        // query and not the address before it.
        for (bool registering : {false, true}) {
            const auto url = MacPresenceClient::checkInURL(keys, at(c.base), registering);
            ASSERT_TRUE(url) << c.base;
            EXPECT_EQ(*url, std::string(c.expected) + "?" + query(registering)) << c.base;
        }
    }
    // A space in the host makes the base unparsable. The answer is then an empty optional, not an
    // exception, so the caller has to test it.
    EXPECT_EQ(MacPresenceClient::checkInURL(keys, at("https://rv example"), false), std::nullopt);
}

// Minus 1500 milliseconds is minus 1.5 seconds, which becomes -1; rounding down would give -2. The
// signature must be made over the same truncated number that is sent.
TEST(PresenceCheckInURL, TimeStampIsWholeSecondsTowardZero) {
    RendezvousConfig before = at("https://rv.example");
    before.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(-1500)); };
    const auto url = MacPresenceClient::checkInURL(keys, before, false);
    ASSERT_TRUE(url);
    // Looking for the number together with the "&sig=" that follows it keeps a longer number such
    // as -15 from matching.
    EXPECT_NE(url->find("&ts=-1&sig=" + keys.sign(RelayRole::mac, "checkin", -1)), std::string::npos) << *url;

    // The values sit around the points where truncation and rounding down differ: -500 gives 0
    // rather than -1, and 999 gives 0 rather than 1, while an exact -1000 stays -1.
    const struct {
        std::chrono::milliseconds at;
        std::int64_t ts;
    } stamps[] = {{std::chrono::milliseconds(0), 0}, {std::chrono::milliseconds(-500), 0},
                  {std::chrono::milliseconds(999), 0}, {std::chrono::milliseconds(-1000), -1},
                  {std::chrono::milliseconds(1700000000000), 1700000000}};
    for (const auto& s : stamps) {
        // The time is captured by value, so the stored clock does not depend on the loop variable.
        before.clock = [at = s.at] { return std::chrono::system_clock::time_point(at); };
        const auto stamped = MacPresenceClient::checkInURL(keys, before, false);
        ASSERT_TRUE(stamped);
        const std::string expected = "wss://rv.example/v1/mac/ws?rid=" + keys.rid() + "&ts=" + std::to_string(s.ts) +
                                     "&sig=" + keys.sign(RelayRole::mac, "checkin", s.ts);
        EXPECT_EQ(*stamped, expected) << s.at.count();
    }
}

TEST(PresenceConfiguration, RefusesWhatCannotCarryTheRegistrationSafely) {
    EXPECT_EQ(MacPresenceClient::configurationProblem(at("")), "not configured");
    EXPECT_EQ(MacPresenceClient::configurationProblem(at("https://rv.example/rv/")), std::nullopt);
    EXPECT_EQ(MacPresenceClient::configurationProblem(at("wss://rv.example")), std::nullopt);
    // checkInURL would turn such a base into a ws address without complaint, so the refusal of
    // cleartext rests on this check, and loopback gets no exception. With value_or a missing
    // problem becomes an empty text, in which the search fails, so an accepted base fails the
    // test.
    for (const char* bad : {"http://rv.example", "http://127.0.0.1:8080/"})
        EXPECT_NE(MacPresenceClient::configurationProblem(at(bad)).value_or("").find("cleartext"), std::string::npos) << bad;
    // No scheme, no host and a space in the host share one message, which differs from the one for
    // an empty base.
    for (const char* bad : {"rv.example/rv", "https://", "https://rv example"})
        EXPECT_NE(MacPresenceClient::configurationProblem(at(bad)).value_or("").find("not a URL"), std::string::npos) << bad;
}

TEST(PresenceConfiguration, BuiltInURLIsTheBuildSetting) {
    EXPECT_EQ(RendezvousConfig::builtInBaseURL(), VELTRIK_BUILT_IN_RENDEZVOUS_URL);
    // The address depends on how the build was configured, so this second expectation applies just
    // to builds that leave it empty.
    if (RendezvousConfig::builtInBaseURL().empty()) {
        EXPECT_EQ(MacPresenceClient::configurationProblem(RendezvousConfig::builtIn()), "not configured");
    }
}

TEST(PresenceParseOffer, YieldsOffersOnlyFromSessionMessages) {
    const RelaySessionOffer offer{"s-1", "tk", {"r-1", "relay.example", 443}};
    // An unknown key beside the expected ones, here "x", does not spoil the message, so the
    // service can add fields.
    EXPECT_EQ(MacPresenceClient::parseOffer(
                  R"({"type":"session","sid":"s-1","ticket":"tk","relay":{"id":"r-1","host":"relay.example","port":443},"x":1})"),
              offer);
    // The header may come anywhere in the object; the relay may carry keys of its own.
    EXPECT_EQ(MacPresenceClient::parseOffer(
                  R"({"sid":"s-1","relay":{"port":443,"host":"relay.example","id":"r-1","region":"eu"},"ticket":"tk","type":"session"})"),
              offer);
    // Each of these must give no offer and must not throw, since an exception would fail the test
    // as well. The type has to be the string "session" exactly, without other case or a trailing
    // blank. Text after the closing brace spoils the message, a missing field does too, and port
    // 70000 is refused because a port ends at 65535.
    for (const char* none : {
             R"({"type":"pong"})",
             R"({"type":"Session","sid":"s-1","ticket":"tk","relay":{"id":"r-1","host":"relay.example","port":443}})",
             R"({"sid":"s-1","ticket":"tk","relay":{"id":"r-1","host":"relay.example","port":443}})",
             R"({"type":"session","sid":"s-1","relay":{"id":"r-1","host":"relay.example","port":443}})",
             R"({"type":"session","sid":"s-1","ticket":"tk","relay":{"id":"r-1","host":"relay.example","port":70000}})",
             R"({"type":7})",
             R"(["session"])",
             "ping",
             "",
             "{\"type\":\"session\"",
             R"({"type":null,"sid":"s-1","ticket":"tk","relay":{"id":"r-1","host":"relay.example","port":443}})",
             R"({"type":["session"],"sid":"s-1","ticket":"tk","relay":{"id":"r-1","host":"relay.example","port":443}})",
             R"({"type":"session ","sid":"s-1","ticket":"tk","relay":{"id":"r-1","host":"relay.example","port":443}})",
             R"({"type":"session","sid":"s-1","ticket":"tk","relay":{"id":"r-1","host":"relay.example","port":443}} x)",
             R"({"type":"session","sid":"s-1","ticket":"tk","relay":{"id":"r-1","port":443}})",
             R"({"type":"session","sid":"s-1","ticket":"tk"})",
             R"("session")",
         })
        EXPECT_EQ(MacPresenceClient::parseOffer(none), std::nullopt) << none;
}

TEST(PresencePolicy, BacksOffToAMinuteAndTellsTheStateAfterAClose) {
    std::vector<double> waits;
    double backoff = 1;
    // The delay is recorded before it is advanced, so the list starts with the initial 1. After 32
    // the doubled value would be 64 and is held at 60, where it stays.
    for (int i = 0; i < 9; ++i) {
        waits.push_back(backoff);
        backoff = PresencePolicy::nextBackoff(backoff);
    }
    EXPECT_EQ(waits, (std::vector<double>{1, 2, 4, 8, 16, 32, 60, 60, 60}));
    EXPECT_EQ(PresencePolicy::nextBackoff(0.25), 2);
    // The input is raised to at least 1 before doubling, so 0, -3 and 1 all give 2, while 1.5
    // gives 3. On the upper side 29.5 gives 59, 30 reaches 60 exactly and 31 would be 62 but is
    // capped.
    const std::pair<double, double> steps[] = {{0, 2}, {-3, 2}, {1, 2}, {1.5, 3}, {29.5, 59}, {30, 60}, {31, 60}, {45, 60}, {60, 60}};
    for (const auto& [from, to] : steps) EXPECT_EQ(PresencePolicy::nextBackoff(from), to) << from;
    // The flag alone decides between waiting and stopped; when it is false the delay is ignored.
    EXPECT_EQ(PresencePolicy::stateAfterClose(true, 4), MacPresenceClient::State::waiting(4));
    EXPECT_EQ(PresencePolicy::stateAfterClose(false, 4), MacPresenceClient::State::stopped());
    // Equality includes the delay, so two waiting states with different delays count as a change
    // of state.
    EXPECT_FALSE(MacPresenceClient::State::waiting(1) == MacPresenceClient::State::waiting(2));
    EXPECT_EQ(MacPresenceClient::State::waiting(2).description(), "waiting(retryIn: 2.0)");
    EXPECT_EQ(PresencePolicy::pingInterval, 20);
    EXPECT_EQ(PresencePolicy::sessionTimeout, 604800);
}

TEST(PresenceCloseReason, KeepsWholeCharactersWithinTheFrame) {
    const auto repeat = [](std::string_view s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        const char* name;
        std::string reason, expected;
    };
    // Three four-byte emoji are held together by two three-byte joiners: 12 plus 6 bytes. A cut
    // between code points would tear this into separate pictures, which is what the case using it
    // guards against.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7"; // 18 bytes, one character
    // Two limits apply to valid text, 120 characters and 123 bytes, and the tighter one wins. For
    // two-byte letters 61 take 122 bytes and one more would need 124; 41 accented pairs of three
    // bytes fill 123 exactly. After 110 letters the family would end at 128, so it goes entirely,
    // although its first two people would have fitted. Invalid text follows bytes alone: byte 123
    // would split the pair, so 122 remain.
    const Case cases[] = {
        {"short", "client stop", "client stop"},
        {"empty", "", ""},
        {"200 ASCII characters: the first 120", repeat("a", 200), repeat("a", 120)},
        {"200 two-byte characters: 61 fit in 123 bytes", repeat("\xC3\xA9", 200), repeat("\xC3\xA9", 61)},
        {"e and a combining accent stay together", repeat("e\xCC\x81", 50), repeat("e\xCC\x81", 41)},
        {"a cluster that would cross the limit is left out", repeat("a", 110) + family, repeat("a", 110)},
        {"not UTF-8: cut before a continuation byte", repeat("a", 122) + "\xC3\xA9\xFF", repeat("a", 122)},
    };
    for (const auto& c : cases) {
        const auto cut = MacPresenceClient::closeReason(c.reason);
        EXPECT_EQ(cut, c.expected) << c.name;
        // A WebSocket control frame holds at most 125 bytes, two of which are the close code. The
        // bound is checked apart from the expected text, so a wrong table entry cannot hide a
        // frame that is too long.
        EXPECT_LE(cut.size(), 123u) << c.name;
    }
}
