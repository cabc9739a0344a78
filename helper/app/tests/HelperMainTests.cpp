/*
 * Checks which mode the helper's arguments select and which service advertiser its start leaves
 * installed. The mode table pins the precedence: loopback test, big UI self-test, self-test, pair
 * command, and otherwise the application. The advertiser test runs helperMain itself and inspects
 * ServiceAdvertiser's shared instance, which outlives each call and is therefore cleared before
 * and after.
 */
#include "helper/app/HelperMain.hpp"
#include "helper/app/tests/ProgramRun.hpp"
#include "platform/bonjour/AvahiServiceAdvertiser.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// Puts a program name first, as in argv, because selectMode does not count the first element as an
// argument.
std::vector<std::string> withProgram(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "veltrik-helper");
    return arguments;
}

// Both the parsed options and the raw words go in, taken from the same list.
HelperMode modeOf(const std::vector<std::string>& arguments) {
    const auto all = withProgram(arguments);
    return selectMode(HelperOptions::parse(all), all);
}

} // namespace

TEST(HelperMain, SelectsTheFirstModeThatApplies) {
    struct Case {
        std::vector<std::string> arguments;
        HelperMode mode;
    };
    // Pairs of modes appear in both orders, since precedence and not position decides. In the
    // "--seconds" case the word counts even where an option's value would stand.
    const Case cases[] = {
        {{}, HelperMode::application},
        {{"--log"}, HelperMode::application},
        {{"--pair-code", "123456"}, HelperMode::application}, // the application uses the code
        {{"--synthetic", "--port", "47900"}, HelperMode::application},
        {{"--loopback-test"}, HelperMode::loopbackTest},
        {{"--synthetic", "--loopback-test", "screen"}, HelperMode::loopbackTest},
        {{"--selftest", "--loopback-test"}, HelperMode::loopbackTest}, // the loopback test wins over everything
        {{"--pair", "--bigui-selftest", "--loopback-test", "synthetic"}, HelperMode::loopbackTest},
        {{"--bigui-selftest"}, HelperMode::bigUISelfTest},
        {{"--selftest", "--bigui-selftest"}, HelperMode::bigUISelfTest},
        {{"--selftest"}, HelperMode::selfTest},
        {{"--pair", "--selftest"}, HelperMode::selfTest}, // no pairing is requested
        {{"--selftest", "--pair", "5"}, HelperMode::selfTest},
        {{"--seconds", "--selftest"}, HelperMode::selfTest}, // anywhere among the arguments
        {{"--pair"}, HelperMode::pairCommand},
        {{"--pair", "30"}, HelperMode::pairCommand},
        {{"--pair-code", "123456", "--pair", "5"}, HelperMode::pairCommand},
        {{"--SELFTEST"}, HelperMode::application}, // words are compared exactly
    };
    for (const auto& c : cases) {
        std::string shown;
        for (const auto& a : c.arguments) shown += a + " ";
        // Compares names so that a failure shows readable modes.
        EXPECT_EQ(caseName(modeOf(c.arguments)), caseName(c.mode)) << shown;
    }
    // The program path is not an argument.
    EXPECT_EQ(selectMode(HelperOptions{}, {"--selftest"}), HelperMode::application);
    // An empty list, without even a program name, must also be accepted.
    EXPECT_EQ(selectMode(HelperOptions{}, {}), HelperMode::application);
}

// The helper's start installs Bonjour through Avahi for the listeners that advertise; one already
// installed (a test's) is kept.
TEST(HelperMain, StartInstallsTheAvahiAdvertiser) {
    // Start from none installed, or the first run would keep what it found.
    ServiceAdvertiser::setShared(nullptr);
    EXPECT_EQ(helperMain(withProgram({"--bigui-selftest"})), 1);
    // The cast gives null both for no advertiser and for one of another type, so either fails
    // here.
    EXPECT_NE(dynamic_cast<AvahiServiceAdvertiser*>(ServiceAdvertiser::shared().get()), nullptr);
    struct Kept final : ServiceAdvertiser {
        std::unique_ptr<Registration> advertise(const BonjourService&, std::uint16_t) override { return nullptr; }
    };
    auto kept = std::make_shared<Kept>();
    ServiceAdvertiser::setShared(kept);
    EXPECT_EQ(helperMain(withProgram({"--bigui-selftest"})), 1);
    // Compares pointers: the very same object must still be installed, not merely one of its type.
    EXPECT_EQ(ServiceAdvertiser::shared(), kept);
    ServiceAdvertiser::setShared(nullptr);
}
