/*
 * Checks what the helper keeps on disk: the settings behind UserDefaults, the support files and
 * the stored identity, and also the text for a local time. Most settings tests play the other
 * writer themselves: they put a text in place, read it through a UserDefaults object, set one key,
 * and then compare the file, the copies kept beside it and the messages handed to the callback.
 * The file tests work in temporary folders, and environment variables are set through guard
 * objects. The last test kills a writing process again and again and looks at what it leaves
 * behind.
 */
#include "helper/base/HelperIdentity.hpp"
#include "helper/base/LocalTime.hpp"
#include "helper/base/SupportDirectory.hpp"
#include "helper/base/UserDefaults.hpp"
#include "platform/secrets/FileSecretStore.hpp"
#include "platform/secrets/tests/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <thread>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

using namespace veltrik;
using veltrik::test::EnvironmentGuard;
using veltrik::test::TempDirectory;

namespace {

// A path that cannot be examined gives 0, which differs from the modes expected here, so a missing
// file fails the comparison.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Reads the bytes unchanged. A file that cannot be opened gives an empty text, so empty contents
// alone do not show that the file exists.
std::string contents(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

// set returns an optional text that holds the reason for a failure, so EXPECT_FALSE on it means
// that the write succeeded.
TEST(UserDefaults, KeepsTypesAcrossReopening) {
    TempDirectory tmp;
    const auto path = tmp.path() / "config" / "VeltrikHelper" / "defaults.json";
    {
        // This object is gone before the next one opens the path, so the values checked below must
        // have come through the file.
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
    // Asking for the wrong type gives no value, the same answer as for a key that is absent;
    // nothing is converted.
    EXPECT_EQ(reread.string("cloudRelay.enabled.v20"), std::nullopt);
    EXPECT_EQ(reread.stringList("askedScreenRecordingBuild"), std::nullopt);
    EXPECT_EQ(reread.value("absent"), std::nullopt);
}

TEST(UserDefaults, DamagedFileCountsAsEmptyUntilTheFirstWrite) {
    TempDirectory tmp;
    const auto path = tmp.path() / "defaults.json";
    for (const char* damaged : {"[1,2]", "{not json", ""}) {
        // The temporary stream closes at the end of the statement, so the text is in the file
        // before UserDefaults reads it.
        std::ofstream(path) << damaged;
        UserDefaults defaults(path);
        EXPECT_EQ(defaults.value("pairedDevices"), std::nullopt) << damaged;
        EXPECT_EQ(contents(path), damaged) << "reading must not rewrite the file";
        EXPECT_FALSE(defaults.set("pairedDevices", nlohmann::json::array()));
        // A second object reads the file afresh. An empty list is a value of its own and must not
        // come back as a missing key.
        EXPECT_EQ(UserDefaults(path).stringList("pairedDevices"), std::vector<std::string>{});
    }
}

// A plain file stands where the folder would have to be, so the write cannot succeed for any user.
// set reports that, and the same object still answers with the new list although the path holds no
// settings.
TEST(UserDefaults, AWriteThatFailsIsReportedAndKeptInMemory) {
    TempDirectory tmp;
    std::ofstream(tmp.path() / "blocker") << "a file where the folder should be";
    UserDefaults defaults(tmp.path() / "blocker" / "defaults.json");
    EXPECT_TRUE(defaults.set("pairedDevices", nlohmann::json::array({"A"})));
    EXPECT_EQ(defaults.stringList("pairedDevices"), std::vector<std::string>{"A"});
}

namespace {

// Writing in place keeps the same file, while a rename puts another file under the path. A reader
// that held on to an open file would miss the second kind of change, so both are tried.
void writeOutside(const std::filesystem::path& path, const std::string& text, bool byRename) {
    // As an editor saves: in place, or a new file renamed over the old one.
    if (byRename) {
        std::ofstream(path.string() + ".editor", std::ios::binary) << text;
        std::filesystem::rename(path.string() + ".editor", path);
    } else {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    }
}

// rfind with a start position of 0 can match just at the beginning, so it serves as a test for a
// prefix. A directory is listed in no particular order, so a caller that relies on positions has
// to sort first.
std::vector<std::filesystem::path> keptAside(const std::filesystem::path& path) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(path.parent_path()))
        if (entry.path().filename().string().rfind(path.filename().string() + ".bad-", 0) == 0) found.push_back(entry.path());
    return found;
}

} // namespace

TEST(UserDefaults, ReadsSeeTheFileAsItIsNowAndWritesKeepEveryOtherKey) {
    for (const bool byRename : {false, true}) {
        TempDirectory tmp;
        const auto path = tmp.path() / "defaults.json";
        UserDefaults defaults(path);
        ASSERT_FALSE(defaults.set("pairedDevices", nlohmann::json::array({"Ann"})));
        // Reads the key before the outside edit, so that an answer remembered from here would be
        // caught by the reads after it.
        EXPECT_EQ(defaults.boolean("cloudRelay.enabled.v20"), std::nullopt);

        // The user turns the cloud relay off and sets a command while the helper runs.
        writeOutside(path, R"({"cloudRelay.enabled.v20": false, "overviewCommand": ["rofi", "-show"], "pairedDevices": ["Ann"]})",
                     byRename);
        EXPECT_EQ(defaults.boolean("cloudRelay.enabled.v20"), false) << byRename;
        EXPECT_EQ(defaults.stringList("overviewCommand"), (std::vector<std::string>{"rofi", "-show"})) << byRename;

        // Each write the helper makes changes its own key only.
        ASSERT_FALSE(defaults.set("pairedDevices", nlohmann::json::array({"Ann", "Bob"})));
        ASSERT_FALSE(defaults.set("relayRegistered.0123", true));
        ASSERT_FALSE(defaults.set("pairedDevices", nlohmann::json::array()));
        // Compared as parsed JSON, so layout and member order do not matter here. The two keys
        // written from outside must survive three writes by an object that was opened before they
        // existed.
        const auto stored = nlohmann::json::parse(contents(path));
        EXPECT_EQ(stored, nlohmann::json::parse(R"({"cloudRelay.enabled.v20": false, "overviewCommand": ["rofi", "-show"],
                                                   "pairedDevices": [], "relayRegistered.0123": true})"))
            << byRename;

        // An edit of the same size within the same second is seen too.
        writeOutside(path, R"({"cloudRelay.enabled.v20": true , "overviewCommand": ["rofi", "-show"], "pairedDevices": []})",
                     byRename);
        EXPECT_EQ(defaults.boolean("cloudRelay.enabled.v20"), true) << byRename;
        EXPECT_TRUE(keptAside(path).empty());
    }
}

TEST(UserDefaults, ADamagedFileIsSaidOnceReadAsDefaultsAndKeptAside) {
    struct Case {
        const char* name;
        const char* text;
        // What the damaged file still gives, and what the file holds after the helper's write.
        std::optional<bool> relay;
        const char* afterWrite;
    };
    // Damage has two reaches. A text that is no JSON object gives nothing, so the write starts
    // from an empty object. A member of the wrong type is dropped alone: in the last row the relay
    // text goes, and so does the command list because of the number in it, while the unrelated
    // member 3 stays.
    const Case cases[] = {
        {"not JSON", R"({"cloudRelay.enabled.v20": false, "pairedDevices": ["Ann")", std::nullopt,
         R"({"pairedDevices": ["Bob"]})"},
        {"not an object", R"(["cloudRelay.enabled.v20", false])", std::nullopt, R"({"pairedDevices": ["Bob"]})"},
        {"empty", "", std::nullopt, R"({"pairedDevices": ["Bob"]})"},
        {"a list of the wrong type", R"({"cloudRelay.enabled.v20": false, "pairedDevices": "Ann"})", false,
         R"({"cloudRelay.enabled.v20": false, "pairedDevices": ["Bob"]})"},
        {"a Bool of the wrong type",
         R"({"cloudRelay.enabled.v20": "no", "overviewCommand": ["a", 1], "pairedDevices": ["Ann"], "mine": 3})",
         std::nullopt, R"({"mine": 3, "pairedDevices": ["Bob"]})"},
    };
    for (const auto& c : cases) {
        TempDirectory tmp;
        const auto path = tmp.path() / "defaults.json";
        std::ofstream(path, std::ios::binary) << c.text;
        std::vector<std::string> said;
        // The callback collects the messages. Each view is copied into a string, because the text
        // behind it need not outlive the call.
        UserDefaults defaults(path, [&](std::string_view line) { said.emplace_back(line); });

        EXPECT_EQ(defaults.boolean("cloudRelay.enabled.v20"), c.relay) << c.name;
        EXPECT_EQ(defaults.stringList("overviewCommand"), std::nullopt) << c.name;
        // Treats a missing list as an empty one. Just the last row has a sound list of devices,
        // since its damage lies in other members.
        EXPECT_EQ(defaults.stringList("pairedDevices").value_or(std::vector<std::string>{}),
                  std::string(c.name) == "a Bool of the wrong type" ? std::vector<std::string>{"Ann"} : std::vector<std::string>{})
            << c.name;
        ASSERT_EQ(said.size(), 1u) << c.name << ": said once, however often it is read";
        EXPECT_NE(said[0].find(path.string()), std::string::npos) << said[0];
        EXPECT_EQ(contents(path), c.text) << c.name << ": reading never rewrites the file";

        // The first write replaces the damaged text, so this is the moment a copy of it has to be
        // kept; the reads before it left the file alone.
        ASSERT_FALSE(defaults.set("pairedDevices", nlohmann::json::array({"Bob"}))) << c.name;
        EXPECT_EQ(nlohmann::json::parse(contents(path)), nlohmann::json::parse(c.afterWrite)) << c.name;
        const auto aside = keptAside(path);
        ASSERT_EQ(aside.size(), 1u) << c.name;
        // The copy is named after the settings file, then .bad- and a time of eight digits, T, six
        // digits and Z.
        EXPECT_TRUE(std::regex_match(aside[0].filename().string(), std::regex(R"(defaults\.json\.bad-\d{8}T\d{6}Z)")))
            << aside[0];
        EXPECT_EQ(contents(aside[0]), c.text) << c.name << ": the user's text is kept byte for byte";
        ASSERT_EQ(said.size(), 2u) << c.name;
        // The second message names the copy, so that the user can find the old text again.
        EXPECT_NE(said[1].find(aside[0].string()), std::string::npos) << said[1];

        // The new file is sound: further writes keep nothing more aside and say nothing.
        ASSERT_FALSE(defaults.set("askedAccessibilityBuild", "42")) << c.name;
        EXPECT_EQ(keptAside(path).size(), 1u) << c.name;
        EXPECT_EQ(said.size(), 2u) << c.name;
    }
}

// A wide file damaged in many members, or under a long key, is said in one line of sane length
// that still names each kind of damage.
TEST(UserDefaults, AWideDamagedFileIsSaidInOneShortLine) {
    // The member `times` times, "#" in it standing for the count.
    const auto repeated = [](const std::string& member, int times) {
        std::string text = "{";
        // With the member "#": 1 and three rounds this gives {"0": 1, "1": 1, "2": 1}. A member
        // without the sign repeats the same key each time.
        for (int i = 0; i < times; ++i)
            text += (i ? ", " : "") + std::regex_replace(member, std::regex("#"), std::to_string(i));
        return text + "}";
    };
    // The enclosing object counts as a level too, so inside it maxDepth - 1 lists are the most
    // that pass, and this value is two levels over the limit.
    const std::string deep = std::string(UserDefaults::maxDepth + 1, '[') + std::string(UserDefaults::maxDepth + 1, ']');
    const struct {
        const char* name;
        std::string text;
        std::vector<std::string> said;
    } rows[] = {
        {"one wrong member a hundred thousand times", repeated(R"("pairedDevices": 1)", 100000),
         {"\"pairedDevices\" is not a list of texts"}},
        {"many kinds of damage", repeated(R"("pairedDevices": 1, "cloudRelay.enabled.v20": "no")", 50000),
         {"\"pairedDevices\" is not", "\"cloudRelay.enabled.v20\" is not true or false"}},
        {"a key of a megabyte nested too deep", "{\"" + std::string(1 << 20, 'k') + "\": " + deep + "}",
         {"\"kkkk", "is nested deeper than"}},
        {"many keys nested too deep", repeated("\"#" + std::string(200, 'd') + "\": " + deep, 300), {"; and 295 more"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDirectory tmp;
        const auto path = tmp.path() / "defaults.json";
        std::ofstream(path, std::ios::binary) << row.text;
        std::vector<std::string> said;
        UserDefaults defaults(path, [&](std::string_view line) { said.emplace_back(line); });
        // In each row the device list is either of the wrong type or absent, so the answer is the
        // same. The read also makes sure that the file has been looked at before the messages are
        // counted.
        EXPECT_EQ(defaults.stringList("pairedDevices"), std::nullopt);
        ASSERT_EQ(said.size(), 1u);
        // The last row has 300 damaged keys, of which five are named and 295 counted. Five keys of
        // more than 200 characters would already exceed this limit, so long keys have to be
        // shortened as well, as the megabyte key also shows.
        EXPECT_LT(said[0].size(), 1000u) << said[0].substr(0, 300);
        for (const auto& part : row.said) EXPECT_NE(said[0].find(part), std::string::npos) << part << " in " << said[0].substr(0, 300);
    }
}

TEST(UserDefaults, NoFileCanMakeTheHelpersOwnRewriteFailOrLoseTheSoundKeys) {
    const auto deep = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const std::string devices = R"("pairedDevices": ["Ann"])";
    struct Case {
        const char* name;
        std::string text;
        bool damaged;
        std::string unowned; // comes back byte for byte
    };
    // The rows around the limit pin it exactly: maxDepth lists inside the object are one level too
    // many, maxDepth - 1 are fine. The row with 1500 levels is sound, so the limit lies above
    // that. Damage in one member must not cost the device list, even when the nesting is 100000
    // deep.
    const Case cases[] = {
        {"nested 100 000 deep", "{" + devices + ", \"deep\": " + deep(100000) + "}", true, ""},
        {"nested just too deep", "{" + devices + ", \"deep\": " + deep(UserDefaults::maxDepth) + "}", true, ""},
        {"nested as deep as may be", "{" + devices + ", \"deep\": " + deep(UserDefaults::maxDepth - 1) + "}", false,
         "\"deep\": " + deep(UserDefaults::maxDepth - 1)},
        {"nested 1 500 deep", "{" + devices + ", \"deep\": " + deep(1500) + "}", false, "\"deep\": " + deep(1500)},
        {"an owned key nested deep", "{" + devices + ", \"overviewCommand\": " + deep(100000) + "}", true, ""},
        {"numbers, escapes and spacing as written",
         "{\n\t" + devices + " ,\"n\" :1.50e+2 , \"t\":\"\\u00e9\\/\" ,\"o\": { \"b\" : [ true,null ] }}", false,
         "\"n\": 1.50e+2"},
        {"the same key twice", "{\"x\": 1, " + devices + ", \"x\": [2]}", false, "\"x\": [2]"},
    };
    for (const auto& c : cases) {
        TempDirectory tmp;
        const auto path = tmp.path() / "defaults.json";
        std::ofstream(path, std::ios::binary) << c.text;
        UserDefaults defaults(path);
        EXPECT_EQ(defaults.stringList("pairedDevices"), std::vector<std::string>{"Ann"}) << c.name;
        ASSERT_EQ(defaults.set("askedAccessibilityBuild", "42"), std::nullopt) << c.name;
        const std::string after = contents(path);
        // parse works on the text alone, so the written file can be checked for damage without a
        // second UserDefaults object.
        const auto reread = UserDefaults::parse(after);
        EXPECT_EQ(reread.damage, "") << c.name;
        // Indenting each level would make the file grow with the square of the depth: 1500 levels
        // at two spaces each come to more than four million spaces. The 200 bytes leave room for
        // the new key and the line breaks.
        EXPECT_LT(after.size(), c.text.size() + 200) << c.name << ": no pretty-printed blow-up";
        EXPECT_EQ(reread.values.value("pairedDevices", nlohmann::json()), nlohmann::json({"Ann"})) << c.name;
        EXPECT_EQ(reread.values.value("askedAccessibilityBuild", ""), "42") << c.name;
        if (!c.unowned.empty()) {
            EXPECT_NE(after.find(c.unowned), std::string::npos) << c.name << "\n" << after.substr(0, 200);
        }
        // A copy is kept just for a damaged file; a rewrite of a sound one leaves nothing beside
        // it.
        EXPECT_EQ(keptAside(path).size(), c.damaged ? 1u : 0u) << c.name;
    }
    // The text and the object come back as they were.
    TempDirectory tmp;
    const auto path = tmp.path() / "defaults.json";
    std::ofstream(path) << R"({"t": "\u00e9\/", "o": { "b" : [ true,null ] }})";
    UserDefaults defaults(path);
    ASSERT_EQ(defaults.set("pairedDevices", nlohmann::json::array({"Bob"})), std::nullopt);
    // Members the helper does not change keep their order and their values as written: the escapes
    // are not decoded and the spaces inside the object stay. The layout between members is the
    // helper's own, one member to a line, and a new key goes to the end.
    EXPECT_EQ(contents(path), "{\n  \"t\": \"\\u00e9\\/\",\n  \"o\": { \"b\" : [ true,null ] },\n  \"pairedDevices\": [\n    \"Bob\"\n  ]\n}\n");

    // A write that would leave a file this reader refuses (here: too large) changes nothing.
    const std::string full = "{\"pad\": \"" + std::string((4 << 20) - 12, 'x') + "\"}";
    // The text has 9 + 4194292 + 2 = 4194303 bytes, one less than 4 MiB, so adding any member
    // takes it over that size.
    std::ofstream(path, std::ios::trunc) << full;
    UserDefaults nearlyFull(path);
    const auto refused = nearlyFull.set("pairedDevices", nlohmann::json::array({"Bob"}));
    // Stops the test when there is no reason text, because the next line dereferences it.
    ASSERT_TRUE(refused);
    EXPECT_EQ(*refused, "the settings would not read back, so they are not written");
    EXPECT_EQ(contents(path), full);
}

TEST(UserDefaults, AWideFileKeepsEveryMemberInItsPlaceThroughTheHelpersWrite) {
    // 80 000 small members, a quarter of them repeating a key written earlier, as a program of the
    // user's might leave them; one owned key that a later member of the wrong type damages, and
    // the paired devices. A later member of a name replaces the earlier one and stands where it
    // stands; a damaged one is dropped with the earlier one.
    std::mt19937 random(48);
    // A fixed seed gives the generator the same sequence in each run, so a failure can be
    // repeated.
    std::string text = "{";
    // The model of one key: the position of its latest member in the file, that member's value as
    // written, and whether its type is wrong.
    struct Expected {
        std::size_t last = 0;
        std::string raw;
        bool damaged = false;
    };
    std::map<std::string, Expected> expected;
    std::size_t at = 0;
    // Writes the member and overwrites the model's entry, so the later one wins and its position
    // moves. The position counts members written and not distinct keys; the gaps this leaves do no
    // harm, since positions are just compared.
    const auto add = [&](const std::string& key, const std::string& raw, bool damaged = false) {
        text += (at ? "," : "") + nlohmann::json(key).dump() + ":" + raw;
        expected[key] = {at++, raw, damaged};
    };
    add("pairedDevices", R"(["Ann's iPad"])");
    add("askedScreenRecordingBuild", R"("7")");
    for (int i = 0; i < 80000; ++i) {
        // After the first hundred, about one member in four takes an index from 0 to i - 1. Such
        // an index may have been passed over when its own turn came, so some of these members are
        // new keys and not repeats.
        const bool again = i > 100 && std::uniform_int_distribution<int>(0, 3)(random) == 0;
        const int key = again ? std::uniform_int_distribution<int>(0, i - 1)(random) : i;
        add("k" + std::to_string(key), std::to_string(i));
        // A number where a text is expected, halfway through the file. It replaces the sound "7"
        // from the start, so the key must be missing altogether and not fall back to the earlier
        // value.
        if (i == 40000) add("askedScreenRecordingBuild", "7", true);
    }
    text += "}";
    std::vector<std::pair<std::size_t, std::string>> order;
    for (const auto& [key, e] : expected)
        if (!e.damaged) order.emplace_back(e.last, key);
    // Sorting by position gives the order in which the surviving members have to come back.
    std::sort(order.begin(), order.end());

    // extra is the number of members allowed after the known ones: 0 after reading, 1 once a key
    // has been added. A failed ASSERT leaves just this lambda, and the test goes on.
    const auto check = [&](const UserDefaults::Contents& contents, std::size_t extra, const char* when) {
        ASSERT_EQ(contents.members.size(), order.size() + extra) << when;
        for (std::size_t i = 0; i < order.size(); ++i) {
            const auto& member = contents.members[i];
            ASSERT_EQ(member.key, order[i].second) << when << " " << i;
            ASSERT_EQ(member.rawValue, expected[member.key].raw) << when << " " << member.key;
        }
    };
    const auto read = UserDefaults::parse(text);
    EXPECT_EQ(read.damage, "\"askedScreenRecordingBuild\" is not a text") << read.damage.substr(0, 200);
    check(read, 0, "read");
    EXPECT_FALSE(read.values.contains("askedScreenRecordingBuild"));
    EXPECT_EQ(read.values.size(), order.size());

    TempDirectory tmp;
    const auto path = tmp.path() / "defaults.json";
    std::ofstream(path, std::ios::binary) << text;
    UserDefaults defaults(path);
    EXPECT_EQ(defaults.stringList("pairedDevices"), std::vector<std::string>{"Ann's iPad"});
    // The last member in order is one of the many numbered keys, whose values are numbers, so
    // asking for a text must give nothing.
    const std::string& last = order.back().second;
    EXPECT_EQ(defaults.string(last), std::nullopt) << "a number stays a number";
    EXPECT_EQ(defaults.value(last), nlohmann::json::parse(expected[last].raw));
    ASSERT_EQ(defaults.set("askedAccessibilityBuild", "42"), std::nullopt);
    const auto written = UserDefaults::parse(contents(path));
    EXPECT_EQ(written.damage, "");
    check(written, 1, "written");
    EXPECT_EQ(written.members.back().key, "askedAccessibilityBuild");
}

TEST(UserDefaults, ASettingsFileThatIsALinkIsWrittenThroughToWhatItNames) {
    TempDirectory tmp;
    const auto dotfiles = tmp.path() / "dotfiles";
    std::filesystem::create_directories(dotfiles);
    std::filesystem::create_directories(tmp.path() / "config");
    const auto path = tmp.path() / "config" / "defaults.json";
    // The relay value of the wrong type makes this file damaged, so the test also shows where the
    // copy goes when the path is a link.
    std::ofstream(dotfiles / "helper.json") << R"({"pairedDevices": ["Ann"], "cloudRelay.enabled.v20": "no"})";
    std::filesystem::create_symlink("../dotfiles/helper.json", path); // relative, as dotfile managers make them
    std::vector<std::string> said;
    UserDefaults defaults(path, [&](std::string_view line) { said.emplace_back(line); });
    ASSERT_EQ(defaults.set("askedAccessibilityBuild", "42"), std::nullopt);
    // Renaming a new file over the path would turn the link into a plain file and leave its target
    // unchanged. The link has to be followed first and the target replaced.
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    EXPECT_EQ(std::filesystem::read_symlink(path), "../dotfiles/helper.json");
    EXPECT_EQ(UserDefaults(path).string("askedAccessibilityBuild"), "42");
    EXPECT_EQ(UserDefaults(path).stringList("pairedDevices"), std::vector<std::string>{"Ann"});
    // The damaged version is kept beside the file it was, and nothing is left behind half-written.
    EXPECT_EQ(keptAside(dotfiles / "helper.json").size(), 1u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dotfiles)) ++entries;
    // The settings and the one kept copy; a temporary file left over from the write would make it
    // three.
    EXPECT_EQ(entries, 2);
}

TEST(UserDefaults, OnlyTheNewestDamagedCopiesAreKept) {
    TempDirectory tmp;
    const auto path = tmp.path() / "defaults.json";
    // Copies of earlier days, one not named by the helper (left alone).
    for (const char* old : {"20200101T000000Z", "20200101T000000Z-2", "20200101T000000Z-10", "20210101T000000Z",
                            "20220101T000000Z", "20230101T000000Z"})
        std::ofstream(path.string() + ".bad-" + old) << old;
    std::ofstream(path.string() + ".bad-mine") << "mine";
    // Twenty damaged starts can fall within the same second, so their copies need distinct names.
    // If they overwrote one another, too few new ones would exist to push out the copy from 2023.
    for (int start = 0; start < 20; ++start) {
        std::ofstream(path, std::ios::trunc) << R"({"pairedDevices": ["Ann"], "cloudRelay.enabled.v20": "no"})";
        UserDefaults defaults(path);
        ASSERT_EQ(defaults.set("askedAccessibilityBuild", std::to_string(start)), std::nullopt);
        EXPECT_EQ(defaults.stringList("pairedDevices"), std::vector<std::string>{"Ann"});
    }
    auto aside = keptAside(path);
    // Digits sort before letters, so the copies with a time come first and the user's own file is
    // last, which the checks below rely on.
    std::sort(aside.begin(), aside.end());
    ASSERT_EQ(aside.size(), UserDefaults::keptDamaged + 1) << "five of the helper's and the user's own";
    EXPECT_EQ(aside.back().filename(), "defaults.json.bad-mine");
    for (std::size_t i = 0; i < UserDefaults::keptDamaged; ++i)
        EXPECT_EQ(aside[i].filename().string().rfind("defaults.json.bad-2020", 0), std::string::npos) << aside[i];
    EXPECT_FALSE(std::filesystem::exists(path.string() + ".bad-20230101T000000Z")) << "today's are newer";
}

TEST(SupportFiles, ArePrivateAndReplacedWhole) {
    TempDirectory tmp;
    EnvironmentGuard data("XDG_DATA_HOME", (tmp.path() / "data").string());
    EXPECT_FALSE(writeSupportFile("pairing-code.txt", "123456\nno expiry (test mode)\n"));
    // The second text has 22 bytes and the first 29, so writing over the old file without cutting
    // it would leave a tail behind.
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
    // 15:27 UTC plus nine hours is 00:27 on the next day, shown as 12:27 AM. The same moment is
    // formatted again after the variable has changed, so the zone may not be remembered from the
    // first call. The zone's short name can differ between systems, so two forms are accepted.
    EnvironmentGuard elsewhere("TZ", "Asia/Tokyo");
    EXPECT_TRUE(std::regex_match(formatLocalTime(at), std::regex(R"(12:27 AM (GMT\+9|JST))"))) << formatLocalTime(at);
}

TEST(KillLoop, AWriterKilledAtAnyMomentLeavesTheOldOrTheNewFile) {
    // A child rewrites the settings and the identity file as fast as it can, each time with the
    // other of two contents; it is killed at random moments, 200 times.
    TempDirectory tmp;
    const auto settingsPath = tmp.path() / "config" / "defaults.json";
    const auto store = tmp.path() / "data";
    // The lists differ greatly in length, 2000 names against one, so a file overwritten partway
    // would be broken or match neither.
    std::vector<std::string> many, few = {"Ann's iPad"};
    for (int i = 0; i < 2000; ++i) many.push_back("Device number " + std::to_string(i));
    // Made before the fork, so parent and child know the same two identities and the parent can
    // recognise what it finds.
    const HelperIdentity first = HelperIdentity::make(), second = HelperIdentity::make();
    std::mt19937 random(7);
    int killed = 0;
    // Set once the second key has been seen in the file. From then on a round that finds it
    // missing has lost it, since each write has to keep the other keys.
    bool seenBuild = false;
    for (int round = 0; round < 200; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child stays in the endless loop until it is killed. If it left the loop it would go
        // on as a second copy of the test program.
        if (child == 0) {
            UserDefaults defaults(settingsPath);
            FileSecretStore files(store);
            for (int n = 0;; ++n) {
                defaults.set("pairedDevices", n % 2 ? many : few);
                defaults.set("askedAccessibilityBuild", std::to_string(n));
                files.store(HelperIdentity::account, {}, *(n % 2 ? second : first).json());
            }
        }
        // A pause of 0 to 3 milliseconds lets the signal fall anywhere from before the first write
        // to somewhere among later ones. The seed fixes the pauses but not the point the child has
        // reached.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        ::kill(child, SIGKILL);
        // The files are read after waitpid has returned, when the child is gone and can no longer
        // change them.
        int status = 0;
        ::waitpid(child, &status, 0);
        // Counts just the children ended by a signal, so one that left by itself would keep the
        // total below 200.
        killed += WIFSIGNALED(status) ? 1 : 0;

        // A child killed before any write has finished may leave no file at all, which is no
        // failure.
        if (std::filesystem::exists(settingsPath)) {
            // The last argument turns exceptions off: broken text gives a discarded value, which
            // the next line reports with the round and the size.
            const auto settings = nlohmann::json::parse(contents(settingsPath), nullptr, false);
            ASSERT_FALSE(settings.is_discarded()) << round << ": " << contents(settingsPath).size() << " bytes";
            const auto listed = settings.value("pairedDevices", std::vector<std::string>{});
            EXPECT_TRUE(listed == many || listed == few) << round;
            if (seenBuild) {
                EXPECT_TRUE(settings.contains("askedAccessibilityBuild")) << round << ": no key is lost";
            }
            seenBuild = settings.contains("askedAccessibilityBuild");
        }
        if (std::filesystem::exists(store / HelperIdentity::account)) {
            const std::string text = contents(store / HelperIdentity::account);
            // Half-written text would not parse here, and a mixture of both contents would equal
            // neither of the two identities.
            const auto identity = HelperIdentity::fromJSON(SecretBytes(text.begin(), text.end()));
            ASSERT_TRUE(identity) << round << ": " << text;
            EXPECT_TRUE(*identity == first || *identity == second) << round;
        }
    }
    EXPECT_EQ(killed, 200);
}
