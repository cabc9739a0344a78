// Second-reader checks of the network model and the Tailscale status record, against values
// worked out by hand.

#include "core/model/HelperAddress.hpp"
#include "core/model/HelperHostCandidates.hpp"
#include "core/model/HelperLinkKind.hpp"
#include "core/model/HelperNetwork.hpp"
#include "core/model/HelperReconnectPolicy.hpp"
#include "core/model/RemoteHost.hpp"
#include "core/model/RemoteHostList.hpp"
#include "core/model/TailscaleInfo.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

using namespace veltrik;

namespace {

// The default port is part of the expectation: addr("mac.local") in a result column also asserts
// port 47800. The host is stored exactly as written, with no normalising.
HelperAddress addr(std::string host, std::uint16_t port = 47800) { return HelperAddress{std::move(host), port}; }

// Copies the characters without a terminating zero, so a parser sees exactly the text given.
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

} // namespace

// The order of the steps decides the result: trim white space, drop a surrounding pair of
// brackets, cut at the first percent sign, drop trailing dots, lower the case. In "[fe80::1]%en0"
// the last character is no bracket when brackets are looked at, so they stay and only the zone
// goes. "[host]." keeps its brackets for the same reason.
TEST(NetworkConformance, NormalizeHost) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"  [FE80::1%en0]  ", "fe80::1"},
        {"Mac.Local..", "mac.local"},
        {"\n\tHost\r\n", "host"},
        {"[::1]", "::1"},
        {"fe80::1%en0", "fe80::1"},
        {"a%b%c", "a"},
        {"[abc", "[abc"},
        // Brackets are dropped before the zone index and the trailing dots.
        {"[host.]", "host"},
        {"[fe80::1]%en0", "[fe80::1]"},
        {"[host].", "[host]"},
        {"...", ""},
        {"", ""},
        {"[]", ""},
        {"MAC.LOCAL", "mac.local"},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperNetwork::normalizeHost(c.in), c.out) << '"' << c.in << '"';
}

TEST(NetworkConformance, Ipv4Octets) {
    using O = std::array<int, 4>;
    struct Case {
        const char* in;
        std::optional<O> out;
    } cases[] = {
        {"001.2.3.4", O{1, 2, 3, 4}}, {"1.2.3.4", O{1, 2, 3, 4}},   {"255.255.255.255", O{255, 255, 255, 255}},
        {"0.0.0.0", O{0, 0, 0, 0}},   {"010.0.0.1", O{10, 0, 0, 1}}, {"1.2.3", std::nullopt},
        {"1.2.3.4.5", std::nullopt},  {"1.2.3.256", std::nullopt},   {"1..3.4", std::nullopt},
        {"1.2.3.0004", std::nullopt}, {"a.b.c.d", std::nullopt},     {"", std::nullopt},
        {".1.2.3", std::nullopt},     {"1.2.3.4.", std::nullopt},    {" 1.2.3.4", std::nullopt},
        {"+1.2.3.4", std::nullopt},   {"1.2.3.-4", std::nullopt},    {"1.2.3.4 ", std::nullopt},
        {"1.2.3.4/8", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperNetwork::ipv4Octets(c.in), c.out) << '"' << c.in << '"';
}

TEST(NetworkConformance, Tailscale) {
    struct Case {
        const char* host;
        // The strict test on dotted text only. It is false for an IPv6 address even where the host
        // test beside it is true.
        bool ipv4;
        bool tailscale;
    } cases[] = {
        {"100.64.0.1", true, true},
        {"100.127.255.255", true, true},
        {"100.128.0.1", false, false},
        {"100.63.255.255", false, false},
        {"100.100.0.1", true, true},
        {" 100.64.0.1", false, true}, // only the host test normalises
        {"FD7A:115C:A1E0::1", false, true},
        {"[fd7a:115c:a1e0::5%utun4]", false, true},
        {"fd7a:115c:a1e1::1", false, false},
        {"101.64.0.1", false, false},
        {"192.168.1.1", false, false},
        {"mac.local", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HelperNetwork::isTailscaleIPv4(c.host), c.ipv4) << c.host;
        EXPECT_EQ(HelperNetwork::isTailscaleHost(c.host), c.tailscale) << c.host;
    }
    // Capitals and a trailing dot are put in on purpose, since the suffix is found only if the
    // name is normalised first. The suffix comes from the constant, so the test follows a change
    // to it.
    const std::string named = "MyMac.Example" + std::string(HelperNetwork::tailscaleHostSuffix) + ".";
    EXPECT_TRUE(HelperNetwork::isTailscaleHost(named));
    // A Tailscale name counts as remote even though the peer may be on the same desk.
    EXPECT_TRUE(HelperNetwork::isRemoteHost(named));
}

TEST(NetworkConformance, IsRemoteHost) {
    struct Case {
        const char* host;
        bool remote;
    } cases[] = {
        {"192.168.1.20", false},       {"10.0.0.5", false},         {"10.255.255.255", false},
        {"172.16.0.1", false},         {"172.31.255.255", false},   {"169.254.1.1", false},
        {"127.0.0.1", false},          {"127.255.0.1", false},      {"::1", false},
        {"[::1]", false},              {"fe80::1", false},          {"fe80::1%en0", false},
        {"FEBF::1", false},            {"fd12::1", false},          {"fc00::1", false},
        {"::ffff:192.168.0.1", false}, {"::ffff:10.0.0.1", false},  {"mac.local", false},
        {"Mac.Local.", false},         {"localhost", false},        {"", false},
        {"   ", false},                {" 192.168.1.20 ", false},
        {"172.32.0.1", true},          {"172.15.0.1", true},        {"100.1.1.1", true},
        {"100.64.0.1", true},          {"203.0.113.5", true},       {"0.0.0.0", true},
        {"169.253.1.1", true},         {"192.167.1.1", true},       {"193.168.1.1", true},
        {"11.0.0.1", true},            {"168.1.1.1", true},         {"224.0.0.1", true},
        {"255.255.255.255", true},     {"2001:db8::1", true},       {"::", true},
        {"fec0::1", true},             {"fe7f::1", true},           {"::ffff:203.0.113.5", true},
        {"::ffff:100.64.0.1", true},   {"::ffff:", true},           {"fd7a:115c:a1e0::1", true},
        {"example.com", true},         {"mac.local.example", true},
    };
    for (const auto& c : cases) EXPECT_EQ(HelperNetwork::isRemoteHost(c.host), c.remote) << '"' << c.host << '"';
}

// Hosts are compared after normalising, so case, a trailing dot, brackets and a zone index make no
// difference. Ports must be equal as they stand.
TEST(NetworkConformance, SameEndpoint) {
    EXPECT_TRUE(HelperNetwork::sameEndpoint("Mac.local", 47800, "mac.local.", 47800));
    EXPECT_TRUE(HelperNetwork::sameEndpoint("[fe80::1%en0]", 5000, "fe80::1", 5000));
    EXPECT_FALSE(HelperNetwork::sameEndpoint("mac.local", 47800, "mac.local", 47801));
    EXPECT_FALSE(HelperNetwork::sameEndpoint("mac.local", 47800, "mac2.local", 47800));
}

// The lower-case words are the stored form, and reading them is case-sensitive. An unknown word
// gives an empty optional from helperLinkKind but throws when read from JSON, so JSON callers must
// be ready to catch.
TEST(NetworkConformance, LinkKind) {
    EXPECT_EQ(rawValue(HelperLinkKind::local), "local");
    EXPECT_EQ(rawValue(HelperLinkKind::remote), "remote");
    EXPECT_EQ(helperLinkKind("remote"), HelperLinkKind::remote);
    for (const char* bad : {"Local", "REMOTE", "", "lan"}) EXPECT_FALSE(helperLinkKind(bad)) << bad;
    EXPECT_EQ(nlohmann::json(HelperLinkKind::remote).dump(), "\"remote\"");
    EXPECT_EQ(nlohmann::json::parse("\"local\"").get<HelperLinkKind>(), HelperLinkKind::local);
    EXPECT_ANY_THROW(nlohmann::json::parse("\"Local\"").get<HelperLinkKind>());
    // A JSON value of the wrong type throws as well and is not converted.
    EXPECT_ANY_THROW(nlohmann::json::parse("1").get<HelperLinkKind>());
}

// White space, the scheme and trailing slashes are stripped before host and port are split. A port
// needs brackets around an IPv6 host; without them "fe80::1" is taken whole as a host. The port
// must be 1 to 65535, and one plus sign or leading zeros are accepted, so "+80" gives 80 and
// "05000" gives 5000. A colon with nothing after it is an error and does not mean the default
// port. Unlike normalizeHost, this keeps the case and the zone index.
TEST(AddressConformance, Parsing) {
    struct Case {
        const char* text;
        // Used only when the text has no port of its own: "mac" with 5000 here gives port 5000.
        std::uint16_t defaultPort;
        std::optional<HelperAddress> expected;
    } cases[] = {
        {"mac.local", 47800, addr("mac.local")},
        {"  mac.local \n", 47800, addr("mac.local")},
        {"veltrik://mac.local:5000/", 47800, addr("mac.local", 5000)},
        {"[fe80::1]:47800", 47800, addr("fe80::1")},
        {"[fe80::1]", 47800, addr("fe80::1")},
        {"fe80::1", 47800, addr("fe80::1")},
        {"fe80::1%en0", 47800, addr("fe80::1%en0")},
        {"Mac.Local:+80", 47800, addr("Mac.Local", 80)},
        {"mac:65535", 47800, addr("mac", 65535)},
        {"mac:1", 47800, addr("mac", 1)},
        {"mac:05000", 47800, addr("mac", 5000)},
        {"mac.local///", 47800, addr("mac.local")},
        {"mac", 5000, addr("mac", 5000)},
        {"[fe80::1]:5000", 47800, addr("fe80::1", 5000)},
        {"mac:0", 47800, std::nullopt},
        {"mac:", 47800, std::nullopt},
        {":80", 47800, std::nullopt},
        {"mac:70000", 47800, std::nullopt},
        {"mac:65536", 47800, std::nullopt},
        {"mac:x", 47800, std::nullopt},
        {"mac:-1", 47800, std::nullopt},
        {"mac:++1", 47800, std::nullopt},
        {"[fe80::1", 47800, std::nullopt},
        {"[fe80::1]x", 47800, std::nullopt},
        {"[fe80::1]:", 47800, std::nullopt},
        {"[]:80", 47800, std::nullopt},
        {"[]", 47800, std::nullopt},
        {"mac local", 47800, std::nullopt},
        {"", 47800, std::nullopt},
        {"   ", 47800, std::nullopt},
        {"veltrik://", 47800, std::nullopt},
        {"///", 47800, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = HelperAddress::parse(c.text, c.defaultPort);
        // The parsed value is written out by hand for the failure message, with a word in place of
        // an empty result.
        EXPECT_EQ(parsed, c.expected) << '"' << c.text << "\" gave "
                                      << (parsed ? parsed->host + " " + std::to_string(parsed->port) : "nothing");
    }
}

// The description leaves out port 47800 and shows any other. An IPv6 host is bracketed even
// without a port, so the text can be parsed again.
TEST(AddressConformance, DescriptionAndJson) {
    EXPECT_EQ(addr("mac.local").description(), "mac.local");
    EXPECT_EQ(addr("fe80::1", 5000).description(), "[fe80::1]:5000");
    EXPECT_EQ(addr("fe80::1").description(), "[fe80::1]");
    EXPECT_EQ(addr("mac", 1).description(), "mac:1");
    EXPECT_EQ(addr("mac", 47802).description(), "mac:47802");
    EXPECT_TRUE(addr("203.0.113.5").isRemote());
    EXPECT_FALSE(addr("mac.local").isRemote());
    // Equality is over the exact host text.
    EXPECT_NE(addr("Mac.local"), addr("mac.local"));

    EXPECT_EQ(nlohmann::json(addr("mac.local", 5000)), nlohmann::json::parse(R"({"host":"mac.local","port":5000})"));
    // Unknown members are ignored, so data with additional fields still loads. Host and port are
    // both required, as the two lines below show.
    EXPECT_EQ(nlohmann::json::parse(R"({"host":"h","port":1,"extra":true})").get<HelperAddress>(), addr("h", 1));
    EXPECT_ANY_THROW(nlohmann::json::parse(R"({"host":"h"})").get<HelperAddress>());
    EXPECT_ANY_THROW(nlohmann::json::parse(R"({"port":1})").get<HelperAddress>());

    // The id is built from the normalised host and always has the port, even the default one.
    // Differently typed forms of one endpoint therefore get one id.
    EXPECT_EQ((RemoteHost{addr("Mac.Local."), "x"}.id()), "mac.local:47800");
    EXPECT_EQ((RemoteHost{addr("[FE80::1%en0]", 5000), ""}.id()), "fe80::1:5000");
    // Equality includes the label, which the id leaves out. Two entries with the same id may still
    // be unequal.
    EXPECT_NE((RemoteHost{addr("a"), "x"}), (RemoteHost{addr("a"), "y"}));
}

// The list has two ways in. add appends and leaves an existing list alone, while remember moves
// its entry to the front. Both treat hosts that differ only in case as the same endpoint.
TEST(RemoteHostListConformance, AddRememberRemove) {
    RemoteHostList list;
    // The seventh add finds six hosts already there and is dropped, so the last label stays H6.
    for (int i = 1; i <= 7; ++i) list.add("host" + std::to_string(i) + ".local", 47800, "H" + std::to_string(i));
    ASSERT_EQ(list.hosts.size(), 6u);
    EXPECT_EQ(list.hosts.back().label, "H6");

    RemoteHostList one;
    one.add("mac.local", 47800, "Mac");
    // The endpoint is already present, so neither its spelling nor its label changes. With port
    // 5000 below, the same host is a new entry.
    one.add("MAC.local", 47800, "Other");
    EXPECT_EQ(one.hosts, (std::vector<RemoteHost>{{addr("mac.local"), "Mac"}}));
    one.add("mac.local", 5000, "");
    EXPECT_EQ(one.hosts.size(), 2u);
    EXPECT_EQ(one.hosts[1].label, ""); // add keeps an empty label as given

    RemoteHostList recent;
    recent.add("a.local", 47800, "A");
    recent.add("b.local", 47800, "B");
    recent.add("c.local", 47800, "C");
    // The entry moves from last to first and takes the new spelling. The empty label does not wipe
    // the known one, so "C" survives.
    recent.remember("C.LOCAL", 47800, "");
    EXPECT_EQ(recent.hosts, (std::vector<RemoteHost>{{addr("C.LOCAL"), "C"}, {addr("a.local"), "A"},
                                                     {addr("b.local"), "B"}}));
    // Here there is no earlier label to keep, so an empty one is replaced by the address
    // description.
    recent.remember("fe80::1", 5000, "");
    EXPECT_EQ(recent.hosts.front(), (RemoteHost{addr("fe80::1", 5000), "[fe80::1]:5000"}));
    // A label that is not empty replaces the old one, and the count stays at four because the
    // entry is moved, not copied.
    recent.remember("b.local", 47800, "Bee");
    EXPECT_EQ(recent.hosts.front(), (RemoteHost{addr("b.local"), "Bee"}));
    EXPECT_EQ(recent.hosts.size(), 4u);
    recent.remember("d.local", 47800, "D");
    recent.remember("e.local", 47800, "E");
    EXPECT_EQ(recent.hosts.size(), 6u);
    // Before this call the order is E, D, Bee, fe80::1, C, A. The new host goes in front and the
    // last one falls off. A full list thus still accepts remember, whereas add would leave it
    // unchanged.
    recent.remember("f.local", 47800, "F");
    ASSERT_EQ(recent.hosts.size(), 6u);
    EXPECT_EQ(recent.hosts.front().label, "F");
    EXPECT_EQ(recent.hosts.back().label, "C"); // "A" was the oldest and went

    // A decoded list may hold the same endpoint twice; remove takes every copy.
    RemoteHostList twice{{{addr("x.local"), "1"}, {addr("y.local"), "2"}, {addr("X.LOCAL."), "3"}}};
    // Matching goes by normalised endpoint, so "X.LOCAL." goes too, whatever its label.
    twice.remove("x.local", 47800);
    EXPECT_EQ(twice.hosts, (std::vector<RemoteHost>{{addr("y.local"), "2"}}));
    // The port does not match, so nothing is removed.
    twice.remove("y.local", 5000);
    EXPECT_EQ(twice.hosts.size(), 1u);
    EXPECT_EQ(twice.addresses(), (std::vector<HelperAddress>{addr("y.local")}));
}

// The limit of six applies in limited, which keeps the first entries in order: of h0 to h7, h5 is
// the last one left. Building the list directly from a vector does not cut it.
TEST(RemoteHostListConformance, LimitedAndJson) {
    std::vector<RemoteHost> eight;
    for (int i = 0; i < 8; ++i) eight.push_back({addr("h" + std::to_string(i)), "L"});
    EXPECT_EQ(RemoteHostList::limited(eight).hosts.size(), 6u);
    EXPECT_EQ(RemoteHostList::limited(eight).hosts.back().address.host, "h5");
    EXPECT_TRUE(RemoteHostList::limited({}).hosts.empty());
    EXPECT_EQ(RemoteHostList::maxHosts, 6u);

    const RemoteHostList stored{eight};
    const auto data = stored.jsonData();
    ASSERT_TRUE(data);
    const auto json = nlohmann::json::parse(data->begin(), data->end());
    // Pins the member names and the nesting, since lists stored earlier must still be readable.
    EXPECT_EQ(json["hosts"][0], nlohmann::json::parse(R"({"address":{"host":"h0","port":47800},"label":"L"})"));
    EXPECT_EQ(RemoteHostList::decoded(data), stored); // kept as stored, all eight

    // Reading never fails towards the caller. Missing data, text that is not JSON, an entry
    // without an address and a top level that is not an object all give an empty list.
    EXPECT_TRUE(RemoteHostList::decoded(std::nullopt).hosts.empty());
    EXPECT_TRUE(RemoteHostList::decoded(bytes("not json")).hosts.empty());
    EXPECT_TRUE(RemoteHostList::decoded(bytes(R"({"hosts":[{"label":"no address"}]})")).hosts.empty());
    EXPECT_TRUE(RemoteHostList::decoded(bytes("[]")).hosts.empty());
}

// A remote host goes first. A local one goes last when the primary list is empty, but leads in
// "primary order", where that list has entries. Primary addresses come before secondary ones, and
// an endpoint already taken is skipped, so "MAC.local." does not follow "mac.local". The same host
// on another port counts as a different endpoint.
TEST(HostCandidatesConformance, Make) {
    using V = std::vector<HelperAddress>;
    struct Case {
        const char* name;
        std::optional<std::string> host;
        V primary, secondary;
        // Signed, because zero and negative limits are valid input and count as one. The cut comes
        // after ordering: with limit 0 the remote address stays and the local host, being last, is
        // lost.
        std::int64_t limit;
        V expected;
    } cases[] = {
        {"local host last", "192.168.1.5", {}, {addr("100.101.1.1")}, 6, {addr("100.101.1.1"), addr("192.168.1.5")}},
        {"remote host first, once", "100.101.1.1", {}, {addr("100.101.1.1")}, 6, {addr("100.101.1.1")}},
        {"no host", std::nullopt, {}, {addr("a.local"), addr("b.local")}, 6, {addr("a.local"), addr("b.local")}},
        {"empty host skipped", "", {}, {addr("a.local")}, 6, {addr("a.local")}},
        {"primary order", "mac.local", {addr("100.64.0.9"), addr("MAC.local.")}, {addr("10.0.0.2"), addr("100.64.0.9")},
         6, {addr("mac.local"), addr("100.64.0.9"), addr("10.0.0.2")}},
        {"limit", "203.0.113.5", {}, {addr("a.local"), addr("b.local"), addr("c.local")}, 2,
         {addr("203.0.113.5"), addr("a.local")}},
        {"limit zero gives one", "192.168.1.5", {}, {addr("100.101.1.1")}, 0, {addr("100.101.1.1")}},
        {"negative limit gives one", std::nullopt, {addr("a.local"), addr("b.local")}, {}, -5, {addr("a.local")}},
        {"ports tell endpoints apart", "mac.local", {}, {addr("mac.local", 5000)}, 6,
         {addr("mac.local", 5000), addr("mac.local")}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperHostCandidates::make(c.host, 47800, c.primary, c.secondary, c.limit), c.expected) << c.name;
}

TEST(HostCandidatesConformance, RelayPortsAndSessionAddress) {
    // A remote host on the default port gets an additional entry with port 47802 directly before
    // it, so the relay is tried first. Local hosts and addresses with a port of their own pass
    // through unchanged. Four addresses thus become six.
    EXPECT_EQ(HelperHostCandidates::withRelayPorts(
                  {addr("100.101.1.1"), addr("192.168.1.5"), addr("example.com", 5000), addr("example.com")}),
              (std::vector<HelperAddress>{addr("100.101.1.1", 47802), addr("100.101.1.1"), addr("192.168.1.5"),
                                          addr("example.com", 5000), addr("example.com", 47802),
                                          addr("example.com")}));
    EXPECT_TRUE(HelperHostCandidates::withRelayPorts({}).empty());
    // The way back: a relay port is turned into the default port, so both ways of reaching a host
    // yield one session address. Other ports stay as they are.
    EXPECT_EQ(HelperHostCandidates::sessionAddress("h", 47802), addr("h", 47800));
    EXPECT_EQ(HelperHostCandidates::sessionAddress("h", 5000), addr("h", 5000));
    EXPECT_EQ(HelperHostCandidates::sessionAddress("h", 47800), addr("h", 47800));
}

// Attempts count from 1. The first five take their delay from the list, 6 to 16 use the steady
// delay, and from 17 on there is none, which tells the caller to give up. Zero and negative
// attempts also give none and must not index the list.
TEST(ReconnectPolicyConformance, DelaysAndDecision) {
    const HelperReconnectPolicy policy;
    EXPECT_EQ(policy.delays, (std::vector<double>{0.5, 1.0, 2.0, 4.0, 8.0}));
    EXPECT_EQ(policy.steadyDelay, 10.0);
    EXPECT_EQ(policy.maxAttempts, 16);
    struct Case {
        std::int64_t attempt;
        std::optional<double> delay;
    } cases[] = {{0, std::nullopt}, {-1, std::nullopt}, {1, 0.5}, {2, 1.0}, {3, 2.0}, {4, 4.0},
                 {5, 8.0},          {6, 10.0},          {16, 10.0}, {17, std::nullopt}, {1000, std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(policy.delay(c.attempt), c.delay) << c.attempt;

    // With one listed delay and two attempts, attempt 1 takes 1.0 from the list, attempt 2 falls
    // through to the steady 3.0, and attempt 3 is over the limit.
    HelperReconnectPolicy custom{{1.0}, 3.0, 2};
    EXPECT_EQ(custom.delay(1), 1.0);
    EXPECT_EQ(custom.delay(2), 3.0);
    EXPECT_FALSE(custom.delay(3));
    EXPECT_NE(custom, policy);

    // The goodbye text itself decides whether to reconnect, so its exact wording is part of the
    // behaviour and is pinned here.
    EXPECT_EQ(HelperReconnectPolicy::replacedReason, "Another iPad connected");
    struct Decision {
        bool a, b, c;
        // No value means that no goodbye text was given, which does not prevent a reconnect.
        std::optional<std::string> bye;
        bool reconnect;
    } decisions[] = {
        {true, false, false, std::nullopt, true},
        {true, false, false, "Another iPad connected", false},
        {true, false, false, "another iPad connected", true},
        {true, false, false, "Helper quit", true},
        {false, false, false, std::nullopt, false},
        {true, true, false, std::nullopt, false},
        {true, false, true, std::nullopt, false},
    };
    for (const auto& d : decisions)
        EXPECT_EQ(HelperReconnectPolicy::shouldReconnect(d.a, d.b, d.c, d.bye), d.reconnect)
            << d.a << d.b << d.c << " " << d.bye.value_or("(none)");
}

// No result means that the text is not a JSON object; an object without usable fields gives an
// empty record. A field of the wrong type counts as absent, so "BackendState":5 leaves the state
// empty and the rest is still read. A list in Self holding no text at all, such as [1], falls back
// to the top-level list. The host name is taken from Self only, and trailing dots are removed, so
// "..." leaves no name.
TEST(TailscaleConformance, Parse) {
    struct Case {
        const char* json;
        std::optional<TailscaleInfo> expected;
    } cases[] = {
        {R"({"BackendState":"Running","Self":{"DNSName":"mymac.","TailscaleIPs":["fd7a:115c:a1e0::1","100.101.102.103"]}})",
         TailscaleInfo{"100.101.102.103", "mymac", "Running"}},
        {"not json", std::nullopt},
        {"[1, 2]", std::nullopt},
        {R"("text")", std::nullopt},
        {"", std::nullopt},
        {"{}", TailscaleInfo{}},
        {R"({"BackendState":"Stopped"})", TailscaleInfo{std::nullopt, std::nullopt, "Stopped"}},
        {R"({"TailscaleIPs":["100.64.0.7"]})", TailscaleInfo{"100.64.0.7", std::nullopt, std::nullopt}},
        // Self's own list wins even without an IPv4 address in it.
        {R"({"TailscaleIPs":["100.64.0.7"],"Self":{"TailscaleIPs":["fd7a:115c:a1e0::1"]}})", TailscaleInfo{}},
        {R"({"TailscaleIPs":["100.64.0.7"],"Self":{"TailscaleIPs":[1]}})",
         TailscaleInfo{"100.64.0.7", std::nullopt, std::nullopt}},
        {R"({"TailscaleIPs":["100.64.0.7"],"Self":"me"})", TailscaleInfo{"100.64.0.7", std::nullopt, std::nullopt}},
        {R"({"Self":{"TailscaleIPs":["100.128.0.1","100.100.0.1"]}})",
         TailscaleInfo{"100.100.0.1", std::nullopt, std::nullopt}},
        {R"({"Self":{"DNSName":"..."}})", TailscaleInfo{}},
        {R"({"Self":{"DNSName":"a.b.."}})", TailscaleInfo{std::nullopt, "a.b", std::nullopt}},
        {R"({"Self":{"DNSName":5}})", TailscaleInfo{}},
        {R"({"DNSName":"top.level."})", TailscaleInfo{}},
        {R"({"BackendState":5,"TailscaleIPs":"100.64.0.7"})", TailscaleInfo{}},
        {R"({"BackendState":"NeedsLogin","Extra":{"x":[1]}})", TailscaleInfo{std::nullopt, std::nullopt, "NeedsLogin"}},
    };
    for (const auto& c : cases) {
        const auto parsed = TailscaleInfo::parse(bytes(c.json));
        // Prints the record through its summary, so a failure shows what was parsed.
        EXPECT_EQ(parsed, c.expected) << c.json << " gave " << (parsed ? parsed->summary() : "nothing");
    }
}

// An address or a name is enough to leave the state out of the summary. Without both, the state is
// shown, and without that too the text says Tailscale is not running.
TEST(TailscaleConformance, SummaryInterfacesAndEquality) {
    struct Case {
        TailscaleInfo info;
        const char* summary;
    } cases[] = {
        {{}, "Tailscale not running"},
        {{std::nullopt, std::nullopt, "Stopped"}, "Tailscale Stopped, no address"},
        {{"100.101.102.103", "mymac", "Running"}, "Tailscale 100.101.102.103 mymac"},
        {{std::nullopt, "mymac", "Running"}, "Tailscale mymac"},
        {{"100.64.0.1", std::nullopt, std::nullopt}, "Tailscale 100.64.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.info.summary(), c.summary);

    using Pairs = std::vector<std::pair<std::string, std::string>>;
    // The interface name outranks the list order, so utun4 wins although en0 comes first with an
    // address that also fits.
    EXPECT_EQ(TailscaleInfo::addressFromInterfaces(Pairs{{"en0", "100.70.0.1"}, {"utun4", "100.70.0.2"}}),
              "100.70.0.2");
    EXPECT_EQ(TailscaleInfo::addressFromInterfaces(Pairs{{"en0", "100.70.0.1"}, {"en1", "192.168.1.2"}}),
              "100.70.0.1");
    // The address must lie in the Tailscale range; a private LAN address is no substitute.
    EXPECT_EQ(TailscaleInfo::addressFromInterfaces(Pairs{{"en0", "192.168.1.2"}}), std::nullopt);
    EXPECT_EQ(TailscaleInfo::addressFromInterfaces(Pairs{}), std::nullopt);
    // The range is checked before the name counts: utun3 has an ordinary address, so en0 is used.
    EXPECT_EQ(TailscaleInfo::addressFromInterfaces(Pairs{{"utun3", "192.168.1.2"}, {"en0", "100.70.0.1"}}),
              "100.70.0.1");
    // Among several fitting tunnel interfaces the first in the list wins.
    EXPECT_EQ(TailscaleInfo::addressFromInterfaces(
                  Pairs{{"en0", "100.70.0.1"}, {"utun1", "100.70.0.3"}, {"utun2", "100.70.0.4"}}),
              "100.70.0.3");

    // This platform's tunnel interface comes after a "utun" one and before any other.
    EXPECT_EQ(TailscaleInfo::addressFromInterfaces(
                  Pairs{{"eth0", "100.70.0.1"}, {"tailscale0", "100.70.0.5"}, {"utun4", "100.70.0.2"}}),
              "100.70.0.2");
    EXPECT_EQ(TailscaleInfo::addressFromInterfaces(Pairs{{"eth0", "100.70.0.1"}, {"tailscale0", "100.70.0.5"}}),
              "100.70.0.5");

    // The state takes part in equality, and a missing state differs from a known one, so a change
    // from running to stopped is seen even when address and name stay the same.
    EXPECT_NE((TailscaleInfo{"100.64.0.1", "a", "Running"}), (TailscaleInfo{"100.64.0.1", "a", "Stopped"}));
    EXPECT_NE((TailscaleInfo{"100.64.0.1", "a", std::nullopt}), (TailscaleInfo{"100.64.0.1", "a", "Running"}));
    EXPECT_EQ((TailscaleInfo{}), (TailscaleInfo{}));
}
