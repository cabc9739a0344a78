/*
 * Checks the wording of a command's review lines and the stamped entries of a log. For the review,
 * commands are built field by field and their reviewSegments compared line by line, with
 * highlighted phrases kept apart from plain words. The log writes its stamp in local time while
 * appending, so those tests keep a FixedTimeZone in scope around append and pass a fixed instant
 * instead of the current time.
 */
#include "core/smart/SmartLog.hpp"
#include "core/smart/SmartVoice.hpp"
#include "core/smart/tests/SmartCommandTesting.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

using namespace veltrik;
using veltrik::testing::command;
using A = SmartAction;
using T = SmartTargetKind;
using U = SmartUnit;
using Lines = std::vector<std::vector<SmartReviewSegment>>;

namespace veltrik {
// GoogleTest finds this by argument-dependent lookup, so it must stand in the namespace of the
// segment type and not in the unnamed one below. Brackets show isPhrase in a failure message,
// where two segments with the same text would otherwise look alike.
void PrintTo(const SmartReviewSegment& s, std::ostream* os) { *os << (s.isPhrase ? "[" : "(") << s.text << (s.isPhrase ? "]" : ")"); }
} // namespace veltrik

namespace {

// The two helpers differ in the flag alone, so a row with the right text but the wrong flag still
// fails.
SmartReviewSegment words(std::string text) { return {std::move(text), false}; }
SmartReviewSegment phrase(std::string text) { return {std::move(text), true}; }

} // namespace

TEST(SmartReview, Lines) {
    struct Row {
        const char* name;
        SmartVoiceCommand command;
        Lines expected;
    };
    // Lines come in a fixed order: target, end phrase, app hint, actions. Unit range reads as
    // "text" for phrases but as "paragraph" for nth and atPointer. Ordinal -2 with bullets becomes
    // "second to last bullet", while 12 is written as "#12". Actions are joined by commas, with
    // "and" but no comma before the last. A current target names the selection only when there are
    // actions to apply to it.
    const Row rows[] = {
        {"phrase with hint and two actions", command(T::phrases, "hello", "", U::range, "Notes", {A::copy, A::delete_}),
         {{words("select the text that begins with")}, {phrase("hello")}, {words("in "), phrase("Notes")},
          {words("then copy and delete it")}}},
        {"phrase with an end", command(T::phrases, "Dear Team", "thanks", U::paragraph, "Mail"),
         {{words("select the paragraph that begins with")}, {phrase("Dear Team")}, {words("and ends with")}, {phrase("thanks")},
          {words("in "), phrase("Mail")}}},
        {"sentence unit", command(T::phrases, "we will ship", "", U::sentence),
         {{words("select the sentence that begins with")}, {phrase("we will ship")}}},
        {"three actions", command(T::all, "", "", U::range, "", {A::copy, A::cut, A::paste}),
         {{words("select all")}, {words("then copy, cut and paste it")}}},
        {"four actions", command(T::lastSentence, "", "", U::range, "", {A::copy, A::cut, A::paste, A::undo}),
         {{words("select the last sentence")}, {words("then copy, cut, paste and undo it")}}},
        {"current with an action", command(T::current, "", "", U::range, "", {A::undo}),
         {{words("with the current selection")}, {words("then undo it")}}},
        {"current with nothing", command(T::current), {{words("nothing to do")}}},
        {"current with a hint only", command(T::current, "", "", U::range, "Notes"), {{words("in "), phrase("Notes")}}},
        // The app line follows every target, even those the parser never gives a hint.
        {"current with a hint and an action", command(T::current, "", "", U::range, "Notes", {A::copy}),
         {{words("with the current selection")}, {words("in "), phrase("Notes")}, {words("then copy it")}}},
        {"at pointer with a hint", command(T::atPointer, "", "", U::paragraph, "Notes"),
         {{words("select "), phrase("this paragraph"), words(" (at the pointer)")}, {words("in "), phrase("Notes")}}},
        {"last paragraph", command(T::lastParagraph), {{words("select the last paragraph")}}},
        {"nth bullet", command(T::nth, "", "", U::paragraph, "", {}, -2, true),
         {{words("select the "), phrase("second to last bullet")}}},
        {"nth sentence with hint", command(T::nth, "", "", U::sentence, "Pages", {A::cut}, 3),
         {{words("select the "), phrase("third sentence")}, {words("in "), phrase("Pages")}, {words("then cut it")}}},
        {"nth out of range", command(T::nth, "", "", U::range, "", {}, 12),
         {{words("select the "), phrase("#12 paragraph")}}},
        {"at pointer, unit range", command(T::atPointer, "", "", U::range),
         {{words("select "), phrase("this paragraph"), words(" (at the pointer)")}}},
        {"at pointer, sentence", command(T::atPointer, "", "", U::sentence, "", {A::delete_}),
         {{words("select "), phrase("this sentence"), words(" (at the pointer)")}, {words("then delete it")}}},
    };
    for (const auto& row : rows) EXPECT_EQ(row.command.reviewSegments(), row.expected) << row.name;
}

namespace {

// Sets TZ for one test and puts the old value back.
class FixedTimeZone {
public:
    explicit FixedTimeZone(const char* zone) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may not outlive the change.
        if (const char* old = std::getenv("TZ")) saved_ = old;
        setenv("TZ", zone, 1);
        // Makes the C library take up the new zone; the destructor needs the same call after
        // putting the old one back.
        tzset();
    }
    ~FixedTimeZone() {
        if (saved_) setenv("TZ", saved_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    // Without a value when TZ was not set on entry. The destructor then removes the variable,
    // since an empty TZ is not the same as none.
    std::optional<std::string> saved_;
};

// 2026-03-14 02:05:03.007 UTC plus the given milliseconds.
std::chrono::system_clock::time_point instant(std::int64_t extraMilliseconds = 0) {
    using namespace std::chrono;
    return system_clock::time_point(seconds(1773453903) + milliseconds(7 + extraMilliseconds));
}

} // namespace

TEST(SmartLog, StampsInLocalTime) {
    {
        // Five hours west of UTC, no daylight saving: 9:05 in the afternoon of the day before.
        FixedTimeZone zone("EST5");
        SmartLog log;
        log.append("found \u201Chello\u201D", instant());
        // -7 and 992 move the 7 milliseconds to 0 and 999, the two ends of the same second, so the
        // seconds must not change. Milliseconds are padded to three digits.
        log.append("x", instant(-7));
        log.append("y", instant(992));
        EXPECT_EQ(log.entries, (std::vector<std::string>{"21:05:03.007  found \u201Chello\u201D", "21:05:03.000  x",
                                                          "21:05:03.999  y"}));
    }
    {
        FixedTimeZone zone("UTC0");
        SmartLog log;
        // 22 hours after 02:05 is 00:05 of the next day: the hour wraps to 00 and the stamp
        // carries no date.
        log.append("z", instant(3'600'000 * 22));
        EXPECT_EQ(log.text(), "00:05:03.007  z");
    }
    {
        // Before 1970 the milliseconds still count up from the whole second.
        FixedTimeZone zone("UTC0");
        SmartLog log;
        // -1 ms must round down to second -1 with 999 ms over. Rounding towards zero would give
        // second 0 and a negative remainder.
        log.append("old", std::chrono::system_clock::time_point(std::chrono::milliseconds(-1)));
        EXPECT_EQ(log.text(), "23:59:59.999  old");
    }
}

TEST(SmartLog, KeepsTheLatest300) {
    FixedTimeZone zone("UTC0");
    SmartLog log;
    EXPECT_EQ(log.text(), "");
    // Exactly 300 entries fit without loss, so entry 1 is still at the front.
    for (int i = 1; i <= 300; ++i) log.append("entry " + std::to_string(i), instant());
    ASSERT_EQ(log.entries.size(), 300u);
    EXPECT_EQ(log.entries.front(), "02:05:03.007  entry 1");
    // One more pushes out the oldest: the size stays at the limit and entry 2 moves to the front.
    log.append("entry 301", instant());
    ASSERT_EQ(log.entries.size(), SmartLog::limit);
    EXPECT_EQ(log.entries.front(), "02:05:03.007  entry 2");
    EXPECT_EQ(log.entries.back(), "02:05:03.007  entry 301");

    // Entries can be given ready-made and get no stamp. text puts a line feed between them and
    // none at the end.
    SmartLog two{{"a", "b"}};
    EXPECT_EQ(two.text(), "a\nb");
    two.clear();
    EXPECT_EQ(two.text(), "");
    EXPECT_TRUE(two.entries.empty());
}
