// The controller side's rendezvous client: its reply check as a table, then requests against the
// loopback rendezvous service.
#include "core/transport/NetworkError.hpp"
#include "relay/PhoneRendezvousClient.hpp"
#include "relay/RelayError.hpp"
#include "relay/testing/FakeRendezvousService.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

using namespace veltrik;
using namespace veltrik::test;
using Response = PhoneRendezvousClient::Response;

namespace {

// Flattens a check into one string the table can compare: "ok" when nothing is thrown, otherwise
// the error's own description, so kind and payload are tested together. Another exception type is
// not caught here, and GoogleTest would report it as a failure of the test.
std::string outcome(const std::optional<Response>& response, std::string_view body) {
    try {
        PhoneRendezvousClient::check(response, body);
        return "ok";
    } catch (const RelayError& error) {
        return error.description();
    }
}

Response status(int code, std::map<std::string, std::string> headers = {}) { return {code, std::move(headers)}; }

// The clients and the expected values are built from this same key material. That is what lets the
// tests recompute the rid and the signatures and compare them exactly.
const Bytes secret(32, 0x42);

// Each client trusts just the shared test authority and stamps requests with the real clock. The
// tests therefore cannot know the timestamp beforehand and have to read it back from the request.
PhoneRendezvousClient clientFor(const FakeRendezvousService& service) {
    RendezvousConfig config{service.baseURL(), [] { return std::chrono::system_clock::now(); }};
    PhoneRendezvousClient::Session session;
    session.trust = RelayTrust::anchors(TestPKI::shared().authority().certificatePEM);
    session.timeout = 10;
    return PhoneRendezvousClient(RelayKeys(secret), config, session);
}

} // namespace

TEST(PhoneRendezvousCheck, MapsEveryReplyToItsError) {
    struct Case {
        std::optional<Response> response;
        std::string body;
        std::string outcome;
    };
    // Among the codes here only 200 passes; even 204 is an error. A 404 means an offline Mac only
    // when the body's error text is exactly "mac offline", and an unusable body leaves the message
    // empty. For 429 the body's retryAfter wins over the header, and 60 is used when neither
    // yields a number: 30 in the body beats "5" in the header, while "+7" reads as 7 and " 12"
    // falls back to 60.
    const std::vector<Case> cases = {
        {status(200), "{}", "ok"},
        {std::nullopt, "", "http(0, \"no response\")"},
        {status(401), R"({"error": "bad signature"})", "unauthorized(\"bad signature\")"},
        {status(401), R"({"error": null})", "unauthorized(\"\")"},
        {status(404), R"({"error": "mac offline"})", "macOffline"},
        {status(404), R"({"error": "Mac Offline"})", "http(404, \"Mac Offline\")"},
        {status(404), "", "http(404, \"\")"},
        {status(404), "not json", "http(404, \"\")"},
        {status(429, {{"Retry-After", "5"}}), R"({"retryAfter": 30})", "rateLimited(retryAfter: 30)"},
        {status(429, {{"retry-after", "12"}}), "", "rateLimited(retryAfter: 12)"},
        {status(429, {{"RETRY-AFTER", "+7"}}), "", "rateLimited(retryAfter: 7)"},
        {status(429, {{"Retry-After", "-3"}}), "", "rateLimited(retryAfter: -3)"},
        {status(429, {{"Retry-After", "soon"}}), "", "rateLimited(retryAfter: 60)"},
        {status(429, {{"Retry-After", ""}}), "", "rateLimited(retryAfter: 60)"},
        {status(429, {{"Retry-After", "+-3"}}), "", "rateLimited(retryAfter: 60)"},
        {status(429, {{"Retry-After", " 12"}}), "", "rateLimited(retryAfter: 60)"},
        {status(429), "", "rateLimited(retryAfter: 60)"},
        // A retryAfter of the wrong type spoils the whole error body, so the header decides.
        {status(429, {{"Retry-After", "12"}}), R"({"retryAfter": "30"})", "rateLimited(retryAfter: 12)"},
        {status(429), R"({"error": "slow down", "retryAfter": null})", "rateLimited(retryAfter: 60)"},
        {status(204), "", "http(204, \"\")"},
        {status(302), R"({"error": "moved"})", "http(302, \"moved\")"},
        {status(500), R"({"error": "down"})", "http(500, \"down\")"},
        {status(500), R"({"error": 5})", "http(500, \"\")"},
        {status(503), "[1]", "http(503, \"\")"},
    };
    // A case without a response has no status to print, so the failure message shows 0, the same
    // code its expected error carries.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.response, c.body), c.outcome) << (c.response ? c.response->status : 0) << " " << c.body;
}

TEST(PhoneRendezvousCheck, PathsGoAfterTheBasePathAndTheQueryIsReplaced) {
    // The clock is left value-initialised because the URL rules take no time. The path is passed
    // without a leading slash, so joining it to the base is the function's job.
    const auto url = [](std::string base, std::string_view query) {
        return PhoneRendezvousClient::url({std::move(base), {}}, "v1/phone/presence", query);
    };
    // The base's trailing slash must not double: "/rv/" and "/rv" both lead to
    // "/rv/v1/phone/presence". The old query and the fragment go, the port stays, and an empty
    // query leaves no dangling question mark.
    EXPECT_EQ(url("https://rv.example/rv/", "a=1"), "https://rv.example/rv/v1/phone/presence?a=1");
    EXPECT_EQ(url("https://rv.example/rv?old=1#f", "a=1"), "https://rv.example/rv/v1/phone/presence?a=1");
    EXPECT_EQ(url("https://rv.example:8443", ""), "https://rv.example:8443/v1/phone/presence");
    // Unlike the check of a reply, a base that cannot be used is reported as
    // std::invalid_argument, so callers catching only RelayError would not see it.
    EXPECT_THROW(url("http://rv.example/", ""), std::invalid_argument);
    EXPECT_THROW(url("", ""), std::invalid_argument);
}

// The reply bodies alone, as they come from the network.
TEST(PhoneRendezvousReplies, PresenceBodies) {
    using std::chrono::milliseconds;
    struct Case {
        const char* body;
        std::optional<RelayPresence> presence; // none: a decoding error
    };
    // The wire value counts milliseconds from the epoch, so 250 is a quarter of a second after it
    // and -1000 is one second before it.
    const auto at = [](std::int64_t ms) { return std::chrono::system_clock::time_point(milliseconds(ms)); };
    // A null lastSeen is a valid answer without a time, but a value of the wrong type makes the
    // whole reply undecodable. The number 1 does not pass for the boolean true.
    const Case cases[] = {
        {R"({"online": true, "lastSeen": 250})", RelayPresence{true, at(250)}},
        {R"({"online": false, "lastSeen": null})", RelayPresence{false, std::nullopt}},
        {R"({"online": true, "lastSeen": -1000})", RelayPresence{true, at(-1000)}},
        // A time the clock cannot hold is no time at all, rather than an overflow.
        {R"({"online": true, "lastSeen": 1e300})", RelayPresence{true, std::nullopt}},
        {R"({"online": true, "lastSeen": -1e300})", RelayPresence{true, std::nullopt}},
        {R"({"online": 1})", std::nullopt},
        {R"({"online": true, "lastSeen": "250"})", std::nullopt},
        {"[true]", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.presence) {
            EXPECT_EQ(PhoneRendezvousClient::presenceReply(c.body), *c.presence) << c.body;
        } else {
            EXPECT_THROW(PhoneRendezvousClient::presenceReply(c.body), RelayDecodingError) << c.body;
        }
    }
}

TEST(PhoneRendezvousClient, AsksForPresenceSignedAsThePhone) {
    FakeRendezvousService service;
    // The lock covers both the recorded requests and the reply text, since the handler uses them
    // while serving and the test reads or changes them between calls.
    std::mutex lock;
    std::vector<FakeRendezvousService::HttpRequest> requests;
    std::string reply = R"({"online": true, "lastSeen": 250})";
    // The handler holds the variables by reference and reads the reply afresh for each request, so
    // assigning a new text below changes what the next call receives.
    service.setHttpHandler([&](const FakeRendezvousService::HttpRequest& request) {
        std::lock_guard hold(lock);
        requests.push_back(request);
        return FakeRendezvousService::HttpReply{200, reply, {}};
    });
    const auto client = clientFor(service);
    const auto presence = client.presence();
    EXPECT_TRUE(presence.online);
    ASSERT_TRUE(presence.lastSeen);
    EXPECT_EQ(presence.lastSeen->time_since_epoch(), std::chrono::milliseconds(250));

    std::string target;
    {
        // The target is copied out and the next reply set in one locked step. The lock must be
        // released before the next call, because the handler takes it to answer.
        std::lock_guard hold(lock);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        target = requests[0].target;
        reply = R"({"online": false})";
    }
    const RelayKeys keys(secret);
    // The leading "/rv" is the base path of the service's own URL, so this also shows that a real
    // request keeps it.
    const std::string prefix = "/rv/v1/phone/presence?rid=" + keys.rid() + "&ts=";
    ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
    // The number parse stops at the first character that is not a digit, here the "&" before the
    // signature. The whole target is then rebuilt from that time, which proves the signature
    // covers the very time sent and that nothing follows it.
    const auto ts = std::stoll(target.substr(prefix.size()));
    EXPECT_EQ(target, prefix + std::to_string(ts) + "&sig=" + keys.sign(RelayRole::phone, "presence", ts));

    // A reply that lacks lastSeen decodes like one where it is null.
    EXPECT_EQ(client.presence(), (RelayPresence{false, std::nullopt}));
    {
        std::lock_guard hold(lock);
        // Without the online flag there is no answer to give, so an empty object with status 200
        // passes the status check and fails in decoding.
        reply = "{}";
    }
    EXPECT_THROW(client.presence(), RelayDecodingError);
}

TEST(PhoneRendezvousClient, ConnectPostsTheSignedBodyAndDecodesTheOffer) {
    FakeRendezvousService service;
    std::mutex lock;
    // Holds the latest request only; each new one overwrites it. It is empty until the handler has
    // run, which the assertion below relies on.
    std::optional<FakeRendezvousService::HttpRequest> seen;
    FakeRendezvousService::HttpReply reply{
        200, R"({"sid": "s-9", "ticket": "tk", "relay": {"id": "r", "host": "relay.example", "port": 443}})", {}};
    service.setHttpHandler([&](const FakeRendezvousService::HttpRequest& request) {
        std::lock_guard hold(lock);
        seen = request;
        return reply;
    });
    const auto client = clientFor(service);
    EXPECT_EQ(client.connect(), (RelaySessionOffer{"s-9", "tk", {"r", "relay.example", 443}}));
    {
        std::lock_guard hold(lock);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->method, "POST");
        EXPECT_EQ(seen->target, "/rv/v1/phone/connect");
        const auto body = nlohmann::json::parse(seen->body);
        const RelayKeys keys(secret);
        // The time must be a JSON integer, not a string or a fraction, because the signature is
        // recomputed from that integer.
        ASSERT_TRUE(body.at("ts").is_number_integer());
        EXPECT_EQ(body.at("rid"), keys.rid());
        EXPECT_EQ(body.at("sig"), keys.sign(RelayRole::phone, "connect", body.at("ts").get<std::int64_t>()));
        // The body carries exactly ts, rid and sig. An added field would fail here.
        EXPECT_EQ(body.size(), 3u);
        reply = {429, "", {{"Retry-After", "12"}}};
    }
    try {
        // The catch form is used so that the delay inside the error can be compared; a plain check
        // for the exception type would accept any rateLimited value. If connect returns, the line
        // after it records the failure.
        client.connect();
        ADD_FAILURE() << "no error";
    } catch (const RelayError& error) {
        EXPECT_EQ(error, RelayError::rateLimited(12));
    }
    {
        std::lock_guard hold(lock);
        reply = {404, R"({"error": "mac offline"})", {}};
    }
    EXPECT_THROW(client.connect(), RelayError);
}

// The client is the usual one, trusting the shared authority, and only the server's certificate
// differs. The failed handshake has to surface as a NetworkError, whereas the relay dialer reports
// broken trust as a RelayError.
TEST(PhoneRendezvousClient, AServiceOfAStrangerAuthorityIsATransportError) {
    FakeRendezvousService::Options options;
    options.certificate = TestPKI::shared().issueByStranger();
    FakeRendezvousService service(options);
    EXPECT_THROW(clientFor(service).presence(), NetworkError);
}
