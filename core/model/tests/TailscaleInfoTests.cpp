/*
 * Checks how Tailscale's status JSON, or a list of network interfaces, becomes an address, a name
 * and a state. parse() gives no value when the input isn't a JSON object; inside an object, a
 * missing or mistyped member just leaves its field empty. summary() turns the fields into one line
 * of text, and addressFromInterfaces() finds an address without any JSON. The last test feeds
 * parse() damaged and deeply nested input.
 */
#include "core/model/TailscaleInfo.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace veltrik;

namespace {

using Info = TailscaleInfo;
// An absent field, as opposed to an empty string. The fields of Info are given in the order
// address, name, state.
const std::optional<std::string> none;

} // namespace

TEST(TailscaleInfo, Parse) {
    struct Case { std::string_view json; std::optional<Info> info; };
    const Case cases[] = {
        {R"({"BackendState":"Running","Self":{"DNSName":"mymac.","TailscaleIPs":["fd7a:115c:a1e0::1","100.101.102.103"]}})",
         Info{"100.101.102.103", "mymac", "Running"}},
        // Not JSON, or not an object at the top.
        {"", std::nullopt}, {"not json", std::nullopt}, {"{", std::nullopt}, {R"({"a":1} x)", std::nullopt},
        {"[]", std::nullopt}, {R"(["Self"])", std::nullopt}, {R"("Running")", std::nullopt}, {"42", std::nullopt},
        {"null", std::nullopt}, {"{\"a\":\"\xFF\"}", std::nullopt},
        {"{}", Info{}},
        {R"({"BackendState":"Stopped"})", Info{none, none, "Stopped"}},
        {R"({"BackendState":""})", Info{none, none, ""}},
        // The address list at the top is read only when Self has none.
        {R"({"TailscaleIPs":["100.64.0.7"]})", Info{"100.64.0.7", none, none}},
        {R"({"TailscaleIPs":["100.64.0.7"],"Self":{"TailscaleIPs":["fd7a:115c:a1e0::9"]}})", Info{}},
        {R"({"TailscaleIPs":["100.64.0.7"],"Self":{"TailscaleIPs":[]}})", Info{}},
        {R"({"TailscaleIPs":["100.64.0.7"],"Self":{}})", Info{"100.64.0.7", none, none}},
        {R"({"TailscaleIPs":["100.64.0.7"],"Self":"me"})", Info{"100.64.0.7", none, none}},
        {R"({"TailscaleIPs":["100.64.0.7"],"Self":{"TailscaleIPs":["100.64.0.8",1]}})", Info{"100.64.0.7", none, none}},
        {R"({"TailscaleIPs":["100.64.0.7"],"Self":{"TailscaleIPs":"100.64.0.8"}})", Info{"100.64.0.7", none, none}},
        {R"({"Self":{"TailscaleIPs":["100.128.0.1","100.100.0.1","100.64.0.2"]}})", Info{"100.100.0.1", none, none}},
        {R"({"Self":{"TailscaleIPs":[" 100.100.0.1","100.64.0.01"]}})", Info{"100.64.0.01", none, none}},
        {R"({"TailscaleIPs":[100,"100.64.0.7"]})", Info{}},
        {R"({"BackendState":5,"TailscaleIPs":"100.64.0.7"})", Info{}},
        // The name comes only from Self, without its trailing dots.
        {R"({"Self":{"DNSName":"..."}})", Info{}},
        {R"({"Self":{"DNSName":""}})", Info{}},
        {R"({"Self":{"DNSName":"mac.tail1.ts.net.."}})", Info{none, "mac.tail1.ts.net", none}},
        {R"({"Self":{"DNSName":7}})", Info{}},
        {R"({"DNSName":"top."})", Info{}},
        {R"({"BackendState":1,"Self":{"DNSName":null}})", Info{}},
        {R"({"BackendState":"NeedsLogin","Other":{"x":[1,2]},"Self":{"DNSName":"a.","HostName":"b"}})",
         Info{none, "a", "NeedsLogin"}},
    };
    for (const auto& c : cases) EXPECT_EQ(Info::parse(c.json), c.info) << c.json;

    const std::string example =
        R"({"BackendState":"Running","Self":{"DNSName":"mymac.","TailscaleIPs":["fd7a:115c:a1e0::1","100.101.102.103"]}})";
    const std::vector<std::uint8_t> bytes(example.begin(), example.end());
    // The overload for raw bytes must agree with the one for text.
    EXPECT_EQ(Info::parse(bytes), (Info{"100.101.102.103", "mymac", "Running"}));
}

TEST(TailscaleInfo, Summary) {
    struct Case { Info info; std::string_view summary; };
    // The state is shown when there is neither address nor name; otherwise those two stand alone,
    // and "Running" is left out.
    const Case cases[] = {
        {Info{}, "Tailscale not running"},
        {Info{none, none, "Stopped"}, "Tailscale Stopped, no address"},
        {Info{"100.101.102.103", "mymac", "Running"}, "Tailscale 100.101.102.103 mymac"},
        {Info{none, "mymac", "Running"}, "Tailscale mymac"},
        {Info{"100.64.0.1", none, none}, "Tailscale 100.64.0.1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.info.summary(), c.summary);
}

TEST(TailscaleInfo, AddressFromInterfaces) {
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    struct Case { Pairs interfaces; std::optional<std::string> address; };
    const Case cases[] = {
        {{{"en0", "100.70.0.1"}, {"utun4", "100.70.0.2"}}, "100.70.0.2"},
        {{{"en0", "100.70.0.1"}, {"en1", "192.168.1.2"}}, "100.70.0.1"},
        {{{"en0", "192.168.1.2"}}, std::nullopt},
        {{}, std::nullopt},
        {{{"eth0", "100.70.0.1"}, {"tailscale0", "100.70.0.3"}}, "100.70.0.3"},
        {{{"utun1", "10.0.0.1"}, {"eth0", "100.70.0.1"}, {"utun2", "100.70.0.2"}, {"utun3", "100.70.0.9"}},
         "100.70.0.2"},
        {{{"utun1", "100.128.0.1"}, {"eth0", "100.127.0.1"}}, "100.127.0.1"},
        {{{"utun3", "192.168.1.2"}, {"en0", "100.70.0.1"}}, "100.70.0.1"},
        {{{"en0", "100.70.0.1"}, {"utun1", "100.70.0.3"}, {"utun2", "100.70.0.4"}}, "100.70.0.3"},
        // This platform's tunnel interface comes after a "utun" one and before any other.
        {{{"eth0", "100.70.0.1"}, {"tailscale0", "100.70.0.5"}, {"utun4", "100.70.0.2"}}, "100.70.0.2"},
    };
    for (const auto& c : cases) EXPECT_EQ(Info::addressFromInterfaces(c.interfaces), c.address);
}

TEST(TailscaleInfo, Equality) {
    EXPECT_NE((Info{"100.64.0.1", "a", "Running"}), (Info{"100.64.0.1", "a", "Stopped"}));
    // An absent state and an empty one are different values, which parse() relies on to tell a
    // missing member from a blank one.
    EXPECT_NE((Info{"100.64.0.1", "a", none}), (Info{"100.64.0.1", "a", ""}));
    EXPECT_NE((Info{"100.64.0.1", "a", none}), (Info{"100.64.0.1", "a", "Running"}));
    EXPECT_EQ((Info{"100.64.0.1", none, "x"}), (Info{"100.64.0.1", none, "x"}));
}

// Mutations of real status output, and deep nesting, never crash the reader and never give
// an address outside 100.64.0.0/10.
TEST(TailscaleInfo, MutatedInputNeverCrashes) {
    // The top list and Self hold different addresses, so damage to Self can also lead through the
    // fallback to the top list.
    const std::string seed =
        R"({"Version":"1.60","BackendState":"Running","TailscaleIPs":["100.64.0.7"],)"
        R"("Self":{"ID":"n1","DNSName":"mymac.tail.ts.net.","TailscaleIPs":["100.101.102.103","fd7a:115c:a1e0::1"],)"
        R"("Online":true,"Addrs":[1.5e3,null,false]},"Peer":{"k":{"DNSName":"x."}}})";
    // Stops at once if the undamaged text isn't read properly, since the rounds below would then
    // prove little.
    ASSERT_EQ(Info::parse(seed), (Info{"100.101.102.103", "mymac.tail.ts.net", "Running"}));
    // A fixed seed repeats the same inputs on each run with a given standard library, so a failure
    // can be reproduced.
    std::mt19937 random(11);
    const char alphabet[] = "{}[]\":,.01\\e-+ \x00\xFF" "truefalsenull";
    // Both bounds are inclusive and sizeof counts the closing zero, so the last usable index is
    // sizeof - 2. The zero byte inside the array doesn't shorten it, as sizeof doesn't stop there.
    std::uniform_int_distribution<int> op(0, 3), byte(0, 255), symbol(0, int(sizeof alphabet) - 2);
    for (int round = 0; round < 20000; ++round) {
        std::string input = seed;
        // Between 1 and 8 edits, in turn: round 0 makes one, round 7 eight, round 8 one again.
        const int edits = 1 + round % 8;
        for (int e = 0; e < edits && !input.empty(); ++e) {
            // Built anew for each edit because the length changes. The loop condition keeps out an
            // empty string, where size() - 1 would wrap round to a huge number.
            std::uniform_int_distribution<std::size_t> at(0, input.size() - 1);
            switch (op(random)) {
            case 0: input[at(random)] = char(byte(random)); break;
            case 1: input.insert(at(random), 1, alphabet[symbol(random)]); break;
            // Removes one to four bytes; erase() stops at the end of the string if fewer are left.
            case 2: input.erase(at(random), 1 + std::size_t(byte(random) % 4)); break;
            // Cuts the text at a random place, possibly down to nothing.
            default: input.resize(at(random)); break;
            }
        }
        const auto info = Info::parse(input);
        // Damaged text may be refused or lose its address; both are fine. An address that does
        // come out must still have 100 as its first number.
        if (info && info->ipv4) {
            ASSERT_TRUE(info->ipv4->starts_with("100.")) << input;
        }
        // Called just to see that it copes with whatever was read; the text itself isn't checked.
        if (info) (void)info->summary();
    }
    // At the larger depth a parser that recurses once per level could run out of stack.
    for (std::size_t depth : {1000u, 100000u}) {
        EXPECT_EQ(Info::parse(std::string(depth, '[') + std::string(depth, ']')), std::nullopt);
        std::string nested;
        for (std::size_t i = 0; i < depth; ++i) nested += "{\"Self\":";
        nested += "1" + std::string(depth, '}');
        // Deep nesting of objects is accepted, not refused: the outermost Self is an object
        // without address or name, so all fields stay empty.
        EXPECT_EQ(Info::parse(nested), Info{});
    }
}
