/*
 * Checks how controller input events become the pointer, key, scroll and text events that the
 * engine posts to its sink. A RecordingSink keeps what was posted and when, and ManualTime
 * supplies both the clock and the repeating timer, so the end of a scroll gesture can be stepped
 * to exactly. Most tests apply events through a fresh Fixture, take what the sink recorded and
 * compare it whole. The engine remembers held buttons, held modifiers, click counts and scroll
 * fractions between events, so each table row starts with a new engine.
 */
#include "helper/control/InputInjectorEngine.hpp"
#include "helper/control/tests/RecordingSink.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace veltrik;
using namespace veltrik::testing;

namespace {

using T = PostedEventType;
using Mouse = PostedEvent::Mouse;
using Scroll = PostedEvent::Scroll;
using Key = PostedEvent::Key;
using Text = PostedEvent::Text;
using Phase = HelperScrollPhase;
constexpr auto left = HelperMouseButton::left;
constexpr auto right = HelperMouseButton::right;
constexpr auto middle = HelperMouseButton::middle;

HelperInputEvent move(double x, double y) { return {HelperInputEvent::MouseMove{x, y}}; }
// The default point (10, 10) is in video pixels and comes out as (20, 20) display points under the
// fixture's mapping.
HelperInputEvent button(HelperMouseButton b, bool down, double x = 10, double y = 10) {
    return {HelperInputEvent::MouseButton{b, down, x, y}};
}
HelperInputEvent scroll(double dx, double dy, double x = 5, double y = 5) { return {HelperInputEvent::Scroll{dx, dy, x, y}}; }
// The modifiers are those the event itself names; they are separate from modifier keys held by
// earlier events.
HelperInputEvent key(std::uint16_t code, bool down, HelperModifiers modifiers = {}) {
    return {HelperInputEvent::Key{code, down, modifiers}};
}
HelperInputEvent text(std::string t) { return {HelperInputEvent::Text{std::move(t)}}; }

// A clock the test moves and repeating timers that fire when it passes them.
struct ManualTime {
    struct Armed {
        // The next field is an absolute time on the manual clock, moved on by one interval at each
        // tick.
        double interval, next;
        std::function<void()> tick;
        // A cancelled timer stays in the list and is only skipped, so live() can tell running
        // timers from stopped ones.
        bool cancelled = false;
    };
    double now = 100;
    std::vector<std::shared_ptr<Armed>> timers;

    InputInjectorEngine::RepeatingTimer timer() {
        return [this](double interval, std::function<void()> tick) -> std::function<void()> {
            auto armed = std::make_shared<Armed>(Armed{interval, now + interval, std::move(tick)});
            timers.push_back(armed);
            // The cancel function shares ownership of the entry, so it can be called at any later
            // time, also from within the tick itself.
            return [armed] { armed->cancelled = true; };
        };
    }
    std::size_t live() const {
        std::size_t n = 0;
        for (const auto& t : timers) n += !t->cancelled;
        return n;
    }
    // Moves the clock to `to`, firing every tick that falls due on the way at its own time.
    void advance(double to) {
        for (;;) {
            std::shared_ptr<Armed> due;
            // Picks the earliest due timer, and the one armed first when two are due together. The
            // search ends before the tick runs, so a tick may arm or cancel timers without
            // disturbing this loop.
            for (const auto& t : timers)
                if (!t->cancelled && t->next <= to && (!due || t->next < due->next)) due = t;
            if (!due) break;
            now = due->next;
            // Set before the tick and counted from the due time, so ticks stay on a fixed grid:
            // armed at 100 with 0.05, they fall at 100.05, 100.10 and 100.15.
            due->next += due->interval;
            due->tick();
        }
        // After the last tick the clock still has to cover the rest of the way, also when nothing
        // was due.
        now = to;
    }
};

struct Fixture {
    // Time must stay the first member: the engine's initialiser asks it for a timer, and members
    // are built in the order they are declared.
    ManualTime time;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>([this] { return time.now; });
    InputInjectorEngine engine{sink, [this] { return time.now; }, time.timer()};

    Fixture() { engine.mapping = {{100, 100}, {0, 0}, {200, 200}}; } // two display points per pixel
    // Returns everything posted since the last take, so a call whose result is ignored serves to
    // throw setup events away.
    std::vector<PostedEvent> run(std::initializer_list<HelperInputEvent> events) {
        for (const auto& e : events) engine.apply(e);
        return sink->take();
    }
};

std::vector<PostedEvent> events(std::initializer_list<PostedEvent> list) { return list; }

} // namespace

TEST(InputInjectorEngine, MovesDragAsTheHeldButtonsSay) {
    struct Case {
        const char* name;
        std::vector<HelperInputEvent> before;
        Mouse moved;
    };
    // In "left and right" the right button goes down first and the drag is still a left one, so
    // the choice follows a fixed rank and not the order of presses. A drag also carries the click
    // count of its press, here 1, while a plain move has none.
    const Case cases[] = {
        {"nothing held", {}, {T::mouseMoved, {40, 60}, 0, 0, std::nullopt}},
        {"left", {button(left, true)}, {T::leftMouseDragged, {40, 60}, 0, 0, 1}},
        {"left and right", {button(right, true), button(left, true)}, {T::leftMouseDragged, {40, 60}, 0, 0, 1}},
        {"right", {button(right, true)}, {T::rightMouseDragged, {40, 60}, 1, 0, 1}},
        {"middle", {button(middle, true)}, {T::otherMouseDragged, {40, 60}, 2, 0, 1}},
        {"shift held", {key(56, true)}, {T::mouseMoved, {40, 60}, 0, 0x20000, std::nullopt}},
        // Positions are clamped into the video frame first.
        {"outside the video", {}, {T::mouseMoved, {198, 0}, 0, 0, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& e : c.before) f.engine.apply(e);
        // The presses posted by the setup are dropped, so only the move is compared.
        f.sink->take();
        // In the 100 x 100 frame the last pixel is 99, so (500, -3) is clamped to (99, 0) and
        // doubled to (198, 0).
        const auto target = std::string(c.name) == "outside the video" ? move(500, -3) : move(20, 30);
        EXPECT_EQ(f.run({target}), events({{c.moved}}));
    }
}

TEST(InputInjectorEngine, CountsClicksWithinHalfASecondAndSixPoints) {
    // Times are seconds after the first press; points are display points (two per pixel).
    struct Press {
        double at;
        HelperMouseButton button;
        double x, y;
        std::int64_t state;
    };
    struct Case {
        const char* name;
        std::vector<Press> presses;
    };
    // Time and distance are measured from the press before, not from the first: the triple click's
    // last press comes 0.6 s after the first but 0.3 s after the second. The distance counts in
    // display points, so 13 - 10 = 3 pixels are 6 points and still match, while 3.5 pixels are 7
    // and do not. A press of another button starts the count over, also for the left press that
    // follows it.
    const Case cases[] = {
        {"double and triple", {{0, left, 10, 10, 1}, {0.3, left, 10, 10, 2}, {0.6, left, 10, 10, 3}}},
        {"0.5 s is still a double", {{0, left, 10, 10, 1}, {0.5, left, 10, 10, 2}}},
        {"0.51 s is not", {{0, left, 10, 10, 1}, {0.51, left, 10, 10, 1}}},
        {"6 points on both axes is still a double", {{0, left, 10, 10, 1}, {0.1, left, 13, 13, 2}}},
        {"7 points is not", {{0, left, 10, 10, 1}, {0.1, left, 13.5, 10, 1}}},
        {"another button is not", {{0, left, 10, 10, 1}, {0.1, right, 10, 10, 1}, {0.2, left, 10, 10, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        const double start = f.time.now;
        for (const auto& p : c.presses) {
            f.time.now = start + p.at;
            // The move between press and release becomes a drag, which shows that all three events
            // carry the count of that press.
            const auto got = f.run({button(p.button, true, p.x, p.y), move(p.x, p.y), button(p.button, false, p.x, p.y)});
            ASSERT_EQ(got.size(), 3u);
            const auto down = std::get<Mouse>(got[0].value), drag = std::get<Mouse>(got[1].value),
                       up = std::get<Mouse>(got[2].value);
            EXPECT_EQ(down.clickState, p.state) << "press at " << p.at;
            EXPECT_EQ(drag.clickState, p.state) << "drag at " << p.at;
            EXPECT_EQ(up.clickState, p.state) << "release at " << p.at;
            EXPECT_EQ(down.type, p.button == left ? T::leftMouseDown : T::rightMouseDown);
            EXPECT_EQ(up.type, p.button == left ? T::leftMouseUp : T::rightMouseUp);
            EXPECT_EQ(down.point, (Point{2 * p.x, 2 * p.y}));
        }
    }
}

TEST(InputInjectorEngine, ScrollCarriesFractionsAndEndsTheGestureAfterAnIdleGap) {
    Fixture f;
    const double start = f.time.now;
    // Moves the clock through advance, so timer ticks due on the way do fire; setting now directly
    // would skip them.
    auto at = [&](double dt) { f.time.advance(start + dt); };
    f.engine.apply(scroll(0, 0.4));
    at(0.02);
    f.engine.apply(scroll(0, 0.4));
    at(0.04);
    f.engine.apply(scroll(0, 0.4));
    // The sign is turned round and whole units are taken off: -0.4, -0.8, then -1.2, which posts
    // -1 and keeps -0.2. The first two events go out with zero travel, so the sink still learns
    // that the gesture goes on.
    EXPECT_NEAR(f.engine.remainder().y, -0.2, 1e-9);
    at(1.0);
    const auto entries = f.sink->entries();
    ASSERT_EQ(entries.size(), 4u);
    const Point p{10, 10};
    EXPECT_EQ(entries[0].event, (PostedEvent{Scroll{0, 0, p, 0, Phase::began}}));
    EXPECT_EQ(entries[1].event, (PostedEvent{Scroll{0, 0, p, 0, Phase::changed}}));
    EXPECT_EQ(entries[2].event, (PostedEvent{Scroll{-1, 0, p, 0, Phase::changed}}));
    EXPECT_EQ(entries[3].event, (PostedEvent{Scroll{0, 0, p, 0, Phase::ended}}));
    const double idle = entries[3].time - entries[2].time;
    EXPECT_GT(idle, 0.1);
    // The end is noticed only by a tick, so it comes after the 0.1 s gap and at most one tick of
    // 0.05 s later.
    EXPECT_LE(idle, 0.15 + 1e-9);
    // The gesture is over: no timer is left and the fraction is gone.
    EXPECT_EQ(f.time.live(), 0u);
    EXPECT_FALSE(f.engine.scrollTimerArmed());
    EXPECT_EQ(f.engine.remainder(), (Point{0, 0}));
}

TEST(InputInjectorEngine, ScrollPhasesFollowTheGapBetweenEvents) {
    struct Case {
        const char* name;
        double gap;
        Phase second;
        std::size_t endedBetween;
    };
    // The tick at +0.10 finds a gap that is not yet past 0.1 s, and the next one is at +0.15. An
    // event at 0.101 s therefore arrives before the timer can close the gesture, while at 0.2 s it
    // has been closed.
    const Case cases[] = {
        {"0.1 s continues", 0.1, Phase::changed, 0},
        // Past the gap but before the timer looked: a new gesture without an ended event.
        {"0.101 s before the timer fires begins anew", 0.101, Phase::began, 0},
        {"after the timer closed it", 0.2, Phase::began, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // The timer ticks at +0.05, +0.10, +0.15 after the first event.
        f.engine.apply(scroll(0, 3));
        const double start = f.time.now;
        f.time.advance(start + c.gap);
        f.engine.apply(scroll(2, -3.5));
        const auto got = f.sink->take();
        // The two scrolls, plus the ended event if the timer got there first.
        ASSERT_EQ(got.size(), 2 + c.endedBetween);
        EXPECT_EQ(std::get<Scroll>(got.back().value).phase, c.second);
        EXPECT_EQ(std::get<Scroll>(got.front().value).vertical, -3);
        // After an ended event the remainder starts again from zero.
        EXPECT_EQ(std::get<Scroll>(got.back().value).horizontal, -2);
        // Of the 3.5 units only the whole 3 are posted; the half stays in the remainder.
        EXPECT_EQ(std::get<Scroll>(got.back().value).vertical, 3);
    }
}

TEST(InputInjectorEngine, ScrollDeltasThatAreNotFiniteOrHugeNeverPoisonTheRemainder) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double dx, dy;
        std::int32_t vertical, horizontal;
    };
    // Not-a-number and infinite deltas count as no travel. Finite ones too large for 32 bits stop
    // at the limit, with the sign turned round: 1e12 down ends at the minimum, -1e300 sideways at
    // the maximum.
    const Case cases[] = {
        {nan, nan, 0, 0},
        {inf, -inf, 0, 0},
        {0, 1e12, std::numeric_limits<std::int32_t>::min(), 0},
        {-1e300, 0, 0, std::numeric_limits<std::int32_t>::max()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.dx << ", " << c.dy);
        Fixture f;
        // Leaves a fraction of -0.25 behind, which the extreme delta after it must not spoil.
        f.engine.apply(scroll(0, 0.25));
        const auto got = f.run({scroll(c.dx, c.dy), scroll(0, 0.5)});
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(std::get<Scroll>(got[1].value).vertical, c.vertical);
        EXPECT_EQ(std::get<Scroll>(got[1].value).horizontal, c.horizontal);
        // The quarter from before is still there, and a normal delta still adds up.
        EXPECT_EQ(std::get<Scroll>(got[2].value).vertical, 0);
        const auto r = f.engine.remainder();
        EXPECT_TRUE(std::isfinite(r.x) && std::isfinite(r.y));
        EXPECT_LT(std::fabs(r.y), 1.0);
        EXPECT_LT(std::fabs(r.x), 1.0);
    }
}

TEST(InputInjectorEngine, ModifierKeysChangeFlagsAndOtherKeysCarryTheirOwn) {
    struct Case {
        const char* name;
        std::vector<HelperInputEvent> input;
        std::vector<PostedEvent> posted;
    };
    // A modifier key's event carries the flags as they are after it: command gives 0x100000,
    // option on top makes 0x180000, and releasing command leaves 0x80000. Other keys carry only
    // their own modifiers, and all four together are 0x20000 + 0x40000 + 0x80000 + 0x100000 =
    // 0x1E0000. Arrows add 0xA00000 and function keys 0x800000 by themselves, so shift with an
    // arrow is 0xA20000.
    const Case cases[] = {
        {"shift down, up, up again",
         {key(56, true), key(56, false), key(56, false)},
         {{Key{56, true, 0x20000, true}}, {Key{56, false, 0, true}}, {Key{56, false, 0, true}}}},
        {"command then option",
         {key(55, true), key(58, true), key(55, false)},
         {{Key{55, true, 0x100000, true}}, {Key{58, true, 0x180000, true}}, {Key{55, false, 0x80000, true}}}},
        {"control", {key(59, true)}, {{Key{59, true, 0x40000, true}}}},
        // Right-hand modifier keys are ordinary keys.
        {"right-hand modifiers",
         {key(54, true), key(60, true), key(61, false), key(62, false)},
         {{Key{54, true, 0, false}}, {Key{60, true, 0, false}}, {Key{61, false, 0, false}}, {Key{62, false, 0, false}}}},
        {"own modifiers, not the held ones",
         {key(56, true), key(8, true, HelperModifiers::command), key(8, false, HelperModifiers::command)},
         {{Key{56, true, 0x20000, true}}, {Key{8, true, 0x100000, false}}, {Key{8, false, 0x100000, false}}}},
        {"every modifier", {key(0, true, HelperModifiers(15))}, {{Key{0, true, 0x1E0000, false}}}},
        {"arrows", {key(123, true, HelperModifiers::shift), key(126, false)},
         {{Key{123, true, 0xA20000, false}}, {Key{126, false, 0xA00000, false}}}},
        {"function keys", {key(122, true), key(117, true)}, {{Key{122, true, 0x800000, false}}, {Key{117, true, 0x800000, false}}}},
        // Pointer and scroll events do carry the held modifier keys' flags.
        {"held command rides on a press", {key(55, true), button(left, true)},
         {{Key{55, true, 0x100000, true}}, {Mouse{T::leftMouseDown, {20, 20}, 0, 0x100000, 1}}}},
        {"held shift rides on a scroll", {key(56, true), scroll(0, 2)},
         {{Key{56, true, 0x20000, true}}, {Scroll{-2, 0, {10, 10}, 0x20000, Phase::began}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        for (const auto& e : c.input) f.engine.apply(e);
        EXPECT_EQ(f.sink->take(), c.posted);
    }
}

TEST(InputInjectorEngine, TextGoesOutInChunksWithLineBreaksAsKeys) {
    // Each chunk goes out twice, as a down and an up event with the same text.
    auto chunk = [](std::u16string units) {
        return std::vector<PostedEvent>{{Text{units, true}}, {Text{units, false}}};
    };
    auto keyPress = [](std::uint16_t code) {
        return std::vector<PostedEvent>{{Key{code, true, 0, false}}, {Key{code, false, 0, false}}};
    };
    auto join = [](std::initializer_list<std::vector<PostedEvent>> parts) {
        std::vector<PostedEvent> out;
        for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct Case {
        const char* name;
        std::string input;
        std::vector<PostedEvent> posted;
    };
    const std::u16string fifteen(15, u'x');
    // A chunk holds up to 16 UTF-16 units and is closed early rather than split a character: 15 +
    // 2 = 17 does not fit, 14 + 2 = 16 does. The family emoji is four pairs and three joiners, 4 *
    // 2 + 3 = 11 units, and 10 + 11 = 21, so it moves whole to the next chunk. Line breaks and
    // tabs end a chunk as well and become presses of keys 36 and 48; a carriage return with its
    // line feed makes one press.
    const Case cases[] = {
        {"a, b, line feed, c, d", "ab\ncd", join({chunk(u"ab"), keyPress(36), chunk(u"cd")})},
        {"carriage return, CRLF and tab", "a\r\nb\rc\td", join({chunk(u"a"), keyPress(36), chunk(u"b"), keyPress(36),
                                                                chunk(u"c"), keyPress(48), chunk(u"d")})},
        {"20 letters", std::string(20, 'q'), join({chunk(std::u16string(16, u'q')), chunk(std::u16string(4, u'q'))})},
        {"16 letters are one chunk", std::string(16, 'q'), chunk(std::u16string(16, u'q'))},
        // The emoji's two units would make 17: it starts the next chunk whole.
        {"emoji on the boundary", std::string(15, 'x') + "\U0001F600y",
         join({chunk(fifteen), chunk(u"\U0001F600y")})},
        {"emoji that fits", std::string(14, 'x') + "\U0001F600",
         chunk(std::u16string(14, u'x') + u"\U0001F600")},
        // A family emoji is one character of 11 units; never split.
        {"a long character", std::string(10, 'x') + "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466",
         join({chunk(std::u16string(10, u'x')), chunk(u"\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466")})},
        {"line break first and last", "\nz\n", join({keyPress(36), chunk(u"z"), keyPress(36)})},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        EXPECT_EQ(f.run({text(c.input)}), c.posted);
    }
}

TEST(InputInjectorEngine, HeldModifiersAreLetGoBeforeTextAndPressedAgainAfter) {
    Fixture f;
    // Control goes down before command, yet both the release and the new press run in ascending
    // key code, 55 before 59.
    f.run({key(59, true), key(55, true)});
    const auto got = f.run({text("hi")});
    // With modifiers still down, the receiving program could take the text for shortcuts. The
    // flags shrink from 0x140000 to 0x40000 to 0 before the text and grow back after it.
    EXPECT_EQ(got, (std::vector<PostedEvent>{{Key{55, false, 0x40000, true}},
                                             {Key{59, false, 0, true}},
                                             {Text{u"hi", true}},
                                             {Text{u"hi", false}},
                                             {Key{55, true, 0x100000, true}},
                                             {Key{59, true, 0x140000, true}}}));
    // The state the engine reports is the same as before the text, so a later release of these
    // keys by the controller still matches.
    EXPECT_EQ(f.engine.flags(), 0x140000u);
    EXPECT_EQ(f.engine.modifierKeys(), (std::set<std::uint16_t>{55, 59}));
}

TEST(InputInjectorEngine, ReleaseHeldLeavesNothingHeld) {
    Fixture f;
    // The scroll comes last and at another point, (1, 1), to show that it does not move the place
    // where the button is let go of.
    f.run({move(20, 30), button(left, true, 20, 30), key(56, true), scroll(0, 2, 1, 1)});
    f.engine.releaseHeld();
    const Point at{40, 60};
    // The order matters: the button goes up while shift still counts, so it carries 0x20000; the
    // modifier follows, and the scroll ends with no flags left.
    EXPECT_EQ(f.sink->take(), (std::vector<PostedEvent>{{Mouse{T::leftMouseUp, at, 0, 0x20000, 1}},
                                                        {Key{56, false, 0, true}},
                                                        {Scroll{0, 0, {2, 2}, 0, Phase::ended}}}));
    EXPECT_TRUE(f.engine.buttons().empty());
    EXPECT_TRUE(f.engine.modifierKeys().empty());
    EXPECT_EQ(f.engine.flags(), 0u);
    EXPECT_FALSE(f.engine.scrollTimerArmed());
    // The timer is cancelled by the release itself, not by a later tick that finds nothing to do.
    EXPECT_EQ(f.time.live(), 0u);
    // A second release and the timer finding nothing to do post nothing more.
    f.engine.releaseHeld();
    f.time.advance(f.time.now + 1);
    EXPECT_TRUE(f.sink->take().empty());
    // Every button, middle and right included, is let go of at the last pointer position.
    f.run({button(middle, true, 1, 1), button(right, true, 3, 3)});
    f.engine.releaseHeld();
    const auto ups = f.sink->take();
    ASSERT_EQ(ups.size(), 2u);
    // Both buttons go up at (3, 3) doubled, although the middle one was pressed at (1, 1).
    for (const auto& e : ups) EXPECT_EQ(std::get<Mouse>(e.value).point, (Point{6, 6}));
    EXPECT_TRUE(f.engine.buttons().empty());
}
