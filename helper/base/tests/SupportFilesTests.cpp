#include "helper/base/LocalTime.hpp"
#include "helper/base/SupportDirectory.hpp"
#include "helper/base/UserDefaults.hpp"
#include "platform/secrets/tests/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sys/stat.h>

using namespace veltrik;
using veltrik::test::EnvironmentGuard;
using veltrik::test::TempDirectory;

namespace {

mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::string contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

TEST(UserDefaults, KeepsTypesAcrossReopening) {
    TempDirectory tmp;
    const auto path = tmp.path() / "config" / "VeltrikHelper" / "defaults.json";
    {
        UserDefaults defaults(path);
        EXPECT_FALSE(defaults.set("cloudRelay.enabled.v20", false));
        EXPECT_FALSE(defaults.set("askedScreenRecordingBuild", "7"));
        EXPECT_FALSE(defaults.set("pairedDevices", nlohmann::json::array({"Ann's iPad", "Bob"})));
        EXPECT_FALSE(defaults.set("text", "true"));
    }
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(path.parent_path()), 0700u);
    UserDefaults reread(path);
    EXPECT_EQ(reread.boolean("cloudRelay.enabled.v20"), false);
    EXPECT_EQ(reread.string("askedScreenRecordingBuild"), "7");
    EXPECT_EQ(reread.stringList("pairedDevices"), (std::vector<std::string>{"Ann's iPad", "Bob"}));
    // A text is never read as a Bool, nor a Bool as a text.
    EXPECT_EQ(reread.boolean("text"), std::nullopt);
    EXPECT_EQ(reread.string("cloudRelay.enabled.v20"), std::nullopt);
    EXPECT_EQ(reread.stringList("askedScreenRecordingBuild"), std::nullopt);
    EXPECT_EQ(reread.value("absent"), std::nullopt);
}

TEST(UserDefaults, DamagedFileCountsAsEmptyUntilTheFirstWrite) {
    TempDirectory tmp;
    const auto path = tmp.path() / "defaults.json";
    for (const char* damaged : {"[1,2]", "{not json", ""}) {
        std::ofstream(path) << damaged;
        UserDefaults defaults(path);
        EXPECT_EQ(defaults.value("pairedDevices"), std::nullopt) << damaged;
        EXPECT_EQ(contents(path), damaged) << "reading must not rewrite the file";
        EXPECT_FALSE(defaults.set("pairedDevices", nlohmann::json::array()));
        EXPECT_EQ(UserDefaults(path).stringList("pairedDevices"), std::vector<std::string>{});
    }
}

TEST(UserDefaults, AWriteThatFailsIsReportedAndKeptInMemory) {
    TempDirectory tmp;
    std::ofstream(tmp.path() / "blocker") << "a file where the folder should be";
    UserDefaults defaults(tmp.path() / "blocker" / "defaults.json");
    EXPECT_TRUE(defaults.set("pairedDevices", nlohmann::json::array({"A"})));
    EXPECT_EQ(defaults.stringList("pairedDevices"), std::vector<std::string>{"A"});
}

TEST(SupportFiles, ArePrivateAndReplacedWhole) {
    TempDirectory tmp;
    EnvironmentGuard data("XDG_DATA_HOME", (tmp.path() / "data").string());
    EXPECT_FALSE(writeSupportFile("pairing-code.txt", "123456\nno expiry (test mode)\n"));
    EXPECT_FALSE(writeSupportFile("pairing-code.txt", "none (pairing closed)\n"));
    const auto file = tmp.path() / "data" / "VeltrikHelper" / "pairing-code.txt";
    EXPECT_EQ(contents(file), "none (pairing closed)\n");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    // No temporary file is left beside it.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(file.parent_path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(LocalTime, FollowsThePatternAndTheTimeZone) {
    EnvironmentGuard zone("TZ", "UTC");
    EnvironmentGuard language("LANG", "en_US.UTF-8");
    const auto at = std::chrono::system_clock::from_time_t(1766158020); // 2025-12-19 15:27 UTC
    EXPECT_EQ(formatLocalTime(at), "3:27 PM UTC");
    EnvironmentGuard elsewhere("TZ", "Asia/Tokyo");
    EXPECT_TRUE(std::regex_match(formatLocalTime(at), std::regex(R"(12:27 AM (GMT\+9|JST))"))) << formatLocalTime(at);
}
