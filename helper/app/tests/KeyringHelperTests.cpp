// Where the running helper keeps its pairing key, on a real Secret Service: gnome-keyring on a
// private session bus, with and without a login collection.
#include "helper/app/tests/HelperProcess.hpp"
#include "helper/app/tests/SessionProbe.hpp"

#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingClient.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "core/transport/HelperTLS.hpp"
#include "helper/base/HelperBundle.hpp"
#include "helper/base/HelperIdentity.hpp"
#include "platform/secrets/LibsecretSecretStore.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <future>
#include <iostream>
#include <mutex>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

// The helper gets this code through --pair-code and the pairing client sends the same one, so no
// test has to read a generated code.
const std::string code = "246810";


// Pairs as the given device, retrying while the pairing listener is not up yet.
HelperPairingResult pairWith(HelperProcess& p, const std::string& name) {
    for (int attempt = 0;; ++attempt) {
        try {
            return HelperPairingClient::pair("127.0.0.1", std::uint16_t(p.port + 1), code, "client-1", name, 15);
        } catch (const HelperPairingError& error) {
            // Only a connection error can mean that the listener is still coming up. 200 of those
            // are slept over, 50 ms each, so about 10 s of pauses, and the next is thrown on.
            // Other errors, such as Refused, leave at once, which the test of a key kept nowhere
            // relies on.
            if (!std::holds_alternative<HelperPairingError::Connection>(error.value()) || attempt >= 200) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

std::optional<nlohmann::json> settings(const HelperProcess& p) {
    const auto text = readFile(p.tmp.path() / "config" / "VeltrikHelper" / "defaults.json");
    // readFile() gives an empty string for a missing file, so a helper that has saved no settings
    // yet yields nullopt instead of a parse error.
    if (text.empty()) return std::nullopt;
    return nlohmann::json::parse(text);
}

// Waits for the helper to listen and returns how long that took from its start.
double startAndTime(HelperProcess& p) {
    auto began = std::chrono::steady_clock::now();
    for (int attempt = 0; attempt < 5; ++attempt) {
        // The clock restarts with each attempt, so time lost to a taken port is not charged to the
        // helper.
        began = std::chrono::steady_clock::now();
        // Only text past this offset is searched. After a restart the log can still hold the
        // earlier helper's "Listening on port" line for the same port, and matching it would end
        // the wait too early.
        const auto before = p.log().size();
        p.start({"--pair-code", code});
        bool taken = false;
        // The wait ends on either message, and `taken` tells which one came. When neither comes
        // within waitFor()'s 30 s, the expectation fails and the loop ends without another try.
        EXPECT_TRUE(p.waitFor([&] {
            const std::string said = p.log();
            taken = said.find("Could not listen on port", before) != std::string::npos;
            // Its own word, not an answer on the port, which another test's helper may give.
            return taken || said.find("Listening on port " + std::to_string(p.port) + "\n", before) != std::string::npos;
        })) << p.log();
        if (!taken) break;
        // Another test took the port meanwhile: a new pair.
        p.helper = Child();
        p.port = freePortPair();
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
}

// The helper lists a device once its welcome is out: wait for that before stopping it.
void waitUntilListed(HelperProcess& p, const std::string& name) {
    EXPECT_TRUE(p.waitFor([&] {
        const auto stored = settings(p);
        // The braces build a one-element array, so the list must be exactly this device: a missing
        // file, an empty list or a second entry keeps the wait going.
        return stored && stored->value("pairedDevices", nlohmann::json::array()) == nlohmann::json({name});
    })) << p.log();
}

void restart(HelperProcess& p, bool kill) {
    // The parameter hides the function of the same name, hence ::kill. SIGKILL gives the helper no
    // chance to finish a write, and wait() reaps it before the next start.
    if (kill) {
        ::kill(p.helper.pid(), SIGKILL);
        p.helper.wait();
    } else {
        p.helper = Child();
    }
    startAndTime(p);
}

} // namespace

// Follows one key from pairing into the keyring and through a restart. The session at the end is
// the real proof, since a helper that made a new key when it restarted would turn the old one
// away.
TEST(KeyringHelper, AnUnlockedLoginCollectionKeepsTheKeyAcrossRestarts) {
    if (!KeyringSession::keyringAvailable()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    HelperProcess p(helperExecutable(), true, KeyringSession::Login::unlocked);
    ASSERT_TRUE(p.bus.ready());
    startAndTime(p);
    const auto paired = pairWith(p, "Ann's iPad");
    waitUntilListed(p, "Ann's iPad");
    EXPECT_TRUE(p.waitFor([&] { return p.log().find("Keychain The pairing key is kept in the keyring") != std::string::npos; }))
        << p.log();
    EXPECT_FALSE(std::filesystem::exists(p.supportFile("helper-identity"))) << "no file copy";
    // The keyring itself holds it.
    LibsecretSecretStore keyring{std::string(bundleIdentifier)};
    const auto item = keyring.lookup("helper-identity");
    ASSERT_EQ(item.status, SecretStatus::ok) << item.problem;
    EXPECT_EQ(HelperIdentity::fromJSON(item.data)->key, paired.key);

    restart(p, false);
    EXPECT_TRUE(sessionOpens(p.port, paired.key)) << p.log();
    // Without a settings file value_or() supplies a null JSON value, and indexing that gives null,
    // so the comparison fails with a readable message instead of throwing.
    EXPECT_EQ(settings(p).value_or(nlohmann::json())["pairedDevices"], nlohmann::json({"Ann's iPad"}));
}

// Holds the helper to three things when the keyring has nowhere to store: it listens without
// waiting for a prompt, it puts the key in a file only its user can open, and it keeps that key
// over both kinds of restart.
TEST(KeyringHelper, WithoutALoginCollectionTheKeyGoesToThePrivateFileAtOnce) {
    if (!KeyringSession::keyringAvailable()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    // A first start nobody set up, with no one to answer a prompt.
    HelperProcess p(helperExecutable(), true, KeyringSession::Login::missing);
    ASSERT_TRUE(p.bus.ready());
    const double took = startAndTime(p);
    EXPECT_LT(took, 2.0) << "listening only after " << took << " s\n" << p.log();
    std::cout << "listening " << took << " s after start\n";
    const auto paired = pairWith(p, "Ann's iPad");
    waitUntilListed(p, "Ann's iPad");
    const auto file = p.supportFile("helper-identity");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << p.log();
    // The mask 07777 drops the file type but keeps the set-id and sticky bits beside the
    // permissions, so 0640 and 04600 would both fail.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string stored = readFile(file);
    EXPECT_EQ(HelperIdentity::fromJSON(SecretBytes(stored.begin(), stored.end()))->key, paired.key);
    const auto log = p.log();
    EXPECT_NE(log.find("Keychain The pairing key is kept in the file " + file.string() +
                       " (the keyring cannot take it: the keyring has no default collection"),
              std::string::npos)
        << log;
    EXPECT_FALSE(std::filesystem::exists(p.bus.keyringData() / "keyrings" / "login.keyring"));

    // The paired controller reconnects after a kill and after an ordinary restart.
    for (const bool kill : {true, false}) {
        restart(p, kill);
        EXPECT_TRUE(sessionOpens(p.port, paired.key)) << kill << "\n" << p.log();
    }
    EXPECT_EQ(settings(p).value_or(nlohmann::json())["pairedDevices"], nlohmann::json({"Ann's iPad"}));
}

// Takes away both places for the key and expects the pairing to fail as a whole. Otherwise a
// controller would hold a key that the helper's next start does not know.
TEST(KeyringHelper, AKeyKeptNowhereGivesPairFailedAndNoPairedDevice) {
    if (!KeyringSession::keyringAvailable()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    HelperProcess p(helperExecutable(), true, KeyringSession::Login::missing);
    ASSERT_TRUE(p.bus.ready());
    // Nor can the helper make its private folder: its data folder is one nobody may create.
    auto environment = p.environment();
    // The entries are taken by reference so that the change reaches the list, and rfind() at
    // position 0 is a starts-with test. Directories cannot be created under /proc even by root, so
    // the folder stays impossible whoever runs the test.
    for (auto& entry : environment)
        if (entry.rfind("XDG_DATA_HOME=", 0) == 0) entry = "XDG_DATA_HOME=/proc/veltrik-no-data";
    // This loop repeats the steps of startAndTime() because p.start() takes its environment from
    // p.environment() and would bring the usable data folder back.
    bool taken = true;
    for (int attempt = 0; attempt < 5 && taken; ++attempt) {
        const auto before = p.log().size();
        p.helper = Child({p.executable, "--port", std::to_string(p.port), "--log", "--pair-code", code}, environment, {},
                         (p.tmp.path() / "helper.log").string());
        ASSERT_TRUE(p.waitFor([&] {
            const std::string said = p.log();
            taken = said.find("Could not listen on port", before) != std::string::npos;
            // Its own word, not an answer on the port, which another test's helper may give.
            return taken || said.find("Listening on port " + std::to_string(p.port) + "\n", before) != std::string::npos;
        })) << p.log();
        if (taken) p.port = freePortPair();
    }
    try {
        pairWith(p, "Ann's iPad");
        ADD_FAILURE() << "paired with a key kept nowhere";
    } catch (const HelperPairingError& error) {
        const auto* refused = std::get_if<HelperPairingError::Refused>(&error.value());
        // Another error would also mean no pairing, but only Refused shows that the helper itself
        // answered and gave its reason.
        ASSERT_TRUE(refused) << error.description() << "\n" << p.log();
        EXPECT_EQ(refused->reason.rfind("Could not save the pairing key: cannot store in the keyring (the keyring has no "
                                        "default collection",
                                        0),
                  0u)
            << refused->reason;
        EXPECT_NE(refused->reason.find("nor in a file"), std::string::npos) << refused->reason;
    }
    // The helper is stopped before its settings and log are read, so that it writes nothing more
    // between the checks.
    p.helper = Child();
    const auto stored = settings(p);
    // No settings file and an empty list both pass. The message dereferences `stored` only when
    // the expectation fails, and that takes a value to be present.
    EXPECT_TRUE(!stored || stored->value("pairedDevices", nlohmann::json::array()).empty()) << stored->dump();
    EXPECT_EQ(p.log().find("Paired with"), std::string::npos) << p.log();
    EXPECT_NE(p.log().find("Could not save the pairing key"), std::string::npos) << p.log();
}

// A frozen keyring gives no answer, so the helper has to give up by its own limit, listen, and put
// the key in the file. After a restart with the keyring answering again, it must still find the
// key there.
TEST(KeyringHelper, AKeyringThatHangsHoldsNothingUpAndTheKeyStillSurvives) {
    if (!KeyringSession::keyringAvailable()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    HelperProcess p(helperExecutable(), true, KeyringSession::Login::unlocked);
    ASSERT_TRUE(p.bus.ready());
    p.bus.freeze(true);
    const double took = startAndTime(p);
    // The bound lies between the helper's own limit of one second and the 25 s of a single D-Bus
    // call, so a start that waits for even one call to run out fails here.
    EXPECT_LT(took, 5.0) << "listening only after " << took << " s (D-Bus alone waits 25 s a call)\n" << p.log();
    std::cout << "listening " << took << " s after start\n";
    const auto paired = pairWith(p, "Ann's iPad");
    EXPECT_TRUE(std::filesystem::exists(p.supportFile("helper-identity"))) << p.log();
    EXPECT_NE(p.log().find("(the keyring cannot take it: the keyring did not answer within 1000 ms)"), std::string::npos)
        << p.log();

    // Next start, with the keyring answering again: the key is found in the file it went to.
    p.bus.freeze(false);
    restart(p, false);
    EXPECT_TRUE(sessionOpens(p.port, paired.key)) << p.log();
}

namespace {

// A paired controller, then a start of the helper while the keyring cannot give the key yet;
// `makeReadable` runs once that start is under way and returns when the key is readable again.
// The paired controller must get in soon after, with no restart and no new key.
void pairedControllerGetsInOnceTheKeyIsReadable(HelperProcess& p, const std::function<void()>& makeUnreadable,
                                                const std::function<void()>& makeReadable) {
    // The first start needs a working keyring, to get a known key into it. If the caller had made
    // it unreadable already, the wait for "kept in the keyring" below would fail.
    startAndTime(p);
    const auto paired = pairWith(p, "Ann's iPad");
    waitUntilListed(p, "Ann's iPad");
    ASSERT_TRUE(p.waitFor([&] { return p.log().find("kept in the keyring") != std::string::npos; })) << p.log();
    p.helper = Child();

    makeUnreadable();
    const auto before = p.log().size();
    startAndTime(p);
    // Kept to show at the end that the process which started without a readable key is the one
    // that lets the controller in.
    const pid_t pid = p.helper.pid();
    makeReadable();
    const auto readable = std::chrono::steady_clock::now();
    bool in = false;
    // The loop tries for 20 s although the limit below is 5 s: a controller let in after 8 s then
    // fails with its measured time, which tells more than a plain refusal.
    while (!in && std::chrono::steady_clock::now() - readable < std::chrono::seconds(20)) {
        in = sessionOpens(p.port, paired.key);
        if (!in) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - readable).count();
    std::cout << "the paired controller got in " << took << " s after the key became readable\n";
    ASSERT_TRUE(in) << p.log().substr(before);
    EXPECT_LT(took, 5.0) << p.log().substr(before);
    EXPECT_EQ(p.helper.pid(), pid);
    EXPECT_TRUE(p.helper.running()) << "no restart";
    // No new key anywhere: the keyring still holds the paired one and no file copy was made.
    LibsecretSecretStore keyring{std::string(bundleIdentifier)};
    const auto item = keyring.lookup("helper-identity");
    ASSERT_EQ(item.status, SecretStatus::ok) << item.problem;
    EXPECT_EQ(HelperIdentity::fromJSON(item.data)->key, paired.key);
    EXPECT_FALSE(std::filesystem::exists(p.supportFile("helper-identity")));
    EXPECT_EQ(settings(p).value_or(nlohmann::json())["pairedDevices"], nlohmann::json({"Ann's iPad"}));
}

} // namespace

TEST(KeyringHelper, AKeyringLockedAtStartLetsPairedDevicesInOnceUnlocked) {
    if (!KeyringSession::keyringAvailable()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    HelperProcess p(helperExecutable(), true, KeyringSession::Login::unlocked);
    ASSERT_TRUE(p.bus.ready());
    std::chrono::steady_clock::time_point started;
    std::size_t before = 0;
    pairedControllerGetsInOnceTheKeyIsReadable(
        p,
        [&] {
            ASSERT_TRUE(p.bus.lock());
            started = std::chrono::steady_clock::now();
            before = p.log().size();
        },
        [&] {
            // What the user is told meanwhile, and what it means: the key stays unusable.
            EXPECT_TRUE(p.waitFor([&] {
                return p.log().find("Unlock your keyring to let paired devices connect", before) != std::string::npos;
            })) << p.log().substr(before);
            // Counts from the lock, not from the message: if the message shows after 3 s, the
            // keyring stays locked for another 7. The helper thus has to notice an unlock that
            // comes long after its start.
            std::this_thread::sleep_until(started + std::chrono::seconds(10));
            ASSERT_TRUE(p.bus.unlock());
        });
}

TEST(KeyringHelper, AKeyringPausedDuringStartLetsPairedDevicesInOnceItAnswers) {
    if (!KeyringSession::keyringAvailable()) GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon missing";
    HelperProcess p(helperExecutable(), true, KeyringSession::Login::unlocked);
    ASSERT_TRUE(p.bus.ready());
    std::chrono::steady_clock::time_point paused;
    pairedControllerGetsInOnceTheKeyIsReadable(
        p,
        [&] {
            p.bus.freeze(true);
            paused = std::chrono::steady_clock::now();
        },
        [&] {
            // The pause counts from the freeze, before the helper starts, and lasts longer than
            // the 1000 ms after which the helper reports a keyring that does not answer. If the
            // start alone took more than 1500 ms, there is no further wait.
            std::this_thread::sleep_until(paused + std::chrono::milliseconds(1500));
            p.bus.freeze(false);
        });
}

// Plants a key before the helper's first start, then compares the log, a session with that key,
// and the file and folder afterwards. One case, the user's own file at 0644, is expected to be
// used once its mode is narrowed; in the others the key must open no session.
TEST(KeyringHelper, APlantedKeyFileIsNeverTrusted) {
    // Without a keyring the key lives in a file; each case plants one, or its folder, as another
    // local user (uid 4242) could, with a key of their choosing. Cases that need another owner
    // need root to make one.
    const bool root = ::geteuid() == 0;
    constexpr uid_t other = 4242;
    // `modeAfter` is the mode expected of the key file at the end. For a refused file it equals
    // the mode it was planted with, since the helper must leave such a file alone.
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const std::filesystem::path& dir, const std::filesystem::path& file)> plant;
        const char* said; // in the log; the key is used only when this is empty
        mode_t modeAfter;
    };
    const auto writeKey = [](const std::filesystem::path& file, const HelperIdentity& identity) {
        const SecretBytes json = *identity.json();
        std::ofstream(file) << std::string(json.begin(), json.end());
    };
    const HelperIdentity planted{HelperIdentity::makeHelperID(), HelperPairing::makeKey()};
    // A well-formed identity in the user's own file at 0600, so that only the length of its key
    // speaks against it.
    const HelperIdentity tiny{HelperIdentity::makeHelperID(), SecretBytes(1, 0x2a)};
    const Case cases[] = {
        {"a file of another user", true,
         [&](const auto&, const auto& file) {
             writeKey(file, planted);
             ::chmod(file.c_str(), 0600);
             ASSERT_EQ(::chown(file.c_str(), other, other), 0);
         },
         "belongs to another user (uid 4242), so it is not used", 0600},
        {"the user's own file at 0644", false,
         [&](const auto&, const auto& file) {
             writeKey(file, planted);
             ::chmod(file.c_str(), 0644);
         },
         "", 0600},
        {"the user's own file at 0666", false,
         [&](const auto&, const auto& file) {
             // At 0666 others could have replaced the key, so it is refused and the mode stays as
             // found. At 0644 they could only read it, so the helper uses the key and narrows the
             // mode to 0600.
             writeKey(file, planted);
             ::chmod(file.c_str(), 0666);
         },
         "can be changed by other users (mode 0666), so it is not used", 0666},
        {"a 0777 folder of another user", true,
         [&](const auto& dir, const auto& file) {
             // File and folder both belong to the other user, yet the message expected is the one
             // about the folder.
             writeKey(file, planted);
             ::chmod(file.c_str(), 0600);
             ASSERT_EQ(::chown(file.c_str(), other, other), 0);
             ::chmod(dir.c_str(), 0777);
             ASSERT_EQ(::chown(dir.c_str(), other, other), 0);
         },
         "belongs to another user (uid 4242), so the key file in it is not used", 0600},
        {"a 1-byte key", false,
         [&](const auto&, const auto& file) {
             writeKey(file, tiny);
             ::chmod(file.c_str(), 0600);
         },
         "is 1 byte long instead of 32, so it is not used", 0600},
        {"a symbolic link", false,
         [&](const auto& dir, const auto& file) {
             // `dir` ends in a slash because supportFile() joined an empty name, so parent_path()
             // drops just that slash and the target lies in the helper's own folder, beside the
             // link. The target is the user's own file at 0600, which leaves the link as the only
             // ground for refusal.
             writeKey(dir.parent_path() / "planted", planted);
             ::chmod((dir.parent_path() / "planted").c_str(), 0600);
             std::filesystem::create_symlink(dir.parent_path() / "planted", file);
         },
         "is a symbolic link, so it is not used", 0600},
    };
    std::cout << "planted key file | what the helper does | a session with the planted key\n";
    for (const auto& c : cases) {
        if (c.needsRoot && !root) {
            std::cout << c.name << " | (skipped: needs root to make another owner)\n";
            continue;
        }
        // Each case gets its own bus and folders, so no earlier key carries over. The default
        // arguments ask for no keyring, which leaves the file as the place for the key.
        HelperProcess p;
        ASSERT_TRUE(p.bus.ready());
        const auto dir = p.supportFile("");
        const auto file = p.supportFile("helper-identity");
        std::filesystem::create_directories(dir);
        ::chmod(dir.c_str(), 0700);
        c.plant(dir, file);
        // For the link case this is the file behind the link, since a write through the link would
        // change that one. The checks of content and mode below use it too.
        const auto target = std::filesystem::is_symlink(file) ? std::filesystem::read_symlink(file) : file;
        const std::string before = readFile(target);
        struct stat was {};
        ::stat(dir.c_str(), &was);

        const double took = startAndTime(p);
        EXPECT_LT(took, 10.0) << c.name;
        const bool trusted = !*c.said;
        if (!trusted) {
            EXPECT_TRUE(p.waitFor([&] { return p.log().find(c.said) != std::string::npos; })) << c.name << "\n" << p.log();
        } else {
            EXPECT_TRUE(p.waitFor([&] { return p.log().find("its mode was 0644, open to other users; it is 0600 now") != std::string::npos; }))
                << c.name << "\n" << p.log();
        }
        const bool opens = sessionOpens(p.port, std::string(c.name) == "a 1-byte key" ? tiny.key : planted.key);
        EXPECT_EQ(opens, trusted) << c.name << "\n" << p.log();
        // Nothing written over the planted file, nor the folder taken over.
        EXPECT_EQ(readFile(target), before) << c.name;
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.modeAfter) << c.name;
        struct stat now {};
        ::stat(dir.c_str(), &now);
        EXPECT_EQ(now.st_uid, was.st_uid) << c.name;
        // A folder whose key is used must be at 0700. Otherwise it keeps its mode from the
        // planting: 0777 for the other user's folder, 0700 where only a file was planted.
        EXPECT_EQ(now.st_mode & 07777, trusted ? 0700u : (was.st_mode & 07777)) << c.name;
        std::string said = trusted ? "uses it, mode now 0600 (said in the log)" : std::string("refuses it: \"") + c.said + "\"";
        std::cout << c.name << " | " << said << " | " << (opens ? "streams" : "refused") << "\n";
        p.helper = Child();
    }
}
