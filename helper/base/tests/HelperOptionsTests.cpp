/*
 * Runs command lines through HelperOptions::parse and compares the whole resulting record with one
 * built by hand, then checks the notification names and where the support folder is made and with
 * what mode. The parsing table goes through the same loop twice, once in the C locale and once in
 * a German one, so that number parsing is shown not to depend on the decimal separator. The folder
 * tests change HOME and XDG_DATA_HOME, which belong to the whole process, so their fixture saves
 * both before a test and puts them back after it.
 */
#include "helper/base/HelperNotifications.hpp"
#include "helper/base/HelperOptions.hpp"
#include "helper/base/SupportDirectory.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <optional>
#include <cstdlib>
#include <fstream>
#include <limits>

using namespace veltrik;

namespace {

// The expected side is a whole record and not just the field of interest, so that a row can also
// show an option changing something else.
struct Case {
    std::vector<std::string> arguments; // after the program path
    HelperOptions expected;
};

// Starts from a default record and applies the change, so a row names just the fields its
// arguments affect. A row that expects O{} says the defaults stay: port 70000 leaves 47800.
HelperOptions with(const std::function<void(HelperOptions&)>& change) {
    HelperOptions options;
    change(options);
    return options;
}

// An unusable value has a different effect per option. --pair still asks for pairing and falls
// back to 15 minutes, even after an earlier 30. --port and --seconds keep what an earlier
// occurrence set. --pair-code and --codec drop the earlier value and go back to no code and to
// h264.
std::vector<Case> parsingCases() {
    using O = HelperOptions;
    // Minutes and seconds are floating-point texts: 0x10 gives 16 and +1e1 gives 10, while a space
    // on either side, a decimal comma or trailing letters make the text no number. 1e400 is beyond
    // the range of a double and is refused like inf. Ports are whole numbers from 0 to 65535; a
    // plus sign and leading zeros pass, 80.0 does not.
    return {
        {{}, O{}},
        // Options that take a value leave the next argument alone when it begins with "--".
        {{"--pair", "--log"}, with([](O& o) { o.pairMinutes = 15; o.log = true; })},
        {{"--pair", "soon", "--log"}, with([](O& o) { o.pairMinutes = 15; o.log = true; })},
        {{"--pair", "soon", "--synthetic"}, with([](O& o) { o.pairMinutes = 15; o.forceSynthetic = true; })},
        {{"--pair"}, with([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "30"}, with([](O& o) { o.pairMinutes = 30; })},
        {{"--pair", "2.5"}, with([](O& o) { o.pairMinutes = 2.5; })},
        {{"--pair", "0x10"}, with([](O& o) { o.pairMinutes = 16; })},
        {{"--pair", "+1e1"}, with([](O& o) { o.pairMinutes = 10; })},
        {{"--pair", "2,5"}, with([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", " 5"}, with([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "5 "}, with([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "30", "--pair"}, with([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "soon"}, with([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "5min"}, with([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "5000"}, with([](O& o) { o.pairMinutes = 5000; })},
        // Minutes that are no finite number count as no number; finite ones are kept as given
        // (the pairing timer makes them usable).
        {{"--pair", "nan"}, with([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "inf"}, with([](O& o) { o.pairMinutes = 15; })},
        {{"--pair", "-5"}, with([](O& o) { o.pairMinutes = -5; })},
        {{"--pair", "0"}, with([](O& o) { o.pairMinutes = 0; })},
        {{"--pair", "1e300"}, with([](O& o) { o.pairMinutes = 1e300; })},
        {{"--pair", "1440"}, with([](O& o) { o.pairMinutes = 1440; })},
        // Later occurrences win; an unreadable port or seconds value keeps the earlier one.
        {{"--port", "1", "--port", "2"}, with([](O& o) { o.port = 2; })},
        {{"--port", "1", "--port", "x"}, with([](O& o) { o.port = 1; })},
        {{"--port", "1", "--port"}, with([](O& o) { o.port = 1; })},
        {{"--port", "70000"}, O{}},
        {{"--port", "65536"}, O{}},
        {{"--port", "abc"}, O{}},
        {{"--port", "-1"}, O{}},
        {{"--port", "80.0"}, O{}},
        {{"--port", " 80"}, O{}},
        {{"--port", "70000", "--log"}, with([](O& o) { o.log = true; })},
        {{"--port", "--log"}, with([](O& o) { o.log = true; })},
        {{"--port", "many", "--log"}, with([](O& o) { o.log = true; })},
        {{"--port"}, O{}},
        {{"--port", "5000"}, with([](O& o) { o.port = 5000; })},
        {{"--port", "0"}, with([](O& o) { o.port = 0; })},
        {{"--port", "65535"}, with([](O& o) { o.port = 65535; })},
        {{"--port", "+8080"}, with([](O& o) { o.port = 8080; })},
        {{"--port", "00080"}, with([](O& o) { o.port = 80; })},
        {{"--seconds", "-3"}, with([](O& o) { o.seconds = -3; })},
        {{"--seconds", "2.5"}, with([](O& o) { o.seconds = 2.5; })},
        {{"--seconds", "2,5"}, O{}},
        {{"--seconds", "1e1"}, with([](O& o) { o.seconds = 10; })},
        {{"--seconds", "3", "--seconds", "x"}, with([](O& o) { o.seconds = 3; })},
        {{"--seconds", "3", "--seconds"}, with([](O& o) { o.seconds = 3; })},
        {{"--seconds", "inf"}, O{}},
        {{"--seconds", "abc"}, O{}},
        {{"--seconds"}, O{}},
        // An option takes no value that begins with "--", but a single "-" is a value.
        {{"--seconds", "-", "--log"}, with([](O& o) { o.log = true; })},
        {{"--seconds", "nan"}, O{}},
        {{"--seconds", "1e400"}, O{}},
        // Pairing codes go through the code normaliser; a later bare option clears the code.
        {{"--pair-code", "123456"}, with([](O& o) { o.pairCode = "123456"; })},
        {{"--pair-code", "123 456"}, with([](O& o) { o.pairCode = "123456"; })},
        {{"--pair-code", "12-34-56"}, with([](O& o) { o.pairCode = "123456"; })},
        {{"--pair-code", "-123456"}, with([](O& o) { o.pairCode = "123456"; })},
        {{"--pair-code", "000000"}, with([](O& o) { o.pairCode = "000000"; })},
        {{"--pair-code", "12345"}, O{}},
        {{"--pair-code", "1234567"}, O{}},
        {{"--pair-code", "12a456"}, O{}},
        {{"--pair-code", "123.456"}, O{}},
        {{"--pair-code", "\xEF\xBC\x91\xEF\xBC\x92\xEF\xBC\x93\xEF\xBC\x94\xEF\xBC\x95\xEF\xBC\x96"}, O{}},
        {{"--pair-code", "--123456"}, O{}},
        {{"--pair-code", "123456", "--pair-code"}, O{}},
        {{"--pair-code", "123456", "--pair-code", "x"}, O{}},
        {{"--pair-code", "111111", "--pair-code", "222-222"}, with([](O& o) { o.pairCode = "222222"; })},
        {{"--codec", "hevc"}, with([](O& o) { o.codec = HelperVideoCodec::hevc; })},
        {{"--codec", "HEVC"}, O{}},
        {{"--codec", "h265"}, O{}},
        {{"--codec", "hevc", "--codec"}, O{}},
        {{"--codec", "hevc", "--codec", "h264"}, O{}},
        {{"--codec", "--log"}, with([](O& o) { o.log = true; })},
        {{"--loopback-test"}, with([](O& o) { o.loopbackMode = "synthetic"; })},
        {{"--loopback-test", "screen"}, with([](O& o) { o.loopbackMode = "screen"; })},
        {{"--loopback-test", "--synthetic"}, with([](O& o) { o.loopbackMode = "synthetic"; o.forceSynthetic = true; })},
        {{"--synthetic", "--loopback-test", "screen"},
         with([](O& o) { o.loopbackMode = "screen"; o.forceSynthetic = true; })},
        {{"--log-input"}, with([](O& o) { o.log = true; o.logInput = true; })},
        {{"--log"}, with([](O& o) { o.log = true; })},
        // Unknown arguments, other cases and stray values are ignored.
        {{"--selftest"}, O{}},
        {{"--bigui-selftest"}, O{}},
        {{"stray", "--LOG", "-log", "--Synthetic", "--port=80", "", "--logs", "log"}, O{}},
        {{"--synthetic", "123"}, with([](O& o) { o.forceSynthetic = true; })},
        {{"--log", "--pair", "7", "--port", "47801", "--seconds", "1", "--codec", "hevc", "--pair-code", "000000"},
         with([](O& o) {
             // The options stand in another order here than in the next row, so the two rows
             // together show that the order of different options does not matter.
             o.log = true; o.pairMinutes = 7; o.port = 47801; o.seconds = 1; o.codec = HelperVideoCodec::hevc; o.pairCode = "000000";
         })},
        {{"--seconds", "5", "--port", "5000", "--codec", "hevc", "--pair", "1", "--pair-code", "654321", "--synthetic",
          "--log-input", "--loopback-test", "screen"},
         with([](O& o) {
             // No --log is among these arguments: log becomes true through --log-input alone.
             o.seconds = 5; o.port = 5000; o.codec = HelperVideoCodec::hevc; o.pairMinutes = 1; o.pairCode = "654321";
             o.forceSynthetic = true; o.log = o.logInput = true; o.loopbackMode = "screen";
         })},
    };
}

// The brackets keep spaces and empty arguments visible in a failure message: "--pair" and " 5"
// print as [--pair] [ 5].
std::string describe(const std::vector<std::string>& arguments) {
    std::string text;
    for (const auto& a : arguments) text += "[" + a + "] ";
    return text;
}

// Runs the table in whatever locale the process has at that moment. The name goes into the failure
// message and sets nothing, so the caller has to switch the locale first.
void expectParsing(const char* localeName) {
    for (const auto& c : parsingCases()) {
        // parse takes the first element as the program path and skips it. Without this element the
        // first option of a row would be swallowed.
        std::vector<std::string> arguments{"/usr/bin/veltrik-helper"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const HelperOptions parsed = HelperOptions::parse(arguments);
        EXPECT_EQ(parsed, c.expected) << describe(c.arguments) << "in locale " << localeName;
        EXPECT_EQ(HelperOptions::parse(arguments), parsed); // a second parse gives an equal record
    }
}

} // namespace

// Pins the defaults as literals first, because the table's records start from the same defaults
// and would silently follow a changed one.
TEST(HelperOptions, ParsingTable) {
    const HelperOptions defaults;
    EXPECT_EQ(defaults.port, 47800);
    EXPECT_EQ(defaults.seconds, 10.0);
    EXPECT_EQ(defaults.codec, HelperVideoCodec::h264);
    EXPECT_FALSE(defaults.forceSynthetic || defaults.log || defaults.logInput);
    EXPECT_FALSE(defaults.pairCode || defaults.loopbackMode || defaults.pairMinutes);
    expectParsing("C");
}

// German writes the decimal separator as a comma. A parser built on strtod would then read 2,5 as
// two and a half and stop at the dot of 2.5, the reverse of what the table expects.
TEST(HelperOptions, ParsingIgnoresTheProcessLocale) {
    // A failed setlocale leaves the locale as it was, so going on would just run the table in the
    // C locale again and prove nothing.
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr) << "the de_DE.UTF-8 locale is missing";
    EXPECT_EQ(std::string(std::localeconv()->decimal_point), ",");
    expectParsing("de_DE.UTF-8");
    // Later tests in this process share the locale. The checks since the switch are non-fatal, so
    // this line is reached even when a row fails.
    std::setlocale(LC_ALL, "C");
}

// The first element is not looked at as an option, so a list holding nothing but --log gives the
// defaults. A list without even a program path is accepted as well.
TEST(HelperOptions, ProgramPathAndArgv) {
    EXPECT_EQ(HelperOptions::parse(std::vector<std::string>{}), HelperOptions{});
    EXPECT_EQ(HelperOptions::parse(std::vector<std::string>{"--log"}), HelperOptions{});
    const char* argv[] = {"helper", "--port", "9000", "--log"};
    // The count includes argv[0], which this overload skips too: the port and the log flag come
    // from the three elements after it.
    const auto options = HelperOptions::parse(4, argv);
    EXPECT_EQ(options.port, 9000);
    EXPECT_TRUE(options.log);

    struct Minutes { double requested, usable; };
    // Minutes are usable when they are above 0 and at most 1440; anything else becomes 15. So 1440
    // stays, 1441 turns into 15, and even 4.9e-324, the smallest positive double, is kept. parse
    // itself does not apply this range, which is why the table above keeps 5000 and -5.
    const Minutes minutes[] = {{15, 15}, {0.5, 0.5}, {1440, 1440}, {1441, 15}, {0, 15}, {-1, 15},
                               {std::numeric_limits<double>::infinity(), 15}, {std::nan(""), 15},
                               {std::numeric_limits<double>::max(), 15}, {4.9e-324, 4.9e-324}};
    for (const auto& m : minutes) EXPECT_EQ(HelperOptions::usablePairMinutes(m.requested), m.usable) << m.requested;
}

TEST(HelperNotifications, NamesFollowTheBundleIdentifier) {
    EXPECT_EQ(pairNotification(), "org.veltrik.helper.pair");
    EXPECT_EQ(showNotification(), "org.veltrik.helper.show");
    EXPECT_EQ(selfTestNotification(), "org.veltrik.helper.selftest");
    // Equal addresses mean that the function returns a reference to one lasting string and not a
    // fresh copy per call.
    EXPECT_EQ(&pairNotification(), &pairNotification()); // built once
    EXPECT_EQ(pairMinutesKey, "minutes");
}

// Gives each test an empty root folder of its own and the freedom to change the two variables that
// decide where the support folder goes.
class SupportDirectoryTest : public ::testing::Test {
protected:
    // Both variables are saved before anything can fail. TearDown runs even after a fatal failure
    // in SetUp, and it would unset a variable that had not been saved yet.
    void SetUp() override {
        saveVariable("HOME", savedHome);
        saveVariable("XDG_DATA_HOME", savedData);
        // mkdtemp replaces the six X in place, so it needs a writable buffer, and pattern holds
        // the real folder name afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "veltrik-support-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        restoreVariable("HOME", savedHome);
        restoreVariable("XDG_DATA_HOME", savedData);
        // With an error_code remove_all does not throw for file system errors, so a cleanup that
        // fails does not fail the test.
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

    // The value is copied because a later setenv may invalidate the pointer from getenv. An unset
    // variable leaves saved empty, which differs from a variable set to an empty text;
    // restoreVariable chooses between setenv and unsetenv by that difference.
    static void saveVariable(const char* name, std::optional<std::string>& saved) {
        if (const char* value = std::getenv(name)) saved = value;
    }
    static void restoreVariable(const char* name, const std::optional<std::string>& saved) {
        if (saved)
            setenv(name, saved->c_str(), 1);
        else
            unsetenv(name);
    }
    // The mask drops the file type and keeps the permission bits along with set-user-ID,
    // set-group-ID and sticky, so a stray special bit would also break the comparison with 0700.
    static mode_t modeOf(const std::filesystem::path& path) {
        struct stat info {};
        EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 07777;
    }

    std::filesystem::path root;
    std::optional<std::string> savedHome, savedData;
};

TEST_F(SupportDirectoryTest, CreatedPrivateUnderTheDataHome) {
    // Neither of the two levels exists yet, so the parents have to be created on the way, and they
    // must be as private as the folder itself.
    const auto data = root / "deep" / "data";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    const auto folder = supportDirectory();
    EXPECT_EQ(folder, data / "VeltrikHelper");
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(root / "deep"), 0700u);

    // Every call makes sure it is there and private.
    std::filesystem::remove(folder);
    EXPECT_EQ(supportDirectory(), folder);
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    // Widens the mode of the existing folder and puts a file in it. The next call has to narrow
    // the mode in place; the surviving file shows that the folder was not made anew.
    chmod(folder.c_str(), 0755);
    std::ofstream(folder / "status.txt") << "kept\n";
    EXPECT_EQ(supportDirectory(), folder);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_TRUE(std::filesystem::exists(folder / "status.txt"));
}

TEST_F(SupportDirectoryTest, FallsBackToTheHomeFolder) {
    setenv("HOME", root.c_str(), 1);
    // Unset, empty and relative values all count as no data home; the XDG convention is that a
    // relative path is ignored. The cast gives the null element the same type as the texts,
    // without which the type of the list could not be deduced.
    for (const char* data : {static_cast<const char*>(nullptr), "", "relative/data"}) {
        if (data)
            setenv("XDG_DATA_HOME", data, 1);
        else
            unsetenv("XDG_DATA_HOME");
        const auto folder = supportDirectory();
        EXPECT_EQ(folder, root / ".local" / "share" / "VeltrikHelper") << (data ? data : "(unset)");
        EXPECT_TRUE(std::filesystem::is_directory(folder));
    }
    // Looks in the current directory of the test process, where a relative value taken literally
    // would have put the folder.
    EXPECT_FALSE(std::filesystem::exists("relative/data"));
}

TEST_F(SupportDirectoryTest, FailureToCreateStillGivesThePath) {
    // A plain file where a parent folder is needed makes creation fail for any user, even root,
    // whom permission bits would not stop.
    std::ofstream(root / "file") << "not a folder";
    const auto data = root / "file" / "data";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    EXPECT_EQ(supportDirectory(), data / "VeltrikHelper");
    EXPECT_FALSE(std::filesystem::exists(data));
}
