/*
 * Checks the JSON file that keeps a display mode: the exact text written, the spellings parse()
 * accepts and the ones it turns down. Texts that must fail go through parse() and then through
 * read() from a file, so both paths have to give the same answer. Tests that touch the disk make a
 * folder of their own, so they share no state and can run in any order.
 */
#include "helper/control/BigUIRecord.hpp"
#include "helper/control/tests/BigUIRig.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

using namespace veltrik;
using namespace veltrik::testing;

TEST(BigUIRecord, IsOneCompactObjectThatReadsBackExactly) {
    // These are the ends of the ranges: the largest unsigned 32-bit value and the smallest signed
    // one, so a trip through a type of the wrong sign or width would show. The minimum is spelled
    // as a subtraction because 2147483648 does not fit an int, and the minus sign applies only
    // after the literal has its type.
    const BigUIRecord record{4294967295u, -2147483647 - 1, 3024, 1964, 6048};
    EXPECT_EQ(record.json(),
              R"({"displayID":4294967295,"modeID":-2147483648,"width":3024,"height":1964,"pixelWidth":6048})");
    EXPECT_EQ(BigUIRecord::parse(record.json()), record);
    EXPECT_EQ(nativeRecord.json(), R"({"displayID":1,"modeID":10,"width":1920,"height":1200,"pixelWidth":1920})");

    TempFolder folder;
    record.write(folder.path());
    EXPECT_EQ(BigUIRecord::read(folder.path()), record);
    struct stat info {};
    ASSERT_EQ(::stat((folder.path() / "bigui-original.json").c_str(), &info), 0);
    // The mask drops the file type bits. What is left must be read and write for the owner and
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Written in one step: nothing but the record is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), {}), 1);
    BigUIRecord::remove(folder.path());
    EXPECT_FALSE(BigUIRecord::read(folder.path()));
    BigUIRecord::remove(folder.path()); // nothing to remove is no error
}

TEST(BigUIRecord, AcceptsAnyKeyOrderExtraKeysAndWholeNumbers) {
    EXPECT_EQ(BigUIRecord::parse(R"( {"pixelWidth":1920, "width":1920, "height":1200, "modeID":10, "displayID":1} )"),
              nativeRecord);
    EXPECT_EQ(BigUIRecord::parse(R"({"displayID":1,"modeID":10,"width":1920,"height":1200,"pixelWidth":1920,"x":[]})"),
              nativeRecord);
    // A fraction of zero still makes a whole number, so 1.0 is taken as 1. The test below has
    // 10.5, which is not.
    EXPECT_EQ(BigUIRecord::parse(R"({"displayID":1.0,"modeID":10,"width":1920,"height":1200.0,"pixelWidth":1920})"),
              nativeRecord);
}

TEST(BigUIRecord, AnythingElseIsNoRecord) {
    // The numbers sit just past the limits: 4294967296 is one above the largest displayID,
    // 2147483648 and -2147483649 are one beyond either end of modeID, and 9223372036854775808 is
    // one more than a signed 64-bit integer holds.
    const char* texts[] = {
        "",
        "{",
        "[]",
        "null",
        "\"text\"",
        R"({"displayID":1,"modeID":10,"width":1920,"height":1200)",
        R"({"displayID":1,"modeID":10,"width":1920,"height":1200})",
        R"({"displayID":1,"modeID":10,"width":1920,"pixelWidth":1920})",
        R"({"modeID":10,"width":1920,"height":1200,"pixelWidth":1920})",
        R"({"displayID":"1","modeID":10,"width":1920,"height":1200,"pixelWidth":1920})",
        R"({"displayID":1,"modeID":null,"width":1920,"height":1200,"pixelWidth":1920})",
        R"({"displayID":true,"modeID":10,"width":1920,"height":1200,"pixelWidth":1920})",
        R"({"displayID":-1,"modeID":10,"width":1920,"height":1200,"pixelWidth":1920})",
        R"({"displayID":4294967296,"modeID":10,"width":1920,"height":1200,"pixelWidth":1920})",
        R"({"displayID":1,"modeID":2147483648,"width":1920,"height":1200,"pixelWidth":1920})",
        R"({"displayID":1,"modeID":-2147483649,"width":1920,"height":1200,"pixelWidth":1920})",
        R"({"displayID":1,"modeID":10.5,"width":1920,"height":1200,"pixelWidth":1920})",
        R"({"displayID":1,"modeID":10,"width":1e300,"height":1200,"pixelWidth":1920})",
        R"({"displayID":1,"modeID":10,"width":9223372036854775808,"height":1200,"pixelWidth":1920})",
        R"({"displayID":1,"modeID":10,"width":1920,"height":1200,"pixelWidth":1920} trailing)",
    };
    TempFolder folder;
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_EQ(BigUIRecord::parse(text), std::nullopt);
        // The unnamed stream is destroyed at the end of this statement, which closes the file, so
        // the text is on disk before read() opens it.
        std::ofstream(folder.path() / "bigui-original.json", std::ios::trunc) << text;
        EXPECT_EQ(BigUIRecord::read(folder.path()), std::nullopt);
    }
    // A folder where the file should be is no record either.
    BigUIRecord::remove(folder.path());
    // The last text's file had to go first: a directory cannot be made under a name that a regular
    // file holds.
    std::filesystem::create_directory(folder.path() / "bigui-original.json");
    EXPECT_EQ(BigUIRecord::read(folder.path()), std::nullopt);
}
