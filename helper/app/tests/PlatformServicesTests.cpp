// The controller's platform pieces: the autostart entry, the Tailscale probe against fake tools,
// and the pair notification's user info.
#include "helper/app/AutostartLoginItem.hpp"
#include "helper/app/DBusNotifications.hpp"
#include "helper/app/HelperController.hpp"
#include "helper/app/TailscaleProbe.hpp"
#include "helper/app/tests/ControllerFakes.hpp"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

std::filesystem::path writeTool(const std::filesystem::path& folder, const std::string& name, const std::string& script) {
    const auto path = folder / name;
    // The stream is a temporary, so the script is flushed and closed at the end of this statement.
    // Linux refuses to execute a file that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << script << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// Measured on the steady clock, so a change of the system time during a test cannot upset the time
// limits.
double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

TEST(AutostartLoginItem, WritesAndRemovesTheEntry) {
    test::TempDirectory tmp;
    const auto file = tmp.path() / "config" / "autostart" / "org.veltrik.helper.desktop";
    // The path holds a space, quotes and a percent sign, which the Exec line must quote or escape.
    AutostartLoginItem item("/opt/my apps/veltrik \"helper\" 100%", file);
    EXPECT_FALSE(item.enabled());
    EXPECT_EQ(item.setEnabled(true), std::nullopt);
    EXPECT_TRUE(item.enabled());
    // Two escapes stack in the Exec value: quoting turns " into \", then the desktop file's string
    // rule doubles the backslash, giving \\" in the file. The percent sign is doubled because a
    // single one starts a field code.
    EXPECT_EQ(fileText(file), "[Desktop Entry]\nType=Application\nName=Quorvantel Helper\n"
                              "Exec=\"/opt/my apps/veltrik \\\\\"helper\\\\\" 100%%\"\n"
                              "Terminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n");
    EXPECT_EQ(item.setEnabled(false), std::nullopt);
    EXPECT_FALSE(item.enabled());
    EXPECT_EQ(item.setEnabled(false), std::nullopt) << "removing an absent entry succeeds";
    // The one backslash becomes two by quoting and four by the string rule, while $ and ` each
    // gain one backslash that then doubles to two.
    EXPECT_EQ(AutostartLoginItem::entryText("/a\\b$c`d").find("Exec=\"/a\\\\\\\\b\\\\$c\\\\`d\"\n") != std::string::npos, true);
}

TEST(AutostartLoginItem, AFailureIsTheControllersProblem) {
    ControllerRig rig;
    // A plain file stands where the entry's path needs a folder, so the write fails even for root,
    // which a permission bit would not ensure.
    std::ofstream(rig.tmp.path() / "config-file") << "not a folder";
    auto services = rig.services();
    services.loginItem = std::make_shared<AutostartLoginItem>("/usr/bin/veltrik-helper",
                                                              rig.tmp.path() / "config-file" / "autostart" / "x.desktop");
    auto controller = HelperController::make(services, HelperOptions{});
    controller->setLaunchAtLogin(true);
    const auto& problem = controller->state().problem();
    ASSERT_TRUE(problem);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the next check wants a reason after the prefix.
    EXPECT_EQ(problem->rfind("Launch at login: ", 0), 0u) << *problem;
    EXPECT_GT(problem->size(), std::string("Launch at login: ").size());
    EXPECT_FALSE(controller->state().launchAtLogin());
}

TEST(TailscaleProbe, ReadsTheToolsStatusFromTheFirstToolFound) {
    test::TempDirectory tmp;
    // The script exits with 3 unless it is called with "status --json", so a parsed answer also
    // proves the arguments.
    const auto tool = writeTool(tmp.path(), "tailscale",
                                "[ \"$1 $2\" = \"status --json\" ] || exit 3\n"
                                "echo '{\"BackendState\":\"Running\",\"Self\":{\"DNSName\":\"mac.tail.ts.net.\","
                                "\"TailscaleIPs\":[\"100.101.102.103\",\"fd7a::1\"]}}'");
    TailscaleProbe probe;
    // The first path does not exist and the second lacks the execute bit, so both must be passed
    // over to reach the third.
    probe.toolPaths = {(tmp.path() / "missing").string(), (tmp.path() / "not-executable").string(), tool.string()};
    std::ofstream(tmp.path() / "not-executable") << "#!/bin/sh\n";
    const auto info = probe.probe();
    ASSERT_TRUE(info);
    EXPECT_EQ(info->ipv4, "100.101.102.103");
    EXPECT_EQ(info->backendState, "Running");
    probe.toolPaths = {(tmp.path() / "missing").string()};
    EXPECT_EQ(probe.probe(), std::nullopt);
}

TEST(TailscaleProbe, AHangingToolIsKilledAtTheDeadline) {
    test::TempDirectory tmp;
    const auto pidFile = tmp.path() / "pid";
    // With exec the sleep takes over the shell's process, so the pid written first is that of the
    // process that hangs.
    const auto tool = writeTool(tmp.path(), "tailscale", "echo $$ > '" + pidFile.string() + "'\nexec sleep 60");
    TailscaleProbe probe;
    probe.toolPaths = {tool.string()};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe.probe(), std::nullopt);
    const double took = secondsSince(start);
    // The lower bound shows that the probe waited for its deadline instead of failing early; the
    // upper one is far below the tool's 60 seconds.
    EXPECT_GE(took, 4.9);
    EXPECT_LT(took, 7.0);
    const pid_t pid = pid_t(std::stol(fileText(pidFile)));
    // Signal 0 only asks whether the pid exists. A killed but unreaped child still does, so this
    // also requires that the probe has waited for it.
    EXPECT_NE(::kill(pid, 0), 0) << "the tool is gone";
}

TEST(TailscaleProbe, OutputBeyondTheLimitIsCutOff) {
    test::TempDirectory tmp;
    // Valid JSON, but 10 MiB of it.
    const auto tool = writeTool(tmp.path(), "tailscale",
                                "printf '{\"BackendState\":\"Running\",\"Pad\":\"'\n"
                                "head -c 10485760 /dev/zero | tr '\\0' a\nprintf '\"}'");
    TailscaleProbe probe;
    probe.toolPaths = {tool.string()};
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(probe.probe(), std::nullopt);
    EXPECT_LT(secondsSince(start), 4.0) << "cut off at the limit, not at the deadline";
    // 16 << 20 is 16777216 bytes, above the 10485760 of padding plus the JSON around it. Success
    // here shows that the limit, not the text, caused the earlier refusal.
    probe.outputLimit = 16 << 20;
    ASSERT_TRUE(probe.probe()) << "the same output within a larger limit";
}

TEST(TailscaleProbe, TheUpdateFallsBackToTheInterfacesAndStatusLineThree) {
    ControllerRig rig;
    auto services = rig.services();
    services.probeTailscale = [] { return std::optional<TailscaleInfo>(); };
    services.localIPv4Addresses = [] {
        // The ordinary address comes first, so taking the first entry of the list would fail the
        // check below.
        return std::vector<std::pair<std::string, std::string>>{{"eth0", "192.168.1.4"}, {"utun3", "100.101.102.103"}};
    };
    auto controller = HelperController::make(services, HelperOptions{});
    EXPECT_EQ(lines(controller->statusText())[2], "tailscale none name none state unknown");
    controller->updateTailscale();
    rig.main->drain();
    EXPECT_EQ(lines(controller->statusText())[2], "tailscale 100.101.102.103 name none state unknown");
    // Counted after the first update has printed, so the second, with the same result, must leave
    // the number as it is.
    const auto printed = rig.consoleLines.size();
    controller->updateTailscale();
    rig.main->drain();
    EXPECT_EQ(rig.consoleLines.size(), printed) << "an unchanged status prints nothing";
}

TEST(DBusNotifications, PairMinutesFromTheUserInfo) {
    auto signal = [](QVariantMap userInfo) {
        QDBusMessage message = QDBusMessage::createSignal("/", "org.veltrik.helper", "pair");
        message << userInfo;
        return message;
    };
    EXPECT_EQ(DBusNotifications::minutesOf(signal({{"minutes", 2.0}})), 2.0);
    // An integer in the map counts as well as a double.
    EXPECT_EQ(DBusNotifications::minutesOf(signal({{"minutes", 3}})), 3.0);
    EXPECT_EQ(DBusNotifications::minutesOf(signal({{"minutes", "2"}})), std::nullopt) << "a text is no number";
    EXPECT_EQ(DBusNotifications::minutesOf(signal({})), std::nullopt);
    EXPECT_EQ(DBusNotifications::minutesOf(QDBusMessage::createSignal("/", "org.veltrik.helper", "pair")), std::nullopt);
    // Here the number is the message's argument itself, not a value in a map, and must not be
    // taken for minutes.
    QDBusMessage wrongType = QDBusMessage::createSignal("/", "org.veltrik.helper", "pair");
    wrongType << 2.0;
    EXPECT_EQ(DBusNotifications::minutesOf(wrongType), std::nullopt);
}
