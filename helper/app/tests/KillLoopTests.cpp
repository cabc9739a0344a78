// A helper killed (SIGKILL) at any moment while it writes its files leaves each file with its old
// or its new content, never a part of one.
#include "helper/app/tests/HelperProcess.hpp"

#include "core/transport/HelperPairingClient.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "helper/base/HelperIdentity.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <iostream>
#include <random>

using namespace veltrik;
using namespace veltrik::testing;

namespace {


} // namespace

TEST(KillLoop, PairingsKilledAtRandomMomentsLeaveEveryFileWhole) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    HelperProcess p;
    ASSERT_TRUE(p.bus.ready());
    const std::string code = "135790";
    const auto settingsFile = p.tmp.path() / "config" / "VeltrikHelper" / "defaults.json";
    std::mt19937 random(20261224);
    std::vector<std::string> devices; // as the last whole file lists them
    std::optional<SecretBytes> key;   // the helper's, once made
    int kills = 0, pairedBeforeKill = 0;

    for (int round = 0; round < 60; ++round) {
        ASSERT_TRUE(p.startListening({"--pair-code", code})) << p.log();
        const std::string name = "Device " + std::to_string(round);
        auto pairing = std::async(std::launch::async, [&]() -> std::optional<HelperPairingResult> {
            for (int attempt = 0; attempt < 100; ++attempt) {
                try {
                    return HelperPairingClient::pair("127.0.0.1", std::uint16_t(p.port + 1), code, "client", name, 5);
                } catch (const HelperPairingError& error) {
                    if (!std::holds_alternative<HelperPairingError::Connection>(error.value())) return std::nullopt;
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
            return std::nullopt;
        });
        // Every other round somewhere in the pairing, else within the few milliseconds after the
        // controller has its key, while the helper writes the paired devices (and the status and
        // pairing-code files).
        if (round % 2 == 1) pairing.wait();
        const int upTo = round % 2 == 1 ? 3000 : 40000;
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, upTo)(random)));
        ::kill(p.helper.pid(), SIGKILL);
        p.helper.wait();
        ++kills;
        const auto got = pairing.get();
        if (got) ++pairedBeforeKill;

        // Every file is whole.
        const std::string settingsText = readFile(settingsFile);
        if (!settingsText.empty() || std::filesystem::exists(settingsFile)) {
            const auto settings = nlohmann::json::parse(settingsText, nullptr, false);
            ASSERT_FALSE(settings.is_discarded()) << round << ": " << settingsText;
            auto listed = settings.value("pairedDevices", std::vector<std::string>{});
            auto withNew = devices;
            withNew.push_back(name);
            ASSERT_TRUE(listed == devices || listed == withNew) << round << ": " << settingsText;
            devices = listed;
        }
        const std::string identityText = readFile(p.supportFile("helper-identity"));
        if (std::filesystem::exists(p.supportFile("helper-identity"))) {
            const auto identity = HelperIdentity::fromJSON(SecretBytes(identityText.begin(), identityText.end()));
            ASSERT_TRUE(identity) << round << ": " << identityText;
            if (key) {
                EXPECT_EQ(identity->key, *key) << round << ": the key never changes";
            }
            key = identity->key;
        }
        // A controller that got the key holds the one the next start reads.
        if (got) {
            ASSERT_TRUE(key) << round;
            EXPECT_EQ(got->key, *key) << round;
        }
        if (std::filesystem::exists(p.supportFile("status.txt"))) {
            const auto status = readFile(p.supportFile("status.txt"));
            EXPECT_EQ(std::count(status.begin(), status.end(), '\n'), 8) << round << ": " << status;
        }
        if (std::filesystem::exists(p.supportFile("pairing-code.txt"))) {
            const auto text = readFile(p.supportFile("pairing-code.txt"));
            EXPECT_TRUE(text == "none (pairing closed)\n" || text == code + "\nno expiry (test mode)\n") << round << ": " << text;
        }
    }
    std::cout << kills << " kills, " << pairedBeforeKill << " after their pairing, " << devices.size()
              << " devices listed at the end\n";
    EXPECT_GE(kills, 50);
    // The loop did reach the writes: some pairings completed before their kill.
    EXPECT_GT(pairedBeforeKill, 0);
    EXPECT_FALSE(devices.empty());
}
