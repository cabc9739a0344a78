/*
 * Pins down how host text, ports and saved addresses are read, compared, stored and ordered for
 * connecting. Most tests run a table of inputs and expected results through one loop, printing the
 * input on failure, with an empty optional standing for rejected input. Two views of a host run
 * through them: the exact text, which addresses keep and compare, and the form from normalizeHost,
 * which decides whether two endpoints are the same and whether a host is remote. The list and
 * candidate tests build on that second view to drop duplicates, and the final test feeds random
 * text through the parser. The tests share no state, so their order does not matter.
 */
#include "core/model/HelperAddress.hpp"
#include "core/model/HelperHostCandidates.hpp"
#include "core/model/HelperLinkKind.hpp"
#include "core/model/HelperNetwork.hpp"
#include "core/model/HelperReconnectPolicy.hpp"
#include "core/base/NumberParsing.hpp"
#include "core/model/RemoteHostList.hpp"
#include "core/base/Text.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <random>
#include <unordered_set>

using namespace veltrik;
using namespace veltrik::HelperNetwork;

namespace {

// Turns JSON text into the raw buffer that RemoteHostList::decoded takes; text() goes the other
// way for the output of jsonData().
Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string text(const Bytes& data) { return std::string(data.begin(), data.end()); }

} // namespace

// Trimming has to treat a UTF-8 sequence as one character. The no-break space is C2 A0, so a lone
// C2 or 80 at an end is no white space and stays, while in "\x80 " the plain space after it still
// goes.
TEST(Text, TrimAndLowercase) {
    struct Case { std::string_view input, trimmed; };
    const Case cases[] = {
        {"  a b \t\r\n", "a b"},
        {"\xC2\xA0\xE3\x80\x80host\xE2\x80\xA8\xC2\x85", "host"}, // no-break, ideographic, line separators, NEL
        {"\v\fx\x1F", "x\x1F"},                                   // unit separator is no white space
        {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                       // zero-width space is not trimmed
        {"x\xC2", "x\xC2"},                                       // a cut sequence stays
        {"\x80 ", "\x80"},
        {" \t ", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(trimmingWhitespaceAndNewlines(c.input), c.trimmed) << c.input;

    EXPECT_EQ(lowercased("Mac.LOCAL"), "mac.local");
    // Lowercasing reaches beyond ASCII: C3 9C becomes C3 BC. A hex escape in a literal runs on
    // while hex digits follow, so it ends here only because N and n are none; before a letter from
    // a to f the literal would have to be split.
    EXPECT_EQ(lowercased("M\xC3\x9CNCHEN.Local"), "m\xC3\xBCnchen.local"); // Ü
    EXPECT_EQ(lowercased("\xCE\xA9"), "\xCF\x89");                         // Ω
}

TEST(NumberParsing, WholeTextOnly) {
    struct PortCase { std::string_view text; std::optional<std::uint16_t> value; };
    // One leading plus and any leading zeros shown here are accepted, and the number is read as
    // decimal, so "065535" is 65535. A minus is refused even before zero, and so are blanks, a hex
    // prefix and the full-width digit one.
    const PortCase ports[] = {
        {"0", 0}, {"47800", 47800}, {"+80", 80}, {"065535", 65535}, {"65535", 65535},
        {"65536", {}}, {"70000", {}}, {"-1", {}}, {"-0", {}}, {"+", {}}, {"", {}}, {"++1", {}},
        {" 80", {}}, {"80 ", {}}, {"8o", {}}, {"0x10", {}}, {"１", {}},
    };
    // Comparing optionals keeps a parsed 0 apart from a refusal, which a plain number with 0 as
    // its error value could not do.
    for (const auto& c : ports) EXPECT_EQ(parseUInt16(c.text), c.value) << c.text;

    struct DoubleCase { std::string_view text; std::optional<double> value; };
    // The separator is a dot, never a comma. Hex floats count too: "-0x1p-1" is -(1 × 2^-1) = -0.5
    // and "0X.8" is 8/16 = 0.5, with the sign before the prefix, so "0x-1" fails. "1e400" exceeds
    // the range of a double and is refused instead of turning into infinity, although the word
    // "inf" is a valid input.
    const DoubleCase doubles[] = {
        {"10", 10.0}, {"2.5", 2.5}, {"-3", -3.0}, {"+4", 4.0}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0},
        {"1E-2", 0.01}, {"0x10", 16.0}, {"-0x1p-1", -0.5}, {"0X.8", 0.5},
        {"2,5", {}}, {" 1", {}}, {"1 ", {}}, {"", {}}, {"+", {}}, {"-", {}}, {"+-1", {}}, {"--1", {}},
        {"0x", {}}, {"0x-1", {}}, {"0xinf", {}}, {"1e", {}}, {"abc", {}}, {"1e400", {}}, {"1,0", {}},
    };
    for (const auto& c : doubles) EXPECT_EQ(parseDouble(c.text), c.value) << c.text;
    EXPECT_EQ(parseDouble("inf"), std::numeric_limits<double>::infinity());
    EXPECT_EQ(parseDouble("-Infinity"), -std::numeric_limits<double>::infinity());
    // ASSERT leaves the test before the next line could dereference an empty optional. NaN is
    // unequal to itself, so it needs isnan instead of a row in the table.
    ASSERT_TRUE(parseDouble("nan"));
    EXPECT_TRUE(std::isnan(*parseDouble("nan")));
}

TEST(LinkKind, RawValuesAndJSON) {
    EXPECT_EQ(rawValue(HelperLinkKind::local), "local");
    EXPECT_EQ(rawValue(HelperLinkKind::remote), "remote");
    EXPECT_EQ(helperLinkKind("remote"), HelperLinkKind::remote);
    EXPECT_EQ(helperLinkKind("Remote"), std::nullopt);
    for (const char* bad : {"", "Local", "REMOTE", "lan"}) EXPECT_EQ(helperLinkKind(bad), std::nullopt) << bad;
    // Running over allHelperLinkKinds means a kind added to that list is checked for its JSON
    // round trip without a change here.
    for (auto kind : allHelperLinkKinds) {
        const nlohmann::json json = kind;
        EXPECT_EQ(json.dump(), "\"" + std::string(rawValue(kind)) + "\"");
        EXPECT_EQ(json.get<HelperLinkKind>(), kind);
    }
    // Unknown text or a wrong JSON type must throw. The library's NLOHMANN_JSON_SERIALIZE_ENUM
    // macro would instead map an unknown value to the first listed kind, so replacing the
    // conversion with it would break these lines.
    EXPECT_THROW(nlohmann::json("wifi").get<HelperLinkKind>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json("Local").get<HelperLinkKind>(), nlohmann::json::exception);
    EXPECT_THROW(nlohmann::json(1).get<HelperLinkKind>(), nlohmann::json::exception);
}

TEST(HelperNetwork, NormalizeHost) {
    struct Case { std::string_view input, normalized; };
    // Brackets go only as a pair around the whole trimmed text, and the zone is cut at the first
    // percent sign. "[a]%b]" thus becomes "a]%b" and then "a]", while "[x" keeps its lone bracket.
    // Changing the order of the steps changes these results.
    const Case cases[] = {
        {"  [FE80::1%en0]  ", "fe80::1"},
        {"Mac.Local..", "mac.local"},
        {"\tHOST.example.\n", "host.example"},
        {"[::1]", "::1"},
        {"fe80::1%", "fe80::1"},
        {"[a]%b]", "a]"},
        {"[x", "[x"},
        {"[]", ""},
        {"...", ""},
        {"", ""},
        {"\n\tHost\r\n", "host"},
        {"fe80::1%en0", "fe80::1"},
        {"a%b%c", "a"},
        {"MAC.LOCAL", "mac.local"},
        // Brackets are dropped before the zone index and the trailing dots.
        {"[host.]", "host"},
        {"[fe80::1]%en0", "[fe80::1]"},
        {"[host].", "[host]"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalizeHost(c.input), c.normalized) << c.input;
}

// An address needs exactly four parts of one to three digits, each at most 255. Leading zeros stay
// decimal, so "010" is 10 and not octal 8, and a fourth digit is refused even in "0004". Nothing
// is trimmed: a blank on either side makes the text invalid.
TEST(HelperNetwork, IPv4Octets) {
    using Octets = std::array<int, 4>;
    struct Case { std::string_view text; std::optional<Octets> octets; };
    const Case cases[] = {
        {"1.2.3.4", Octets{1, 2, 3, 4}}, {"001.2.3.4", Octets{1, 2, 3, 4}}, {"010.0.0.255", Octets{10, 0, 0, 255}},
        {"1.2.3", {}}, {"1.2.3.4.5", {}}, {"1.2.3.256", {}}, {"1..3.4", {}}, {"1.2.3.0004", {}},
        {"a.b.c.d", {}}, {"1.2.3.4.", {}}, {".1.2.3", {}}, {"+1.2.3.4", {}}, {" 1.2.3.4", {}},
        {"1.2.3.-4", {}}, {"", {}}, {"...", {}},
        {"255.255.255.255", Octets{255, 255, 255, 255}}, {"0.0.0.0", Octets{0, 0, 0, 0}}, {"1.2.3.4 ", {}}, {"1.2.3.4/8", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(ipv4Octets(c.text), c.octets) << c.text;
}

TEST(HelperNetwork, TailscaleHosts) {
    struct Case { std::string_view host; bool tailscaleIPv4, tailscaleHost; };
    const Case cases[] = {
        {"100.64.0.1", true, true},          {"100.127.255.255", true, true},
        {"100.128.0.1", false, false},       {"100.63.255.255", false, false},
        {"FD7A:115C:A1E0::1", false, true},  {"fd7a:115c:a1e0:ab12::5", false, true},
        {"fd7a:115c:a1e1::1", false, false}, {"mymac.tail1234.ts.net", false, true},
        {"MyMac.Tail1234.TS.NET.", false, true}, {" 100.100.1.1 ", false, true},
        {"ts.net", false, false},            {"example.com", false, false},
        {"101.64.0.1", false, false},        {"", false, false},
        {"100.100.0.1", true, true},         {" 100.64.0.1", false, true}, // only the host test normalises
        {"[fd7a:115c:a1e0::5%utun4]", false, true}, {"192.168.1.1", false, false},
        {"mac.local", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isTailscaleIPv4(c.host), c.tailscaleIPv4) << c.host;
        EXPECT_EQ(isTailscaleHost(c.host), c.tailscaleHost) << c.host;
    }
    // Building the name from the constant ties the test to the suffix the code uses. Capitals and
    // the trailing dot check that the host is normalised before the suffix is compared.
    const std::string named = "MyMac.Example" + std::string(tailscaleHostSuffix) + ".";
    EXPECT_TRUE(isTailscaleHost(named));
    EXPECT_TRUE(isRemoteHost(named));
}

TEST(HelperNetwork, RemoteHosts) {
    // Local are the private, link-local and loopback IPv4 ranges, fe80::/10 (up to febf),
    // fc00::/7, names ending in ".local", names without a dot, and blank text. An IPv4 address
    // mapped into IPv6 is judged by its dotted part.
    const std::string_view local[] = {
        "192.168.1.20", "10.0.0.5", "172.16.0.1", "172.31.255.255", "169.254.1.1", "127.0.0.1",
        "::1", "fe80::1", "FEBF::1", "fc00::1", "fd12::1", "[fe80::1%en0]", "::ffff:192.168.0.1",
        "::ffff:10.1.2.3", "mac.local", "Mac.Local.", "studio", "", "  ",
        "10.255.255.255", "127.255.0.1", "[::1]", "fe80::1%en0", "localhost", " 192.168.1.20 ",
    };
    const std::string_view remote[] = {
        "172.32.0.1", "172.15.0.1", "100.1.1.1", "203.0.113.5", "0.0.0.0", "8.8.8.8", "169.253.0.1",
        "192.167.1.1", "224.0.0.1", "255.255.255.255", "2001:db8::1", "fec0::1", "::ffff:203.0.113.5",
        "::ffff:100.64.0.1", "::ffff:c0a8:1", "100.64.0.1", "fd7a:115c:a1e0::1", "mac.tail1.ts.net",
        "example.com", "mac.local.lan",
        "11.0.0.1", "168.1.1.1", "193.168.1.1", "::", "fe7f::1", "::ffff:", "mac.local.example",
    };
    for (auto h : local) EXPECT_FALSE(isRemoteHost(h)) << h;
    for (auto h : remote) EXPECT_TRUE(isRemoteHost(h)) << h;
}

// Hosts are compared in normalised form and ports exactly. Since the zone is dropped, one
// link-local address on two interfaces counts as the same endpoint.
TEST(HelperNetwork, SameEndpoint) {
    EXPECT_TRUE(sameEndpoint("MAC.local", 47800, "mac.local.", 47800));
    EXPECT_TRUE(sameEndpoint("[fe80::1%en0]", 5000, "fe80::1", 5000));
    EXPECT_FALSE(sameEndpoint("mac.local", 47800, "mac.local", 47801));
    EXPECT_FALSE(sameEndpoint("mac.local", 47800, "mac.lan", 47800));
}

TEST(HelperAddress, Parsing) {
    using A = HelperAddress;
    struct Case { std::string_view text; std::optional<A> address; };
    // A scheme, outer blanks and trailing slashes are removed, but the case and zone of the host
    // stay. Text with two or more colons and no brackets is taken whole as a host, so "a:b:c" gets
    // the default port 47800; an IPv6 host with a port therefore needs brackets. Port 0 is refused
    // here even though parseUInt16 accepts it.
    const Case cases[] = {
        {"mac.local", A{"mac.local", 47800}},
        {"veltrik://mac.local:5000/", A{"mac.local", 5000}},
        {"https://Mac.Local:5000///", A{"Mac.Local", 5000}},
        {"  mac.local:+80\n", A{"mac.local", 80}},
        {"[fe80::1]:47800", A{"fe80::1", 47800}},
        {"[fe80::1]", A{"fe80::1", 47800}},
        {"[FE80::1%en0]:9", A{"FE80::1%en0", 9}},
        {"fe80::1", A{"fe80::1", 47800}},
        {"a:b:c", A{"a:b:c", 47800}},
        {"10.0.0.5:65535", A{"10.0.0.5", 65535}},
        {"mac:0", {}}, {"mac:", {}}, {":80", {}}, {"mac:70000", {}}, {"mac:x", {}}, {"mac:-1", {}},
        {"[fe80::1", {}}, {"[fe80::1]x", {}}, {"[fe80::1]:", {}}, {"[fe80::1]:0", {}}, {"[]:80", {}}, {"[]", {}},
        {"mac local", {}}, {"", {}}, {"   ", {}}, {"///", {}}, {"http://", {}},
        {"  mac.local \n", A{"mac.local", 47800}}, {"fe80::1%en0", A{"fe80::1%en0", 47800}},
        {"mac:1", A{"mac", 1}}, {"mac:05000", A{"mac", 5000}}, {"mac.local///", A{"mac.local", 47800}},
        {"[fe80::1]:5000", A{"fe80::1", 5000}}, {"mac:65536", {}}, {"mac:++1", {}}, {"veltrik://", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(A::parse(c.text), c.address) << c.text;
    // The second argument takes the place of 47800 as the port for text that names none.
    EXPECT_EQ(A::parse("studio", 5000), (A{"studio", 5000}));
    EXPECT_EQ(A::parse("[::1]", 1234), (A{"::1", 1234}));
}

TEST(HelperAddress, DescriptionAndJSON) {
    struct Case { HelperAddress address; std::string_view description; bool remote; };
    // The port is left out when it is 47800, and a host with colons gets brackets. Without them
    // "fe80::1:5000" would be read back as one long host with the default port.
    const Case cases[] = {
        {{"mac.local", 47800}, "mac.local", false},
        {{"fe80::1", 5000}, "[fe80::1]:5000", false},
        {{"fe80::1", 47800}, "[fe80::1]", false},
        {{"203.0.113.5", 1}, "203.0.113.5:1", true},
        {{"mac", 1}, "mac:1", false},
        {{"mac", 47802}, "mac:47802", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.address.description(), c.description);
        EXPECT_EQ(c.address.isRemote(), c.remote) << c.description;
        // What the description says parses back to the same address.
        EXPECT_EQ(HelperAddress::parse(c.address.description()), c.address);
        const nlohmann::json json = c.address;
        EXPECT_EQ(json.get<HelperAddress>(), c.address);
    }
    // The library's default object type sorts its keys, which makes the exact text predictable.
    EXPECT_EQ(nlohmann::json(HelperAddress{"h", 7}).dump(), R"({"host":"h","port":7})");

    struct JsonCase { std::string_view json; std::optional<HelperAddress> address; };
    // Extra keys are ignored and 80.0 passes as a whole number, but fractions, strings and values
    // outside 0 to 65535 must throw. A plain conversion to 16 bits would wrap 65536 to 0 without
    // an error. Port 0 is accepted here, unlike in parse().
    const JsonCase decoding[] = {
        {R"({"host":"h","port":80,"extra":true})", HelperAddress{"h", 80}},
        {R"({"host":"h","port":65535})", HelperAddress{"h", 65535}},
        {R"({"host":"h","port":80.0})", HelperAddress{"h", 80}},
        {R"({"host":"h","port":0})", HelperAddress{"h", 0}},
        {R"({"host":"h"})", {}}, {R"({"port":80})", {}}, {R"({"host":1,"port":80})", {}},
        {R"({"host":"h","port":65536})", {}}, {R"({"host":"h","port":-1})", {}},
        {R"({"host":"h","port":80.5})", {}}, {R"({"host":"h","port":"80"})", {}}, {R"(["h",80])", {}},
    };
    for (const auto& c : decoding) {
        // Stays empty when parsing or conversion throws, so the empty catch block turns a failure
        // into the value the table expects for a refusal.
        std::optional<HelperAddress> decoded;
        try {
            decoded = nlohmann::json::parse(c.json).get<HelperAddress>();
        } catch (const nlohmann::json::exception&) {
        }
        EXPECT_EQ(decoded, c.address) << c.json;
    }

    // Equality is over the exact host text.
    EXPECT_NE((HelperAddress{"Mac.local", 1}), (HelperAddress{"mac.local", 1}));
    // Four entries go in and three remain: the repeated {"a", 1} collapses, while another case or
    // port makes a separate key. This also needs equal addresses to have equal hashes.
    std::unordered_set<HelperAddress> set{{"a", 1}, {"a", 1}, {"A", 1}, {"a", 2}};
    EXPECT_EQ(set.size(), 3u);
}

TEST(RemoteHostList, IdentityAndEquality) {
    const RemoteHost host{{"[FE80::1%en0]", 5000}, "Studio"};
    // The id is the normalised host, a colon and the port, without brackets. It serves as a key
    // and not as an address: parse() would read this one as a host with the default port.
    EXPECT_EQ(host.id(), "fe80::1:5000");
    EXPECT_EQ((RemoteHost{{"Mac.Local.", 47800}, ""}).id(), "mac.local:47800");
    // Equality also covers the label and the exact host text, so two entries can share an id and
    // still be unequal, as in the line after this one.
    EXPECT_NE(host, (RemoteHost{{"[FE80::1%en0]", 5000}, "studio"}));
    EXPECT_NE(host, (RemoteHost{{"fe80::1", 5000}, "Studio"}));
    std::unordered_set<RemoteHost> set{host, host, {{"x", 1}, "Studio"}};
    EXPECT_EQ(set.size(), 2u);
}

TEST(RemoteHostList, AddRememberRemove) {
    RemoteHostList list;
    // A full list ignores add(), so the seventh host is lost and H6 stays last. remember() below
    // does the opposite and pushes the last one out.
    for (int i = 1; i <= 7; ++i) list.add("host" + std::to_string(i) + ".local", 47800, "H" + std::to_string(i));
    ASSERT_EQ(list.hosts.size(), 6u);
    EXPECT_EQ(list.hosts.back().label, "H6");

    RemoteHostList small;
    // The second and third calls name the same endpoint once normalised, so they change nothing,
    // not even the label.
    small.add("mac.local", 47800, "Mac");
    small.add("MAC.local", 47800, "Other");
    small.add("mac.local.", 47800, "");
    ASSERT_EQ(small.hosts, (std::vector<RemoteHost>{{{"mac.local", 47800}, "Mac"}}));
    // Another port is another endpoint. add() stores an empty label as it is, whereas remember()
    // fills one in.
    small.add("mac.local", 47801, "");
    EXPECT_EQ(small.hosts.size(), 2u);
    EXPECT_EQ(small.hosts[1], (RemoteHost{{"mac.local", 47801}, ""}));

    // Remembering a saved endpoint with an empty label moves it up with its old label; the host is
    // kept as given.
    small.remember("MAC.LOCAL", 47801, "");
    // The call before put port 47801 first; this one moves port 47800 ahead of it, so the order of
    // the two calls decides the order checked below.
    small.remember("Mac.Local", 47800, "");
    ASSERT_EQ(small.hosts.size(), 2u);
    EXPECT_EQ(small.hosts[0], (RemoteHost{{"Mac.Local", 47800}, "Mac"}));
    // The second had an empty label, so it took its description.
    EXPECT_EQ(small.hosts[1], (RemoteHost{{"MAC.LOCAL", 47801}, "MAC.LOCAL:47801"}));

    // A new label replaces the old one; a new endpoint without a label takes its description.
    small.remember("mac.local", 47800, "Desk");
    EXPECT_EQ(small.hosts[0], (RemoteHost{{"mac.local", 47800}, "Desk"}));
    small.remember("fe80::1", 5000, "");
    EXPECT_EQ(small.hosts[0], (RemoteHost{{"fe80::1", 5000}, "[fe80::1]:5000"}));
    EXPECT_EQ(small.hosts.size(), 3u);

    // With six saved, remembering a new endpoint drops the last one.
    list.remember("new.local", 47800, "New");
    // A size check with ASSERT has to come before front() and back(), which are undefined on an
    // empty vector.
    ASSERT_EQ(list.hosts.size(), 6u);
    EXPECT_EQ(list.hosts.front().label, "New");
    EXPECT_EQ(list.hosts.back().label, "H5");
    // Remembering a saved one keeps six and loses none.
    list.remember("HOST3.local", 47800, "");
    ASSERT_EQ(list.hosts.size(), 6u);
    // The order is now H3, New, H1, H2, H4, H5. The entry takes the new spelling of the host but
    // keeps its old label.
    EXPECT_EQ(list.hosts.front(), (RemoteHost{{"HOST3.local", 47800}, "H3"}));
    EXPECT_EQ(list.hosts.back().label, "H5");

    // A list built directly may hold duplicates, and remove() erases each match instead of
    // stopping at the first. "a.local" and "A.LOCAL." on port 1 both go, while the entry on port 2
    // stays.
    RemoteHostList dupes{{{{"a.local", 1}, "1"}, {{"b.local", 1}, "2"}, {{"A.LOCAL.", 1}, "3"}, {{"a.local", 2}, "4"}}};
    dupes.remove("a.local", 1);
    EXPECT_EQ(dupes.hosts, (std::vector<RemoteHost>{{{"b.local", 1}, "2"}, {{"a.local", 2}, "4"}}));
    dupes.remove("nowhere", 1);
    EXPECT_EQ(dupes.hosts.size(), 2u);
    EXPECT_EQ(dupes.addresses(), (std::vector<HelperAddress>{{"b.local", 1}, {"a.local", 2}}));
}

TEST(RemoteHostList, LimitedAndJSON) {
    std::vector<RemoteHost> eight;
    // The explicit cast is needed because braces do not allow narrowing a non-constant int to 16
    // bits.
    for (int i = 0; i < 8; ++i) eight.push_back({{"h" + std::to_string(i), std::uint16_t(i + 1)}, "L"});
    // limited() keeps the first six in their order and drops the rest.
    EXPECT_EQ(RemoteHostList::limited(eight).hosts, std::vector<RemoteHost>(eight.begin(), eight.begin() + 6));
    EXPECT_EQ(RemoteHostList::limited({}).hosts, std::vector<RemoteHost>{});
    EXPECT_EQ(RemoteHostList::limited({eight[0]}).hosts.size(), 1u);
    EXPECT_EQ(RemoteHostList::maxHosts, 6u);

    // Building the list directly applies no limit, so all eight hosts reach the JSON.
    const RemoteHostList list{eight};
    const auto data = list.jsonData();
    ASSERT_TRUE(data);
    EXPECT_TRUE(text(*data).starts_with(R"({"hosts":[{"address":{"host":"h0","port":1},"label":"L"})"));
    // A stored list is kept as it is, even longer than six.
    EXPECT_EQ(RemoteHostList::decoded(data), list);
    EXPECT_EQ(RemoteHostList::decoded(RemoteHostList{}.jsonData()), RemoteHostList{});

    // One flaw voids the whole list. The row with a valid first host and a second one lacking its
    // address gives an empty list, not a list of one. decoded() reports no error, so a caller
    // cannot tell broken data from a list that was stored empty.
    const std::string_view broken[] = {
        "", "not json", "[]", "{}", R"({"hosts":null})", R"({"hosts":{}})",
        R"({"hosts":[{"address":{"host":"h","port":1}}]})",
        R"({"hosts":[{"address":{"host":"h","port":1},"label":"x"},{"label":"y"}]})",
        R"({"hosts":[{"address":{"host":"h","port":99999},"label":"x"}]})",
    };
    for (auto json : broken) EXPECT_EQ(RemoteHostList::decoded(bytes(json)), RemoteHostList{}) << json;
    EXPECT_EQ(RemoteHostList::decoded(std::nullopt), RemoteHostList{});
    // Unknown keys and a different key order do no harm, which lets data with additional fields
    // still load.
    EXPECT_EQ(RemoteHostList::decoded(bytes(R"({"v":2,"hosts":[{"label":"Ü","address":{"port":7,"host":"x","y":0}}]})")),
              (RemoteHostList{{{{"x", 7}, "Ü"}}}));

    // A label that is not UTF-8 cannot be encoded.
    EXPECT_EQ((RemoteHostList{{{{"h", 1}, "\xFF"}}}).jsonData(), std::nullopt);
}

// The order is host, primary, secondary, except that a local host with no primary candidates moves
// to the end. Repeated endpoints are dropped by normalised host and port, so "mac.local" on ports
// 5000 and 47800 gives two entries. The limit then bounds the length, with 0 and negative values
// acting as 1.
TEST(HelperHostCandidates, Make) {
    using A = HelperAddress;
    using List = std::vector<A>;
    struct Case {
        std::optional<std::string> host;
        std::uint16_t port;
        List primary, secondary;
        // Signed, so that the table can pass negative limits.
        std::int64_t limit;
        List expected;
    };
    const Case cases[] = {
        // A local host without primary candidates comes last.
        {"192.168.1.5", 47800, {}, {{"100.101.1.1", 47800}}, 6, {{"100.101.1.1", 47800}, {"192.168.1.5", 47800}}},
        // A remote host comes first and appears once.
        {"100.101.1.1", 47800, {}, {{"100.101.1.1", 47800}}, 6, {{"100.101.1.1", 47800}}},
        {"100.101.1.1", 47800, {}, {{"10.0.0.2", 1}}, 6, {{"100.101.1.1", 47800}, {"10.0.0.2", 1}}},
        {std::nullopt, 47800, {}, {{"a", 1}, {"A.", 1}, {"", 2}, {"b", 2}}, 6, {{"a", 1}, {"b", 2}}},
        {"", 47800, {}, {{"a", 1}}, 6, {{"a", 1}}},
        {"mac.local", 47800, {{"10.0.0.9", 47800}}, {{"mac.local", 47800}, {"x.ts.net", 47800}}, 6,
         {{"mac.local", 47800}, {"10.0.0.9", 47800}, {"x.ts.net", 47800}}},
        {"a", 1, {{"b", 1}}, {{"c", 1}}, 0, {{"a", 1}}},
        {"a", 1, {{"b", 1}}, {{"c", 1}}, -5, {{"a", 1}}},
        {"a", 1, {{"b", 1}}, {{"c", 1}}, 2, {{"a", 1}, {"b", 1}}},
        {std::nullopt, 1, {}, {}, 6, {}},
        // The host's own spelling in the primary list and a primary one again in the secondary list go.
        {"mac.local", 47800, {{"100.64.0.9", 47800}, {"MAC.local.", 47800}}, {{"10.0.0.2", 47800}, {"100.64.0.9", 47800}}, 6,
         {{"mac.local", 47800}, {"100.64.0.9", 47800}, {"10.0.0.2", 47800}}},
        {"203.0.113.5", 47800, {}, {{"a.local", 47800}, {"b.local", 47800}, {"c.local", 47800}}, 2,
         {{"203.0.113.5", 47800}, {"a.local", 47800}}},
        // A local host comes last, so a limit of one keeps the secondary candidate.
        {"192.168.1.5", 47800, {}, {{"100.101.1.1", 47800}}, 0, {{"100.101.1.1", 47800}}},
        {std::nullopt, 47800, {{"a.local", 47800}, {"b.local", 47800}}, {}, -5, {{"a.local", 47800}}},
        {"mac.local", 47800, {}, {{"mac.local", 5000}}, 6, {{"mac.local", 5000}, {"mac.local", 47800}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperHostCandidates::make(c.host, c.port, c.primary, c.secondary, c.limit), c.expected)
            << c.host.value_or("(none)") << " limit " << c.limit;

    // A tidied secondary list keeps the first spelling of a host.
    EXPECT_EQ(HelperHostCandidates::make(std::nullopt, 0, {}, {{"Mac.Local", 1}, {"mac.local", 1}}, 6),
              (List{{"Mac.Local", 1}}));
}

// A remote host on port 47800 gets a twin on 47802 placed directly before it, so the relay port
// comes first. Local hosts and remote ones on another port pass through unchanged, which turns the
// four entries here into six.
TEST(HelperHostCandidates, RelayPorts) {
    using A = HelperAddress;
    using List = std::vector<A>;
    EXPECT_EQ(HelperHostCandidates::withRelayPorts(
                  {{"100.64.0.1", 47800}, {"mac.local", 47800}, {"203.0.113.5", 5000}, {"example.com", 47800}}),
              (List{{"100.64.0.1", 47802}, {"100.64.0.1", 47800}, {"mac.local", 47800}, {"203.0.113.5", 5000},
                    {"example.com", 47802}, {"example.com", 47800}}));
    EXPECT_EQ(HelperHostCandidates::withRelayPorts({}), List{});
    // The reverse mapping: 47802 leads back to 47800, and other ports stay as they are, including
    // the neighbouring 47801.
    EXPECT_EQ(HelperHostCandidates::sessionAddress("h", 47802), (A{"h", 47800}));
    EXPECT_EQ(HelperHostCandidates::sessionAddress("h", 47801), (A{"h", 47801}));
    EXPECT_EQ(HelperHostCandidates::sessionAddress("h", 5000), (A{"h", 5000}));
    EXPECT_EQ(HelperHostCandidates::sessionAddress("h", 47800), (A{"h", 47800}));
}

// Attempts count from 1. The listed delays serve the first attempts, then the single fixed delay
// repeats up to the maximum count. By default attempt 5 waits 8 seconds, attempts 6 to 16 wait 10,
// and attempt 17 gets no delay, which means giving up.
TEST(HelperReconnectPolicy, Delays) {
    const HelperReconnectPolicy policy;
    EXPECT_EQ(policy, (HelperReconnectPolicy{{0.5, 1.0, 2.0, 4.0, 8.0}, 10.0, 16}));
    // The index is the attempt number, so this array needs 18 entries to match the loop from 0 to
    // 17; change both together.
    const std::optional<double> expected[] = {std::nullopt, 0.5, 1, 2, 4, 8, 10, 10, 10, 10,
                                              10, 10, 10, 10, 10, 10, 10, std::nullopt};
    for (int n = 0; n <= 17; ++n) EXPECT_EQ(policy.delay(n), expected[n]) << "attempt " << n;
    EXPECT_EQ(policy.delay(-1), std::nullopt);
    EXPECT_EQ(policy.delay(1000), std::nullopt);
    // The largest attempt number must be refused by the upper bound, without arithmetic on it that
    // could overflow.
    EXPECT_EQ(policy.delay(std::numeric_limits<std::int64_t>::max()), std::nullopt);

    const HelperReconnectPolicy custom{{3.0}, 7.0, 3};
    EXPECT_EQ(custom.delay(1), 3.0);
    EXPECT_EQ(custom.delay(2), 7.0);
    EXPECT_EQ(custom.delay(3), 7.0);
    EXPECT_EQ(custom.delay(4), std::nullopt);
    EXPECT_NE(custom, policy);
    // With no listed delays the first attempt already takes the fixed one, so the code must not
    // read a first element that does not exist.
    EXPECT_EQ((HelperReconnectPolicy{{}, 1.0, 2}).delay(1), 1.0);
}

TEST(HelperReconnectPolicy, ShouldReconnect) {
    // The table below spells this text out instead of using the constant, so a change to the
    // wording has to be made in both places.
    EXPECT_EQ(HelperReconnectPolicy::replacedReason, "Another iPad connected");
    struct Case { bool a, b, c; std::optional<std::string> reason; bool expected; };
    // Reconnecting needs the first flag set, the other two clear, and a reason other than the
    // replaced one. The reason is compared exactly: the same words in lower case still allow a
    // reconnect, as does having no reason.
    const Case cases[] = {
        {true, false, false, std::nullopt, true},
        {true, false, false, "Another iPad connected", false},
        {true, false, false, "another ipad connected", true},
        {true, false, false, "Helper stopped", true},
        {true, false, false, "", true},
        {false, false, false, std::nullopt, false},
        {true, true, false, std::nullopt, false},
        {true, false, true, std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelperReconnectPolicy::shouldReconnect(c.a, c.b, c.c, c.reason), c.expected)
            << c.a << c.b << c.c << " " << c.reason.value_or("(none)");
}

// Whatever a user types, parsing and the host tests return without crashing, and a parsed
// address survives its own description.
TEST(HelperAddress, RandomTextNeverBreaksParsing) {
    // The fixed seed gives the same generator output on each run, so a failure can be repeated.
    // The distributions may map it differently in another standard library, so the texts can
    // differ between platforms.
    std::mt19937 random(7);
    // Fragments that carry meaning for the parser reach its branches far more often than random
    // bytes would. The invalid byte FF and the multi-byte blank also test the UTF-8 handling.
    const std::string_view pieces[] = {"[", "]", ":", "::", "%", ".", "/", "://", " ", "\t", "+", "-", "0", "47800",
                                       "65536", "fe80", "mac", "LOCAL", "\xC3\x9C", "\xFF", "\xE2\x80\xA8", "ts.net",
                                       "100", "64", "::ffff:", "\n"};
    // Both bounds are inclusive, hence the minus one; a text has 0 to 12 pieces, so empty input
    // occurs too.
    std::uniform_int_distribution<std::size_t> pick(0, std::size(pieces) - 1), count(0, 12);
    for (int round = 0; round < 20000; ++round) {
        std::string typed;
        for (std::size_t n = count(random); n > 0; --n) typed += pieces[pick(random)];
        const auto address = HelperAddress::parse(typed);
        (void)isRemoteHost(typed);
        (void)normalizeHost(typed);
        // A refusal is a valid outcome for random text; the checks below concern only accepted
        // addresses.
        if (!address) continue;
        ASSERT_FALSE(address->host.empty()) << typed;
        // Hosts holding what the parser strips (brackets, slashes, outer blanks) do not survive a
        // round trip; all others must.
        const std::string& host = address->host;
        // For example, a host ending in a slash would lose it on the second parse, so it could not
        // come back equal.
        const bool plain = host.find_first_of("[]/ ") == std::string::npos &&
                           trimmingWhitespaceAndNewlines(host) == host;
        if (plain) {
            // The right side is an optional as well, so a description that fails to parse counts
            // as a mismatch, and the port is compared along with the host.
            EXPECT_EQ(HelperAddress::parse(address->description()), address) << typed;
        }
    }
}
