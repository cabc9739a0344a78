/*
 * Checks which writes to ControllerState tell its observers. Counting registers an observer and
 * tallies the notices by property; expectRule() writes three values to one field and compares the
 * tallies, so a single call states that field's rule. Fields with a comparison stay silent when an
 * equal value is written, while the server, the pairing server and the pairing relay tell of every
 * write. The remaining tests cover what is derived from state and settings: the permission flags,
 * the start texts, the cloud relay switch and the build text.
 */
#include "helper/app/ControllerState.hpp"
#include "helper/app/HelperController.hpp"
#include "helper/base/UserDefaults.hpp"
#include "helper/app/ControllerServices.hpp"
#include "platform/secrets/tests/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <map>

using namespace veltrik;

namespace {

// The observer holds `this`, so a Counting has to stay where it was constructed; a copy's state
// would not count into the copy's own map.
struct Counting {
    ControllerState state{false, HelperOptions{}, "Mac"};
    std::map<ControllerProperty, int> told;
    Counting() {
        state.registrar.observe([this](ControllerProperty p) { ++told[p]; });
    }
};

// Writes `first` then `same` (equal to it) then `other`; counts what each write told.
template <class T, bool always>
void expectRule(Observed<T, always>& field, Counting& c, T first, T same, T other, bool sameNotifies,
                const char* what) {
    // The first write is not judged, because it may equal the value the field starts with, as a
    // null pointer can. Only the differences count: with a comparison the tally may run 1, 1, 2 or
    // 0, 0, 1, and without one it runs 1, 2, 3.
    const ControllerProperty p = field.property();
    c.told.clear();
    field.set(first);
    const int afterFirst = c.told[p];
    field.set(same);
    const int afterSame = c.told[p];
    field.set(other);
    const int afterOther = c.told[p];
    EXPECT_EQ(afterSame - afterFirst, sameNotifies ? 1 : 0) << what << " (" << caseName(p) << "): equal write";
    EXPECT_EQ(afterOther - afterSame, 1) << what << " (" << caseName(p) << "): changed write";
    // Nothing else was told.
    EXPECT_EQ(c.told.size(), 1u) << what;
}

} // namespace

TEST(ControllerState, EveryPropertyComparesBeforeItNotifies) {
    Counting c;
    auto& s = c.state;
    const auto timer = std::shared_ptr<MainTimer>();
    struct Dummy final : MainTimer {
        void cancel() override {}
    };
    // The two timers are alike in all but their address, so a notice for timerB shows that the
    // pointers are compared and not what they point to.
    auto timerA = std::make_shared<Dummy>(), timerB = std::make_shared<Dummy>();
    const auto at = std::chrono::system_clock::from_time_t(1000);
    // Same ID, different key bytes: a comparison that looked at the ID alone would hide a new key
    // from the observers.
    const HelperIdentity idA{"ID", SecretBytes(32, 1)}, idB{"ID", SecretBytes(32, 2)};

    expectRule(s.listening, c, true, true, false, false, "Bool");
    expectRule(s.port, c, std::uint16_t(1), std::uint16_t(1), std::uint16_t(2), false, "integer");
    expectRule(s.problem, c, std::optional<std::string>("x"), std::optional<std::string>("x"),
               std::optional<std::string>(), false, "optional text");
    expectRule(s.clientName, c, std::optional<std::string>("iPad"), std::optional<std::string>("iPad"),
               std::optional<std::string>("iPad 2"), false, "optional text");
    expectRule(s.fps, c, 30.0, 30.0, 29.5, false, "float");
    expectRule(s.bitrate, c, std::int64_t(8), std::int64_t(8), std::int64_t(9), false, "integer");
    expectRule(s.encodeMs, c, 4.0, 4.0, 4.5, false, "float");
    expectRule(s.captureMode, c, std::string("screen"), std::string("screen"), std::string("synthetic"), false, "text");
    expectRule(s.codec, c, std::string("H.264"), std::string("H.264"), std::string("HEVC"), false, "text");
    expectRule(s.videoSize, c, std::string("a"), std::string("a"), std::string("b"), false, "text");
    expectRule(s.link, c, std::string("local"), std::string("local"), std::string("remote"), false, "text");
    // The address stays and only the name is added, so the rule holds only if the whole record is
    // compared.
    expectRule(s.tailscale, c, TailscaleInfo{"100.64.0.1", {}, {}}, TailscaleInfo{"100.64.0.1", {}, {}},
               TailscaleInfo{"100.64.0.1", "mac", {}}, false, "record");
    expectRule(s.tailscaleTimer, c, std::shared_ptr<MainTimer>(timerA), std::shared_ptr<MainTimer>(timerA),
               std::shared_ptr<MainTimer>(timerB), false, "timer identity");
    expectRule(s.screenRecordingGranted, c, true, true, false, false, "Bool");
    expectRule(s.accessibilityGranted, c, true, true, false, false, "Bool");
    expectRule(s.pairingCode, c, std::optional<std::string>("123456"), std::optional<std::string>("123456"),
               std::optional<std::string>(), false, "optional text");
    expectRule(s.pairingMessage, c, std::optional<std::string>("m"), std::optional<std::string>("m"),
               std::optional<std::string>("n"), false, "optional text");
    expectRule(s.pairingExpires, c, std::optional<WallTime>(at), std::optional<WallTime>(at),
               std::optional<WallTime>(at + std::chrono::seconds(1)), false, "date");
    expectRule(s.pairedDevices, c, std::vector<std::string>{"a", "b"}, std::vector<std::string>{"a", "b"},
               std::vector<std::string>{"b", "a"}, false, "list: another order notifies");
    expectRule(s.launchAtLogin, c, true, true, false, false, "Bool");
    expectRule(s.screenRecordingNeedsRelaunch, c, true, true, false, false, "Bool");
    expectRule(s.captureFailed, c, true, true, false, false, "Bool");
    expectRule(s.screenProblem, c, std::optional<std::string>("x"), std::optional<std::string>("x"),
               std::optional<std::string>(), false, "optional text");
    expectRule(s.openedScreenPane, c, true, true, false, false, "Bool");
    // The third value differs in the last flag alone, so leaving that flag out of the comparison
    // would lose the notice.
    expectRule(s.lastPermissions, c, std::optional<HelperPermissionState>(HelperPermissionState{true, true, false, false}),
               std::optional<HelperPermissionState>(HelperPermissionState{true, true, false, false}),
               std::optional<HelperPermissionState>(HelperPermissionState{true, true, false, true}), false,
               "four flags");
    expectRule(s.identity, c, idA, idA, idB, false, "identity: a new key notifies");
    struct Presence final : PresenceClient {
        void start() override {}
        void stop(std::function<void()>) override {}
    };
    const std::shared_ptr<PresenceClient> presence = std::make_shared<Presence>();
    // Null is written twice and then an object, which covers the step from no client to the first
    // one.
    expectRule(s.presence, c, std::shared_ptr<PresenceClient>(), std::shared_ptr<PresenceClient>(), presence,
               false, "presence identity");
    expectRule(s.cloudRelayState, c, std::string("online"), std::string("online"), std::string("stopped"), false,
               "text");
    expectRule(s.pairingExpiry, c, std::shared_ptr<MainTimer>(timerA), std::shared_ptr<MainTimer>(timerA),
               std::shared_ptr<MainTimer>(), false, "task identity");
    expectRule(s.poll, c, std::shared_ptr<MainTimer>(timerA), std::shared_ptr<MainTimer>(timerA),
               std::shared_ptr<MainTimer>(timerB), false, "timer identity");
    expectRule(s.started, c, true, true, false, false, "Bool");
    expectRule(s.statusTimer, c, std::shared_ptr<MainTimer>(timerB), std::shared_ptr<MainTimer>(timerB),
               std::shared_ptr<MainTimer>(timerA), false, "timer identity");
    // The three without a comparison notify on every write, also of the same object.
    expectRule(s.server, c, std::shared_ptr<ControllerServer>(), std::shared_ptr<ControllerServer>(),
               std::shared_ptr<ControllerServer>(), true, "server");
    expectRule(s.pairingServer, c, std::shared_ptr<HelperPairingServer>(), std::shared_ptr<HelperPairingServer>(),
               std::shared_ptr<HelperPairingServer>(), true, "pairing server");
    expectRule(s.pairingRelay, c, std::shared_ptr<TailscaleRelay>(), std::shared_ptr<TailscaleRelay>(),
               std::shared_ptr<TailscaleRelay>(), true, "pairing relay");
}

TEST(ControllerState, RoundTripTimeFollowsTheOptionalRule) {
    Counting c;
    auto& rtt = c.state.rttMs;
    // The rows run in sequence on one field, which starts without a value. Writing none therefore
    // tells nothing; 12.0 arrives and is told, its repeat is not, its removal is, and a second
    // removal is not.
    const std::pair<std::optional<double>, int> writes[] = {
        {std::nullopt, 0}, {12.0, 1}, {12.0, 0}, {std::nullopt, 1}, {std::nullopt, 0}};
    for (const auto& [value, told] : writes) {
        c.told.clear();
        rtt.set(value);
        EXPECT_EQ(c.told[ControllerProperty::rttMs], told) << (value ? *value : -1);
    }
}

TEST(ControllerState, PermissionStateIsTheFourFlags) {
    ControllerState s(false, HelperOptions{}, "Mac");
    // accessibilityGranted is left alone, so the false in second place below is its starting
    // value. The record lists screen recording, accessibility, capture failed and relaunch needed,
    // in that order.
    s.screenRecordingGranted.set(true);
    s.captureFailed.set(true);
    s.screenRecordingNeedsRelaunch.set(true);
    EXPECT_EQ(s.permissionState(), (HelperPermissionState{true, false, true, true}));
    // The starting texts are words and not empty strings because the status file prints them as
    // they are: "capture none" and "cloudRelay off".
    EXPECT_EQ(s.captureMode(), "none");
    EXPECT_EQ(s.cloudRelayState(), "off");
}

TEST(ControllerState, CloudRelaySettingAndBuildText) {
    test::TempDirectory tmp;
    UserDefaults defaults(tmp.path() / "defaults.json");
    EXPECT_TRUE(HelperController::cloudRelayEnabled(defaults)) << "absent";
    // Only the JSON value false turns the relay off. A value of another type counts as on, so the
    // text "false", the number 0 and an empty array leave it on, just as an absent key does.
    const std::pair<nlohmann::json, bool> stored[] = {
        {false, false}, {true, true}, {"false", true}, {0, true}, {nlohmann::json::array(), true}};
    for (const auto& [value, enabled] : stored) {
        defaults.set("cloudRelay.enabled.v20", value);
        EXPECT_EQ(HelperController::cloudRelayEnabled(defaults), enabled) << value.dump();
    }
    // Null and the empty string both become "0", so the build text is never empty; other text
    // passes unchanged.
    EXPECT_EQ(HelperController::appVersion(nullptr), "0");
    EXPECT_EQ(HelperController::appVersion(""), "0");
    EXPECT_EQ(HelperController::appVersion("118"), "118");
}
