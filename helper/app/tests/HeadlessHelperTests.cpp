// The helper's no-argument mode as a process: on a private session bus, with its folders in a
// temporary folder and no display.
#include "helper/app/tests/HelperProcess.hpp"

#include "core/dispatch/SerialQueue.hpp"
#include "core/model/HelperProtocol.hpp"
#include "core/transport/HelperConnection.hpp"
#include "core/transport/HelperPairing.hpp"
#include "core/transport/HelperPairingClient.hpp"
#include "core/transport/HelperPairingError.hpp"
#include "core/transport/HelperTLS.hpp"
#include "core/wire/HelperMessage.hpp"
#include "helper/app/DBusNotifications.hpp"
#include "helper/base/HelperIdentity.hpp"
#include "helper/base/LocalTime.hpp"
#include "helper/base/UserDefaults.hpp"

#include <gtest/gtest.h>

using namespace veltrik;
using namespace veltrik::testing;

TEST(HeadlessHelper, OwnsTheBusNameOpensPairingAndAnswersAPairNotification) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    HelperProcess p;
    ASSERT_TRUE(p.bus.ready());
    ASSERT_NE(p.port, 0);
    p.start();
    ASSERT_TRUE(p.waitFor([&] { return p.owner() != 0; })) << p.log();
    // Nothing paired yet: pairing is open for 15 minutes.
    ASSERT_TRUE(p.waitFor([&] { return hasCode(readFile(p.supportFile("pairing-code.txt"))); })) << p.log();
    EXPECT_TRUE(std::regex_match(readFile(p.supportFile("pairing-code.txt")),
                                 std::regex(R"(\d{6}\nexpires \d{1,2}:\d{2} (AM|PM) UTC\n)")));

    // A second launch leaves the running one alone and ends at once.
    const auto second = runProgram({helperExecutable(), "--port", std::to_string(p.port)},
                                   {{"HOME", p.tmp.path().string()}, {"XDG_DATA_HOME", (p.tmp.path() / "data").string()},
                                    {"XDG_CONFIG_HOME", (p.tmp.path() / "config").string()}, {"DISPLAY", std::nullopt}},
                                   std::chrono::seconds(30));
    EXPECT_EQ(second.status, 0) << second.err;

    // The pair notification with 2 minutes: a new code, valid for 2 minutes. The sender stays
    // connected, as the front end does while it waits for the code: the helper checks its user.
    QDBusConnection sender = QDBusConnection::connectToBus(QString::fromStdString(p.bus.address()), "front end");
    ASSERT_TRUE(sender.isConnected());
    const auto sent = std::chrono::system_clock::now();
    ASSERT_TRUE(DBusNotifications::send(sender, "pair", 2.0));
    const std::string early = formatLocalTime(sent + std::chrono::minutes(2));
    const std::string late = formatLocalTime(std::chrono::system_clock::now() + std::chrono::minutes(2) + std::chrono::seconds(5));
    EXPECT_TRUE(p.waitFor([&] {
        const auto text = readFile(p.supportFile("pairing-code.txt"));
        return text.find("expires " + early + "\n") != std::string::npos || text.find("expires " + late + "\n") != std::string::npos;
    })) << readFile(p.supportFile("pairing-code.txt")) << " wanted " << early << "\n" << p.log();
    QDBusConnection::disconnectFromBus("front end");

    // status.txt: eight lines, line 3 as the switch-off build gives it. The file is written from
    // the start, before the listener is up, and rewritten on the status timer's next tick.
    const std::string listening = "\nlistening true port " + std::to_string(p.port) + " (all interfaces)\n";
    std::string status;
    EXPECT_TRUE(p.waitFor([&] {
        status = readFile(p.supportFile("status.txt"));
        return status.find(listening) != std::string::npos;
    })) << status << p.log();
    EXPECT_NE(status.find("\ntailscale none name none state unknown\n"), std::string::npos) << status;
}

namespace {

// Waits until status.txt has been rewritten `times` times (its text may stay the same) and returns
// each version's second line.
std::vector<std::string> nextListeningLines(HelperProcess& p, int times) {
    const auto file = p.supportFile("status.txt");
    const auto written = [&] {
        std::error_code error;
        return std::filesystem::last_write_time(file, error);
    };
    std::vector<std::string> seen;
    auto last = written();
    for (int i = 0; i < times; ++i) {
        if (!p.waitFor([&] { return written() != last; }, 10)) break;
        last = written();
        const auto now = readFile(file);
        const auto begin = now.find('\n') + 1;
        seen.push_back(now.substr(begin, now.find('\n', begin) - begin));
    }
    return seen;
}

} // namespace

// A second login of the same user (another session bus, the same home folder): the second start
// cannot reach the first to bring it forward, so it ends saying one runs, and the first goes on
// listening undisturbed.
TEST(HeadlessHelper, ASecondStartOnAnotherSessionBusEndsSayingOneRuns) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    HelperProcess p;
    ASSERT_TRUE(p.bus.ready());
    ASSERT_TRUE(p.startListening()) << p.log();
    ASSERT_TRUE(p.waitFor([&] { return p.owner() == p.helper.pid(); })) << p.log();
    KeyringSession otherLogin(false);
    ASSERT_TRUE(otherLogin.ready());

    auto environment = p.programEnvironment();
    environment["DBUS_SESSION_BUS_ADDRESS"] = otherLogin.address();
    const auto second =
        runProgram({helperExecutable(), "--port", std::to_string(p.port), "--log"}, environment, std::chrono::seconds(30));
    EXPECT_FALSE(second.timedOut) << "the second copy kept running";
    EXPECT_EQ(second.status, 0) << second.out << second.err;
    EXPECT_NE(second.err.find("The helper is already running for this home folder (process " +
                              std::to_string(p.helper.pid()) + ") on another session bus"),
              std::string::npos)
        << second.err;
    EXPECT_EQ(second.out.find("Could not listen"), std::string::npos) << second.out;

    const std::string listening = "listening true port " + std::to_string(p.port) + " (all interfaces)";
    EXPECT_EQ(nextListeningLines(p, 3), std::vector<std::string>(3, listening));
    EXPECT_TRUE(p.helper.running());
}

TEST(HeadlessHelper, RelaunchesItselfFromAPathWithSpaces) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    TempDirectory place;
    const auto copy = place.path() / "with space" / "veltrik helper";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(helperExecutable(), copy);
    std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
    HelperProcess p(copy.string());
    ASSERT_TRUE(p.bus.ready());
    p.start();
    ASSERT_TRUE(p.waitFor([&] { return p.owner() != 0; })) << p.log();
    const long first = p.owner();
    ASSERT_TRUE(p.waitFor([&] { return hasCode(readFile(p.supportFile("pairing-code.txt"))); })) << p.log();
    const std::string code = readFile(p.supportFile("pairing-code.txt")).substr(0, 6);

    // A controller pairs, opens a session and asks for a relaunch.
    // The code file is written just before the pairing listener starts.
    std::optional<HelperPairingResult> paired;
    for (int attempt = 0; attempt < 100 && !paired; ++attempt) {
        try {
            paired = HelperPairingClient::pair("127.0.0.1", p.port + 1, code, "client", "Relaunch test", 15);
        } catch (const HelperPairingError& error) {
            if (!std::holds_alternative<HelperPairingError::Connection>(error.value())) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_TRUE(paired);
    auto queue = std::make_shared<SerialQueue>("test.client");
    auto connection = HelperConnection::make(
        "127.0.0.1", p.port,
        HelperTLS::parameters(HelperPairing::sessionPSK(paired->key), HelperProtocol::sessionIdentity), queue);
    connection->onReady = [connection] {
        HelperClientHello hello{6, "Relaunch test", {HelperVideoCodec::h264}, 640, 480};
        connection->send(HelperMessage{HelperMessage::ClientHello{hello}});
        connection->send(HelperMessage{HelperMessage::PermissionAction{HelperPermissionAction::relaunch}});
    };
    connection->onMessage = [](const HelperMessage&) {};
    connection->onClose = [](const std::optional<NetworkError>&) {};
    connection->start();

    // The old instance ends; the new one takes over the bus name.
    long second = 0;
    EXPECT_TRUE(p.waitFor([&] { return (second = p.owner()) != 0 && second != first; })) << p.log();
    connection->cancel();
    queue->stop();
    ASSERT_NE(second, 0);
    std::error_code error;
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(second) + "/exe", error), copy);
    EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first) + "/exe")) << "the old one has ended";
    const auto log = p.log();
    EXPECT_NE(log.find("Permissions relaunching the helper"), std::string::npos) << log;
    // The relaunched helper keeps the options: it listens on the same port again.
    EXPECT_TRUE(p.waitFor([&] {
        return readFile(p.supportFile("status.txt")).find("listening true port " + std::to_string(p.port)) != std::string::npos;
    })) << readFile(p.supportFile("status.txt")) << p.log();

    // Not a child of this process: end it by its id.
    ::kill(pid_t(second), SIGTERM);
    EXPECT_TRUE(p.waitFor([&] { return !std::filesystem::exists("/proc/" + std::to_string(second) + "/exe"); }, 10));
}

namespace {

// Sends the pair signal from a bus connection of the given user and stays connected for a while,
// as a front end does while it waits for the code.
const char* const pairSender = R"py(
import sys, time
from gi.repository import Gio, GLib
connection = Gio.DBusConnection.new_for_address_sync(
    sys.argv[1], Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
connection.emit_signal(None, "/", "org.veltrik.helper", "pair",
                       GLib.Variant("(a{sv})", ({"minutes": GLib.Variant("d", float(sys.argv[2]))},)))
connection.flush_sync(None)
time.sleep(3)
)py";

} // namespace

TEST(HeadlessHelper, IgnoresANotificationFromAnotherUser) {
    if (::geteuid() != 0 || !test::programExists("dbus-daemon") || !test::programExists("setpriv") ||
        !std::filesystem::exists("/usr/bin/python3"))
        GTEST_SKIP() << "needs root, dbus-daemon, setpriv and python3-gi";
    // A bus that other users may join, in a folder they can reach.
    TempDirectory busPlace;
    std::filesystem::permissions(busPlace.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec |
                                                      std::filesystem::perms::group_exec);
    std::ofstream(busPlace.path() / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig><type>session</type>"
           "<listen>unix:path="
        << (busPlace.path() / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow user=\"*\"/>"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
           "</busconfig>\n";
    Child bus({"dbus-daemon", "--nofork", "--config-file=" + (busPlace.path() / "bus.conf").string()}, {}, {},
              (busPlace.path() / "bus.log").string());
    for (int i = 0; i < 400 && !std::filesystem::exists(busPlace.path() / "bus"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    const std::string address = "unix:path=" + (busPlace.path() / "bus").string();
    std::ofstream(busPlace.path() / "sender.py") << pairSender;
    std::filesystem::permissions(busPlace.path() / "sender.py", std::filesystem::perms::owner_all |
                                                                    std::filesystem::perms::others_read);

    TempDirectory tmp;
    test::EnvironmentGuard zone("TZ", "UTC");
    Child helper({helperExecutable(), "--port", "0"},
                 {"DBUS_SESSION_BUS_ADDRESS=" + address, "HOME=" + tmp.path().string(),
                  "XDG_DATA_HOME=" + (tmp.path() / "data").string(), "XDG_CONFIG_HOME=" + (tmp.path() / "config").string(),
                  "DISPLAY=", "TZ=UTC"},
                 {}, (tmp.path() / "helper.log").string());
    const auto codeFile = tmp.path() / "data" / "VeltrikHelper" / "pairing-code.txt";
    auto wait = [](const std::function<bool()>& condition, double seconds) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (std::chrono::steady_clock::now() < giveUp) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    };
    ASSERT_TRUE(wait([&] { return hasCode(readFile(codeFile)); }, 30)) << readFile(tmp.path() / "helper.log");
    // Let the helper subscribe after writing the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string first = readFile(codeFile);

    auto send = [&](bool asNobody, const std::string& minutes) {
        std::vector<std::string> argv = {"/usr/bin/python3", (busPlace.path() / "sender.py").string(), address, minutes};
        if (asNobody) argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        return Child(argv, {}, {}, (busPlace.path() / "sender.log").string());
    };
    {
        Child stranger = send(true, "3");
        EXPECT_FALSE(wait([&] { return readFile(codeFile) != first; }, 2.5)) << "another user's notification was used";
        EXPECT_TRUE(stranger.running()) << "the stranger could not send: " << readFile(busPlace.path() / "sender.log");
    }
    {
        Child owner = send(false, "3");
        EXPECT_TRUE(wait([&] { return readFile(codeFile) != first; }, 10)) << readFile(busPlace.path() / "sender.log");
    }
}

namespace {

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<std::filesystem::path> keptAside(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind("defaults.json.bad-", 0) == 0) found.push_back(entry.path());
    return found;
}

} // namespace

TEST(HeadlessHelper, NoSettingsFileKeepsTheHelperFromStartingOrLosesThePairedDevices) {
    if (!test::programExists("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon";
    // Each case: a settings file the user (or a program of theirs) left, holding sound keys the
    // helper owns: the paired devices, which must survive the helper's own rewrite at start.
    const std::string devices = R"("pairedDevices": ["Ann's iPad"])";
    struct Case {
        const char* name;
        std::string text;
        bool symlink;     // the file is a link into a dotfile folder
        bool damaged;     // kept aside
        int starts = 1;
    };
    const Case cases[] = {
        {"nested 100 000 deep", "{" + devices + ", \"deep\": " + nested(100000) + "}", false, true},
        {"nested 1 500 deep", "{" + devices + ", \"deep\": " + nested(1500) + "}", false, false},
        {"a symbolic link", "{" + devices + ", \"mine\": {\"a\": [1, 2.50, \"\\u00e9\"]}}", true, false},
        {"damaged, 20 starts", "{" + devices + ", \"cloudRelay.enabled.v20\": \"no\"}", false, true, 20},
    };
    std::cout << "settings file | starts | listening after (longest) | paired devices | .bad- copies\n";
    for (const auto& c : cases) {
        HelperProcess p;
        ASSERT_TRUE(p.bus.ready());
        // The key those devices hold, so that the helper has no reason to forget them.
        std::filesystem::create_directories(p.supportFile(""));
        ::chmod(p.supportFile("").c_str(), 0700);
        {
            const SecretBytes json = *HelperIdentity::make().json();
            std::ofstream(p.supportFile("helper-identity")) << std::string(json.begin(), json.end());
            ::chmod(p.supportFile("helper-identity").c_str(), 0600);
        }
        const auto folder = p.tmp.path() / "config" / "VeltrikHelper";
        std::filesystem::create_directories(folder);
        const auto path = folder / "defaults.json";
        const auto target = c.symlink ? p.tmp.path() / "dotfiles" / "defaults.json" : path;
        if (c.symlink) {
            std::filesystem::create_directories(target.parent_path());
            std::filesystem::create_symlink(target, path);
        }
        double longest = 0;
        for (int start = 0; start < c.starts; ++start) {
            std::ofstream(target, std::ios::binary | std::ios::trunc) << c.text;
            const auto began = std::chrono::steady_clock::now();
            ASSERT_TRUE(p.startListening()) << c.name << "\n" << p.log();
            longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
            // The helper's first write at start: it asks for the permissions once per build.
            ASSERT_TRUE(p.waitFor([&] { return readFile(target).find("askedAccessibilityBuild") != std::string::npos; }))
                << c.name << "\n" << p.log();
            p.helper = Child();
        }
        EXPECT_LT(longest, 10.0) << c.name;
        const std::string after = readFile(target);
        EXPECT_TRUE(std::filesystem::is_symlink(path) == c.symlink) << c.name;
        const auto parsed = UserDefaults::parse(after);
        EXPECT_EQ(parsed.damage, "") << c.name;
        EXPECT_EQ(parsed.values.value("pairedDevices", nlohmann::json()), nlohmann::json({"Ann's iPad"})) << c.name;
        if (!c.damaged) {
            // Keys the helper does not own come back as they were written.
            const auto rawStart = c.text.find(", \"") + 2;
            const std::string unowned = c.text.substr(rawStart, c.text.size() - 1 - rawStart);
            EXPECT_NE(after.find(unowned), std::string::npos) << c.name << "\n" << after.substr(0, 300);
        }
        const auto aside = keptAside(target.parent_path());
        EXPECT_EQ(aside.empty(), !c.damaged) << c.name;
        EXPECT_LE(aside.size(), 5u) << c.name;
        std::cout << c.name << " | " << c.starts << " | " << longest << " s | "
                  << parsed.values.value("pairedDevices", nlohmann::json()).dump() << " | " << aside.size() << "\n";
    }
}
