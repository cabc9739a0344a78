/*
 * Checks which helper addresses are dialled and which hosts are listed, with Tailscale support off
 * and on. With it off, dialCandidates drops Tailscale endpoints, extra hosts, empty hosts and
 * repeats, and sets no limit on the length. With it on, it must give the same list as
 * HelperHostCandidates::make with a limit of six. filteredHosts removes Tailscale entries and then
 * keeps the first six, leaving repeats in place.
 */
#include "core/model/HelperHostCandidates.hpp"
#include "core/model/RemoteAccessFeatures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrik;

namespace {

// The default port matches the fallback in the comparison with HelperHostCandidates::make below,
// so the two have to change together.
HelperAddress at(std::string host, std::uint16_t port = 47800) { return {std::move(host), port}; }
using Addresses = std::vector<HelperAddress>;

} // namespace

// dialCandidates is given its switch as an argument, so the tests below cover both settings
// whatever this constant says.
TEST(RemoteAccessFeatures, TailscaleStaysOffInThisBuild) { EXPECT_FALSE(RemoteAccessFeatures::tailscaleEnabled); }

TEST(RemoteAccessFeatures, TailscaleEndpointsLeaveTheDialList) {
    struct Case {
        const char* host;
        bool tailscale;
    } cases[] = {
        {"100.64.0.0", true},         {"100.127.255.255", true},    {"100.100.1.1", true},
        {"100.63.255.255", false},    {"100.128.0.1", false},       {"101.64.0.1", false},
        {"100.064.1.1", true},        {"100.64.1", false},          {"100.64.0.0.1", false},
        {" 100.64.0.1 ", true},       {"[FD7A:115C:A1E0::1]", true}, {"fd7a:115c:a1e0:ab12::53", true},
        {"fd7a:115c:a1e1::1", false}, {"fd7a:115c:a1e0", false},     {"mac.tail1234.ts.net", true},
        {"MAC.TAIL1234.TS.NET.", true}, {"  mac.ts.net \n", true},   {"mac.ts.net.example", false},
        {"ts.net", false},            {"mac.local", false},          {"192.168.1.2", false},
    };
    for (const auto& c : cases) {
        const auto dial = RemoteAccessFeatures::dialCandidates(at(c.host), {}, {}, false);
        EXPECT_EQ(dial.empty(), c.tailscale) << c.host;
        const auto hosts = RemoteAccessFeatures::filteredHosts({{at(c.host), "label"}});
        EXPECT_EQ(hosts.empty(), c.tailscale) << c.host;
        // With the switch on every one of these hosts stays, so an empty list above is due to the
        // Tailscale rule and not to a host that was refused as malformed.
        EXPECT_EQ(RemoteAccessFeatures::dialCandidates(at(c.host), {}, {}, true).size(), 1u) << c.host;
    }
}

TEST(RemoteAccessFeatures, DialCandidatesWithoutTailscale) {
    // The primary first, then the listed hosts; extra hosts never; empty hosts and repeated
    // endpoints (same port, same normalised host) dropped.
    EXPECT_EQ(RemoteAccessFeatures::dialCandidates(at("100.100.1.1"),
                                                   {at("mac.local"), at("100.64.2.2"), at("MAC.local."), at(""),
                                                    at("mac.local", 5000), at("10.0.0.2")},
                                                   {at("192.168.1.9"), at("office.example")}, false),
              (Addresses{at("mac.local"), at("mac.local", 5000), at("10.0.0.2")}));
    EXPECT_EQ(RemoteAccessFeatures::dialCandidates(at("Mac.Local"), {at("mac.local")}, {}, false),
              (Addresses{at("Mac.Local")})) << "the first spelling is kept";
    // The extra host stays out even when that leaves nothing to dial.
    EXPECT_EQ(RemoteAccessFeatures::dialCandidates(std::nullopt, {}, {at("192.168.1.9")}, false), Addresses{});
    EXPECT_EQ(RemoteAccessFeatures::dialCandidates(at(""), {}, {}, false), Addresses{});

    // Not cut to any length.
    Addresses twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(at("10.0.0." + std::to_string(i)));
    const auto all = RemoteAccessFeatures::dialCandidates(at("mac.local"), twelve, {}, false);
    // The primary plus twelve hosts. The assertion also guards front() and back(), which are
    // undefined on an empty vector.
    ASSERT_EQ(all.size(), 13u);
    EXPECT_EQ(all.front(), at("mac.local"));
    EXPECT_EQ(all.back(), at("10.0.0.12"));
}

TEST(RemoteAccessFeatures, DialCandidatesWithTailscaleAreTheUsualCandidates) {
    Addresses twelve;
    for (int i = 1; i <= 12; ++i) twelve.push_back(at("10.0.0." + std::to_string(i)));
    const Addresses extra = {at("100.64.0.9"), at("mac.tail1.ts.net")};
    struct Case {
        std::optional<HelperAddress> primary;
        Addresses listed;
    } cases[] = {
        {at("mac.local"), twelve},
        {at("100.100.1.1"), {at("mac.local")}},
        {at("mac.local"), {}},  // a local primary alone: the extra hosts go first
        {std::nullopt, {at("10.0.0.1")}},
        {std::nullopt, {}},
    };
    for (const auto& c : cases) {
        const auto got = RemoteAccessFeatures::dialCandidates(c.primary, c.listed, extra, true);
        // make takes host and port apart, so a missing primary still needs a port; 47800 fills in.
        EXPECT_EQ(got, HelperHostCandidates::make(c.primary ? std::optional(c.primary->host) : std::nullopt,
                                                  c.primary ? c.primary->port : 47800, c.listed, extra, 6));
        EXPECT_LE(got.size(), 6u);
    }
    // One primary, twelve listed and two extra hosts make 15 candidates, cut to six.
    EXPECT_EQ(RemoteAccessFeatures::dialCandidates(at("mac.local"), twelve, extra, true).size(), 6u);
    EXPECT_EQ(RemoteAccessFeatures::dialCandidates(at("mac.local"), {}, extra, true),
              (Addresses{at("100.64.0.9"), at("mac.tail1.ts.net"), at("mac.local")}));
}

TEST(RemoteAccessFeatures, FilteredHostsKeepsTheFirstSix) {
    std::vector<RemoteHost> eight;
    for (int i = 1; i <= 8; ++i) eight.push_back({at("10.0.0." + std::to_string(i)), "Mac " + std::to_string(i)});
    const auto six = RemoteAccessFeatures::filteredHosts(eight);
    EXPECT_EQ(six, std::vector<RemoteHost>(eight.begin(), eight.begin() + 6));
    EXPECT_EQ(RemoteAccessFeatures::filteredHosts({}), std::vector<RemoteHost>{});

    // Tailscale entries go before the cut; labels, duplicates and empty hosts stay.
    const std::vector<RemoteHost> mixed = {
        {at("100.64.0.1"), "tail"}, {at("mac.local"), "a"},      {at("MAC.local"), "b"},   {at(""), "empty"},
        {at("x.ts.net"), "tail"},   {at("10.0.0.1"), "c"},        {at("10.0.0.2"), "d"},    {at("10.0.0.3"), "e"},
        {at("10.0.0.4"), "f"},
    };
    // Nine entries less two Tailscale ones leave seven, and the cut drops "f". Cutting first would
    // have left four.
    EXPECT_EQ(RemoteAccessFeatures::filteredHosts(mixed),
              (std::vector<RemoteHost>{{at("mac.local"), "a"}, {at("MAC.local"), "b"}, {at(""), "empty"},
                                       {at("10.0.0.1"), "c"}, {at("10.0.0.2"), "d"}, {at("10.0.0.3"), "e"}}));
}
