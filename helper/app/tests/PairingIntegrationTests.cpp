// The controller with the real streaming and pairing servers on loopback, reached by the
// project's own pairing client and TLS connection.
#include "helper/app/tests/ControllerFakes.hpp"
#include "helper/app/tests/HelperProcess.hpp"
#include "helper/app/tests/PrivateMounts.hpp"
#include "helper/app/tests/SessionProbe.hpp"

#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingClient.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "core/transport/HelperTLS.hpp"

#include "relay/RendezvousConfig.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

struct RealRig {
    test::TempDirectory tmp;
    // Set before the constructor body makes the controller, so pairing-code.txt and status.txt
    // land under `tmp`, where the tests read them.
    test::EnvironmentGuard data{"XDG_DATA_HOME", (tmp.path() / "data").string()};
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    std::shared_ptr<QueueMainThread> main = std::make_shared<QueueMainThread>();
    std::shared_ptr<UserDefaults> defaults;
    std::shared_ptr<MemorySecretStore> secrets;
    std::shared_ptr<HelperController> controller;
    // Session listeners that came up: a replaced server may be handed the same port again.
    std::shared_ptr<std::atomic<int>> listenersReady = std::make_shared<std::atomic<int>>(0);

    // The settings are in `settings`, or in the rig's own folder.
    explicit RealRig(HelperOptions options = {}, std::uint16_t port = 0,
                     std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>(),
                     const std::filesystem::path& settings = {})
        : defaults(std::make_shared<UserDefaults>(settings.empty() ? tmp.path() / "config" / "defaults.json" : settings)),
          secrets(std::move(store)) {
        // Overrides any port the caller put in `options`; 0 lets the system choose one, so
        // `sessionPort()` has to be asked for the real number.
        options.port = port;
        // Starts from the platform's services and then replaces some of them, so whatever is not
        // assigned below stays real.
        ControllerServices s = ControllerServices::platform(main, {"veltrik-helper"});
        auto probe = std::make_shared<FakeProbe>(log);
        probe->sr = false; // the test pattern, whatever display the machine has
        s.permissions = probe;
        s.loginItem = std::make_shared<FakeLoginItem>();
        s.defaults = defaults;
        // The caller may keep this store and pass it to a second rig, which together with the same
        // settings file imitates a restart of the helper.
        s.secrets = secrets;
        s.macName = "Test Mac";
        s.launch = [](const std::string&, const std::vector<std::string>&) { return std::optional<std::string>(); };
        s.terminate = [] {};
        // Depends on the exact wording of the log line: if it changes, `listenersReady` stays at 0
        // and the wait after forgetting devices times out. The counter is captured as a shared
        // pointer, not through `this`, so it lives as long as the callback does. Setting DEBUG_RIG
        // to anything prints the lines; a string_view need not end in a zero, hence the explicit
        // length.
        s.debugLog = [ready = listenersReady](std::string_view line) {
            if (line.starts_with("Listening on port ")) ++*ready;
            if (std::getenv("DEBUG_RIG")) fprintf(stderr, "%.*s\n", int(line.size()), line.data());
        };
        s.permissionsLog = [](std::string_view) {};
        // Made and started in one step on the main queue, so a test sees the controller only after
        // `start()` has returned.
        controller = main->sync([&] {
            auto c = HelperController::make(s, options);
            c->start();
            return c;
        });
    }
    ~RealRig() {
        // Both servers are stopped on the main queue while the controller and its folders still
        // exist. The session server may be null, for instance when it did not come up.
        main->sync([&] {
            controller->stopPairing(false);
            if (auto server = controller->state().server()) server->stop();
        });
    }

    // Returns by value: what `f` picks is copied on the main queue, so the test does not hold a
    // reference into state that the controller goes on changing.
    template <class F> auto read(F f) { return main->sync([&] { return f(controller->state()); }); }
    // The pairing port follows the session port, which the system chose; in a busy test run
    // another process may hold the next one, and pairing then says so. Open it again then.
    std::uint16_t pairingPort(int attempts = 5) {
        // Stays empty until a wait sees a bound port. After a refusal on the last attempt, or a
        // wait that times out, the result is therefore 0, which callers check.
        std::optional<std::uint16_t> port;
        for (int attempt = 0; attempt < attempts; ++attempt) {
            bool refused = false;
            // Ends on either outcome. The refusal is tested first, so `port` is not assigned in a
            // round that was refused.
            EXPECT_TRUE(main->waitFor([&] {
                refused = controller->state().pairingMessage().value_or("").starts_with("Could not open pairing: ");
                return refused || (port = controller->boundPairingPort()).has_value();
            }));
            // The last refusal is not followed by another opening, so its message is still there
            // for the caller to print.
            if (!refused || attempt + 1 == attempts) break;
            // A code given in the options is used again, so a test with a fixed code keeps it;
            // otherwise the new pairing gets a new code, and `code()` must be read after this
            // method returns.
            const auto code = controller->state().options.pairCode;
            main->sync([&] { controller->openPairing(code, 15, !code.has_value()); });
        }
        return port.value_or(0);
    }
    std::string code() { return read([](const ControllerState& s) { return s.pairingCode().value_or(""); }); }
    std::uint16_t sessionPort() {
        // With port 0 the number is known only once the listener is up, so wait before reading it.
        EXPECT_TRUE(main->waitFor([&] { return controller->state().listening(); }));
        return read([](const ControllerState& s) { return s.port(); });
    }
};

// Blocks the calling thread and throws HelperPairingError when the helper refuses. Every call uses
// the same client id, "client-1"; only the name differs.
HelperPairingResult pair(std::uint16_t port, const std::string& code, const std::string& name) {
    return HelperPairingClient::pair("127.0.0.1", port, code, "client-1", name, 15);
}

// True only for the wrong-code answer. A pairing that succeeds, or one refused for another reason,
// gives false, so a test cannot mistake a closed port for a wrong code.
bool isWrongCode(std::uint16_t port, const std::string& code) {
    try {
        pair(port, code, "Guess");
    } catch (const HelperPairingError& error) {
        return std::holds_alternative<HelperPairingError::WrongCode>(error.value());
    }
    return false;
}

// Differs from `code` whatever it is: "123456" gives "000000", and "000000" gives "111111".
std::string otherCode(const std::string& code) { return code == "000000" ? "111111" : "000000"; }

} // namespace

TEST(ControllerOnLoopback, PairsForgetsAndPairsAgain) {
    RealRig rig;
    const std::uint16_t port = rig.sessionPort();
    const std::uint16_t pairingPort = rig.pairingPort();
    ASSERT_NE(pairingPort, 0);
    EXPECT_NE(pairingPort, 1) << "session port 0: the pairing port is any free one, not 1";
    // The platform's services with no rendezvous service built in: no presence client, "off".
    if (RendezvousConfig::builtInBaseURL().empty()) {
        EXPECT_EQ(rig.read([](const ControllerState& s) { return s.cloudRelayState(); }), "off");
        EXPECT_FALSE(rig.read([](const ControllerState& s) { return bool(s.presence()); }));
    }

    const auto paired = pair(pairingPort, rig.code(), "Ann's iPad");
    // The client can have its answer before the main queue has recorded the pairing, so wait for
    // the message before checking the lists.
    EXPECT_TRUE(rig.main->waitFor([&] { return rig.controller->state().pairingMessage() == "Paired with Ann's iPad."; }));
    EXPECT_EQ(rig.read([](const ControllerState& s) { return s.pairedDevices(); }), std::vector<std::string>{"Ann's iPad"});
    EXPECT_EQ(rig.defaults->stringList("pairedDevices"), std::vector<std::string>{"Ann's iPad"});
    // Pairing with a generated code closes the pairing server; with a code from the options it
    // stays open, as a later test shows.
    EXPECT_FALSE(rig.read([](const ControllerState& s) { return bool(s.pairingServer()); }));
    EXPECT_EQ(paired.macName, "Test Mac");
    EXPECT_TRUE(sessionOpens(port, paired.key));

    // The system chooses the new session port; a recent outgoing connection may still hold the next
    // one (TIME_WAIT, a minute), and pairing then cannot open there: forget again for another port.
    std::uint16_t newPort = 0;
    std::uint16_t againPort = 0;
    for (int attempt = 0; attempt < 8 && againPort == 0; ++attempt) {
        // Taken before forgetting: the old server may still count as listening, so only a higher
        // count proves that the replacement is up.
        const int before = *rig.listenersReady;
        rig.main->sync([&] { rig.controller->forgetAllDevices(); });
        ASSERT_TRUE(rig.main->waitFor([&] { return *rig.listenersReady > before; }));
        newPort = rig.sessionPort();
        EXPECT_FALSE(sessionOpens(newPort, paired.key)) << "the old key opens no session";
        EXPECT_TRUE(rig.read([](const ControllerState& s) { return s.pairedDevices().empty(); }));

        rig.main->sync([&] { rig.controller->openPairing(std::nullopt, 15, true); });
        // A single attempt, because opening again beside the same session port would meet the same
        // busy neighbour. A refusal gives 0, and the outer loop forgets again to get another
        // session port.
        againPort = rig.pairingPort(1);
    }
    ASSERT_NE(againPort, 0) << rig.read([](const ControllerState& s) { return s.pairingMessage().value_or(""); });
    // The code only once pairing is bound: a pairing opened again has a new one.
    const auto again = pair(againPort, rig.code(), "Ann's iPad");
    // Forgetting replaces the key but keeps the helper's id, and the key handed out is the one the
    // controller now holds.
    EXPECT_NE(again.key, paired.key);
    EXPECT_EQ(again.helperID, paired.helperID);
    EXPECT_EQ(again.key, rig.read([](const ControllerState& s) { return s.identity().key; }));
    EXPECT_TRUE(sessionOpens(newPort, again.key));
}

TEST(ControllerOnLoopback, TheFifthWrongCodeClosesAGeneratedCode) {
    RealRig rig;
    const std::uint16_t pairingPort = rig.pairingPort();
    // Read once: the four wrong guesses below must count against this same code.
    const std::string code = rig.code();
    for (int i = 1; i <= 4; ++i) {
        EXPECT_TRUE(isWrongCode(pairingPort, otherCode(code)));
        // Waiting for each count, "1 of 5" up to "4 of 5", keeps a later guess from overwriting a
        // message before it is seen.
        EXPECT_TRUE(rig.main->waitFor([&] {
            return rig.controller->state().pairingMessage() == "Wrong code entered (" + std::to_string(i) + " of 5).";
        }));
    }
    // The client still gets the ordinary wrong-code answer on the fifth guess; the closing shows
    // on the helper's side.
    EXPECT_TRUE(isWrongCode(pairingPort, otherCode(code)));
    EXPECT_TRUE(rig.main->waitFor([&] {
        return rig.controller->state().pairingMessage() ==
               "Too many wrong codes. Click Pair an iPhone or iPad\u2026 for a new code.";
    }));
    EXPECT_FALSE(rig.read([](const ControllerState& s) { return s.pairingCode().has_value(); }));
    // The file is rewritten, not removed, and is read without waiting, so it must be up to date
    // once the message shows and the code is gone.
    EXPECT_EQ(fileText(rig.tmp.path() / "data" / "VeltrikHelper" / "pairing-code.txt"), "none (pairing closed)\n");
}

TEST(ControllerOnLoopback, AGivenCodeStaysOpenWithTheBackOff) {
    HelperOptions options;
    options.pairCode = "424242";
    RealRig rig(options);
    const std::uint16_t pairingPort = rig.pairingPort();
    // One guess more than the limit that closes a generated code; the count simply runs on, hence
    // "6 of 5".
    for (int i = 1; i <= 6; ++i) EXPECT_TRUE(isWrongCode(pairingPort, "000001"));
    EXPECT_TRUE(rig.main->waitFor([&] { return rig.controller->state().pairingMessage() == "Wrong code entered (6 of 5)."; }));
    EXPECT_EQ(rig.code(), "424242");
    // The right code still pairs after waiting out the back-off, and pairing stays open.
    const auto started = std::chrono::steady_clock::now();
    // The clock started just before this call, so the wait imposed after the wrong guesses falls
    // inside the measured time.
    pair(pairingPort, "424242", "First");
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(900)) << "backed off";
    pair(pairingPort, "424242", "Second");
    // Both pairings came from the same client id, so two entries mean that the list tells devices
    // apart by name.
    EXPECT_TRUE(rig.main->waitFor([&] { return rig.controller->state().pairedDevices().size() == 2; }));
    EXPECT_EQ(rig.code(), "424242");
    EXPECT_EQ(fileText(rig.tmp.path() / "data" / "VeltrikHelper" / "pairing-code.txt"), "424242\nno expiry (test mode)\n");
}

TEST(ControllerOnLoopback, AShortWindowExpiresOnTime) {
    RealRig rig;
    rig.pairingPort();
    // Started before the window opens, so the measured time cannot come out shorter than the
    // window itself.
    const auto opened = std::chrono::steady_clock::now();
    // The window is in minutes: 0.02 × 60 = 1.2 seconds. The bounds below allow a little timer
    // slack under that, and a busy machine above it.
    rig.main->sync([&] { rig.controller->openPairing(std::nullopt, 0.02, true); });
    EXPECT_TRUE(rig.main->waitFor([&] { return rig.controller->state().pairingMessage() == "Pairing code expired."; }));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
    EXPECT_GE(took, 1.15);
    EXPECT_LT(took, 4.0);
    EXPECT_FALSE(rig.read([](const ControllerState& s) { return bool(s.pairingServer()); }));
}

TEST(ControllerOnLoopback, ReopeningPairingOnTheFixedPortTakesTheSamePort) {
    const std::uint16_t port = freePortPair();
    ASSERT_NE(port, 0);
    RealRig rig({}, port);
    ASSERT_EQ(rig.sessionPort(), port);
    // On a fixed port the pairing port is the next one up: 50000 would give 50001. That is why a
    // free pair is needed, not just one free port.
    EXPECT_EQ(rig.pairingPort(), port + 1);
    // The old pairing lets go of the port while the new one asks for it.
    for (int i = 0; i < 5; ++i) {
        rig.main->sync([&] { rig.controller->openPairing(std::nullopt, 15, true); });
        std::optional<std::uint16_t> bound;
        // Waits directly instead of calling `pairingPort()`, whose repeated openings would hide a
        // refusal that this test is meant to catch.
        EXPECT_TRUE(rig.main->waitFor([&] { return (bound = rig.controller->boundPairingPort()).has_value(); }))
            << rig.read([](const ControllerState& s) { return s.pairingMessage().value_or(""); });
        EXPECT_EQ(bound, std::optional<std::uint16_t>(port + 1));
        const auto paired = pair(port + 1, rig.code(), "Ann's iPad");
        EXPECT_TRUE(sessionOpens(port, paired.key));
    }
}

TEST(ControllerOnLoopback, AKeyTheStoreCannotKeepIsNeverHandedOut) {
    auto store = std::make_shared<MemorySecretStore>();
    const std::string why = "cannot store in the keyring (no default collection) nor in a file (cannot create folder)";
    // Must come before the rig is made, so that the key fails to save while the controller starts.
    store->failWrites(SecretStatus::failed, why);
    RealRig rig({}, 0, store);
    // Read without waiting: the problem has to be known by the time `start()` returns.
    EXPECT_EQ(rig.read([](const ControllerState& s) { return s.problem(); }), "Could not save the pairing key: " + why);
    const std::uint16_t pairingPort = rig.pairingPort();
    ASSERT_NE(pairingPort, 0);
    try {
        pair(pairingPort, rig.code(), "Ann's iPad");
        ADD_FAILURE() << "paired with a key that is kept nowhere";
    } catch (const HelperPairingError& error) {
        // The client is told the same reason that the helper shows, not a general failure.
        EXPECT_EQ(error, HelperPairingError::refused("Could not save the pairing key: " + why)) << error.description();
    }
    EXPECT_TRUE(rig.read([](const ControllerState& s) { return s.pairedDevices().empty(); }));
    EXPECT_EQ(rig.defaults->stringList("pairedDevices").value_or(std::vector<std::string>{}), std::vector<std::string>{});
    EXPECT_TRUE(rig.read([](const ControllerState& s) { return s.pairingCode().has_value(); })) << "pairing stays open";

    // Once the store takes the key, the next controller gets it, and it is the one kept.
    store->failWrites(std::nullopt);
    const auto paired = pair(pairingPort, rig.code(), "Ann's iPad");
    EXPECT_TRUE(rig.main->waitFor([&] { return rig.controller->state().pairingMessage() == "Paired with Ann's iPad."; }));
    // Loaded from the store itself, since the controller's copy in memory would match even if
    // nothing had been saved.
    EXPECT_EQ(HelperIdentity::load(*store).identity->key, paired.key);
    EXPECT_TRUE(rig.main->waitFor([&] { return !rig.controller->state().problem().has_value(); }));
    EXPECT_TRUE(sessionOpens(rig.sessionPort(), paired.key));
}


// Unlike a key that cannot be stored, a device list that cannot be saved does not refuse the
// client: the key is kept, so the pairing holds and the saving is tried again. Each case blocks
// the settings in its own way, then lifts the block under a running helper.
TEST(ControllerOnLoopback, APairingTheSettingsCannotTakeIsSaidAndSavedOnceTheyCan) {
    if (auto refused = privateMounts()) GTEST_SKIP() << "needs a mount namespace of its own: " << *refused;
    struct Case {
        const char* name;
        const char* why; // in the message
        // Makes the settings folder refuse writes, and returns what lets it take them again.
        std::function<std::function<void()>(const std::filesystem::path& config, Mounted&)> refuse;
    };
    const Case cases[] = {
        {"the settings folder mounted read-only", "Read-only file system",
         [](const std::filesystem::path& config, Mounted& mounted) -> std::function<void()> {
             const auto folder = config / "VeltrikHelper";
             std::filesystem::create_directories(folder);
             // Binds the folder onto itself to make it a mount point, since a remount works only
             // on one. The read-only flag then applies to this mount and not to the whole file
             // system. An empty function returned here or below fails the test's check on
             // `takeAgain`.
             if (!mountOrSay(folder.c_str(), folder, nullptr, MS_BIND, nullptr)) return {};
             mounted.at = folder;
             if (!mountOrSay(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr)) return {};
             return [folder] { mountOrSay(nullptr, folder, nullptr, MS_BIND | MS_REMOUNT, nullptr); };
         }},
        {"a read-only file system with no helper folder yet", "Read-only file system",
         [](const std::filesystem::path& config, Mounted& mounted) -> std::function<void()> {
             // The new file system hides what was in `config` and starts empty and read-only, so
             // even creating the helper folder fails.
             if (!mountOrSay("tmpfs", config, "tmpfs", MS_RDONLY, "size=256k,mode=0700")) return {};
             mounted.at = config;
             return [config] { mountOrSay(nullptr, config, nullptr, MS_REMOUNT, "size=256k,mode=0700"); };
         }},
        {"a full file system", "No space left on device",
         [](const std::filesystem::path& config, Mounted& mounted) -> std::function<void()> {
             if (!mountOrSay("tmpfs", config, "tmpfs", 0, "size=64k,mode=0700")) return {};
             mounted.at = config;
             // Created before the filling, because a full file system might have no room for the
             // folder, and the failure should come from writing the settings.
             std::filesystem::create_directories(config / "VeltrikHelper");
             // The capture runs `fillUp` now, as the function is built; calling the function later
             // deletes the filler and frees the space.
             return [filler = fillUp(config)] { std::filesystem::remove(filler); };
         }},
    };
    for (const auto& c : cases) {
        test::TempDirectory place;
        const auto config = place.path() / "config";
        std::filesystem::create_directories(config);
        // Outside the rig's own folder, so the file outlives the first rig and the second can
        // start from it.
        const auto settings = config / "VeltrikHelper" / "defaults.json";
        // Declared after `place` and before the rigs, so it is destroyed after the controllers
        // have gone and before the folder is.
        Mounted mounted;
        const auto takeAgain = c.refuse(config, mounted);
        ASSERT_TRUE(takeAgain) << c.name;
        auto store = std::make_shared<MemorySecretStore>();
        HelperPairingResult paired;
        {
            // The inner block ends this controller before `next` starts on the same settings and
            // store.
            RealRig rig({}, 0, store, settings);
            const std::uint16_t pairingPort = rig.pairingPort();
            ASSERT_NE(pairingPort, 0) << c.name;
            paired = pair(pairingPort, rig.code(), "Ann's iPad");
            std::string message;
            EXPECT_TRUE(rig.main->waitFor([&] {
                message = rig.controller->state().pairingMessage().value_or("");
                return message.find("Ann's iPad") != std::string::npos;
            })) << c.name;
            const std::string prefix = "Paired with Ann's iPad, but it could not be saved: ";
            const std::string suffix = ". The helper keeps trying to save it.";
            EXPECT_TRUE(message.starts_with(prefix) && message.ends_with(suffix)) << c.name << ": " << message;
            EXPECT_NE(message.find(c.why), std::string::npos) << c.name << ": " << message;
            // With the helper folder missing, opening the file would fail with this error; the
            // message must name the real cause, the failed creation of the folder.
            EXPECT_EQ(message.find("No such file or directory"), std::string::npos) << c.name << ": " << message;
            // A fresh UserDefaults reads the file, whereas the rig's own object may already hold
            // the device in memory.
            EXPECT_EQ(UserDefaults(settings).stringList("pairedDevices"), std::nullopt) << c.name;
            // status.txt keeps its eight lines and lists the device the helper holds, saying why
            // that list is not saved.
            std::vector<std::string> status;
            EXPECT_TRUE(rig.main->waitFor([&] {
                status = lines(fileText(rig.tmp.path() / "data" / "VeltrikHelper" / "status.txt"));
                // The size is checked first, so index 6 is not reached while the file is missing
                // or half written.
                return status.size() == 8 && status[6].starts_with("paired Ann's iPad (this list is not saved: ") &&
                       status[6].find(c.why) != std::string::npos;
            })) << c.name << ": " << (status.size() > 6 ? status[6] : "");

            // The folder takes writes again: the helper saves the device by itself.
            takeAgain();
            EXPECT_TRUE(rig.main->waitFor([&] {
                return UserDefaults(settings).stringList("pairedDevices") == std::vector<std::string>{"Ann's iPad"};
            })) << c.name;
            // The warning must go too, leaving the same message as a pairing that was saved at
            // once.
            EXPECT_TRUE(rig.main->waitFor(
                [&] { return rig.controller->state().pairingMessage() == "Paired with Ann's iPad."; }))
                << c.name << ": " << rig.read([](const ControllerState& s) { return s.pairingMessage().value_or(""); });
        }
        // The next start knows the device: it opens no pairing, and the device connects.
        RealRig next({}, 0, store, settings);
        // Only the settings file and the store link this rig to the first, so the device list
        // comes from the former and the working key from the latter.
        EXPECT_EQ(next.read([](const ControllerState& s) { return s.pairedDevices(); }), std::vector<std::string>{"Ann's iPad"})
            << c.name;
        EXPECT_FALSE(next.read([](const ControllerState& s) { return bool(s.pairingServer()); })) << c.name;
        EXPECT_TRUE(sessionOpens(next.sessionPort(), paired.key)) << c.name;
    }
}
