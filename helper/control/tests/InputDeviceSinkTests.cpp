/*
 * Checks how posted events become calls on an input device, recorded as strings such as "key 0x61
 * down". The fixture gives the sink a factory that opens a fake device, a queue for delayed work
 * and a clock, so no real time passes and the test decides when each delayed job runs. Events go
 * in through post, and the device's call list is what gets compared. Held modifiers, scroll travel
 * and spare keys are state the sink carries from one event to the next, so the order and the times
 * of the events matter.
 */
#include "helper/control/InputDeviceSink.hpp"

#include <gtest/gtest.h>

#include <limits>

using namespace veltrik;

namespace {

using Mouse = PostedEvent::Mouse;
using Scroll = PostedEvent::Scroll;
using Key = PostedEvent::Key;
using Text = PostedEvent::Text;
using T = PostedEventType;
using Calls = std::vector<std::string>;

// A sink over a fake device, with the delayed work and the clock in the test's hands.
struct Fixture {
    double now = 10;
    // Each entry holds the absolute time at which its work is due, not the delay that was asked
    // for.
    std::vector<std::pair<double, std::function<void()>>> delayed;
    // Borrowed: the sink owns the device, so this pointer is good only as long as the sink keeps
    // that device.
    FakeInputDevice* device = nullptr;
    int opens = 0;
    bool openFails = false;
    // The three callbacks capture this, so the fixture must stay where it was built. The members
    // they use are declared above the sink and are therefore initialised before it.
    std::shared_ptr<InputDeviceSink> sink = InputDeviceSink::make(
        [this]() -> std::unique_ptr<InputDevice> {
            ++opens;
            if (openFails) throw X11Error(X11Error::Kind::connectionFailed, "no display");
            auto d = std::make_unique<FakeInputDevice>();
            device = d.get();
            return d;
        },
        [this](double seconds, std::function<void()> work) { delayed.emplace_back(now + seconds, std::move(work)); },
        [this] { return now; });

    // Returns only the calls since the list was last cleared, which lets a test compare one step
    // at a time. While device is null there is nothing to read and the result is empty.
    Calls post(std::initializer_list<PostedEvent> events) {
        for (const auto& e : events) sink->post(e);
        if (!device) return {};
        auto calls = device->calls;
        device->calls.clear();
        return calls;
    }
    void runDelayed() {
        // The queue is taken out first because running work may add to it, which would otherwise
        // change the vector being looped over. What is added waits for the next runDelayed.
        auto work = std::move(delayed);
        delayed.clear();
        for (auto& [at, w] : work) {
            // The clock moves up to the due time but does not go back when the test is already
            // past it.
            now = std::max(now, at);
            w();
        }
    }
};

PostedEvent::Mouse mouse(T type, Point p, std::uint8_t button = 0) { return {type, p, button, 0, std::nullopt}; }
Key keyDown(std::uint16_t code, std::uint64_t flags = 0) { return {code, true, flags, false}; }
Key keyUp(std::uint16_t code, std::uint64_t flags = 0) { return {code, false, flags, false}; }
// Flags stay 0, so which modifiers are down has to follow from the key codes and directions alone.
Key modifier(std::uint16_t code, bool down) { return {code, down, 0, true}; }

} // namespace

TEST(InputDeviceSink, KeysPressTheModifiersTheirFlagsName) {
    struct Case {
        const char* name;
        std::vector<PostedEvent> events;
        Calls calls;
    };
    // Modifiers pressed for a key go down before it and up after it, and the key's release ends
    // them even when that release has no flags, as in "option and shift". When the controller
    // presses control itself in between, no second press is sent, and the release then leaves the
    // key down because the controller now holds it. Command and control both land on 0xffe3: of
    // five modifier events only the first press and the release that leaves neither held reach the
    // device.
    const Case cases[] = {
        // A shortcut's modifiers stay down until its key is up.
        {"command+c is control+c",
         {{keyDown(8, EventFlags::command)}, {keyUp(8, EventFlags::command)}},
         {"key 0xffe3 down", "key 0x63 down", "key 0x63 up", "key 0xffe3 up"}},
        {"option and shift",
         {{keyDown(0, EventFlags::option | EventFlags::shift)}, {keyUp(0)}},
         {"key 0xffe1 down", "key 0xffe9 down", "key 0x61 down", "key 0x61 up", "key 0xffe1 up", "key 0xffe9 up"}},
        {"a repeat keeps the modifiers down",
         {{keyDown(0, EventFlags::command)}, {keyDown(0, EventFlags::command)}, {keyUp(0, EventFlags::command)}},
         {"key 0xffe3 down", "key 0x61 down", "key 0x61 down", "key 0x61 up", "key 0xffe3 up"}},
        {"two shortcuts one after the other",
         {{keyDown(0, EventFlags::command)}, {keyUp(0)}, {keyDown(9, EventFlags::command)}, {keyUp(9)}},
         {"key 0xffe3 down", "key 0x61 down", "key 0x61 up", "key 0xffe3 up", "key 0xffe3 down", "key 0x76 down",
          "key 0x76 up", "key 0xffe3 up"}},
        {"a modifier the controller pressed meanwhile stays down",
         {{keyDown(0, EventFlags::control)}, {modifier(59, true)}, {keyUp(0)}},
         {"key 0xffe3 down", "key 0x61 down", "key 0x61 up"}},
        {"a lifted modifier let go of meanwhile stays up",
         {{modifier(56, true)}, {keyDown(49)}, {modifier(56, false)}, {keyUp(49)}},
         {"key 0xffe1 down", "key 0xffe1 up", "key 0x20 down", "key 0x20 up"}},
        {"a held modifier stays when wanted",
         {{modifier(59, true)}, {keyDown(9, EventFlags::control)}},
         {"key 0xffe3 down", "key 0x76 down"}},
        {"a held modifier not wanted is lifted around the key",
         {{modifier(56, true)}, {keyDown(49)}, {keyUp(49)}},
         {"key 0xffe1 down", "key 0xffe1 up", "key 0x20 down", "key 0x20 up", "key 0xffe1 down"}},
        {"command and control share the control key",
         {{modifier(55, true)}, {modifier(59, true)}, {modifier(55, false)}, {modifier(59, false)}, {modifier(59, false)}},
         {"key 0xffe3 down", "key 0xffe3 up"}},
        {"right-hand modifiers and keypad keys are their own keys",
         {{keyDown(60)}, {keyUp(60)}, {keyDown(54)}, {keyDown(82)}, {keyDown(76)}},
         {"key 0xffe2 down", "key 0xffe2 up", "key 0xffe4 down", "key 0xffb0 down", "key 0xff8d down"}},
        {"arrows and function keys, their class flags ignored",
         {{keyDown(123, EventFlags::numericPad | EventFlags::secondaryFunction)}, {keyDown(122, EventFlags::secondaryFunction)}},
         {"key 0xff51 down", "key 0xffbe down"}},
        {"a key without a keysym is dropped", {{keyDown(63)}, {keyDown(130)}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        // Posting straight to the sink lets the calls of the whole case pile up in the device for
        // one comparison.
        for (const auto& e : c.events) f.sink->post(e);
        EXPECT_EQ(f.device->calls, c.calls);
    }
}

TEST(InputDeviceSink, PointerAndWheel) {
    Fixture f;
    // Coordinates are rounded to the nearest whole pixel: 10.4 becomes 10 and 20.6 becomes 21.
    EXPECT_EQ(f.post({{mouse(T::mouseMoved, {10.4, 20.6})}}), (Calls{"move 10 21"}));
    // A press or release first moves the pointer to its own point, so the button acts there even
    // if no move came before.
    EXPECT_EQ(f.post({{mouse(T::leftMouseDown, {1, 2}, 0)}, {mouse(T::leftMouseDragged, {3, 4}, 0)},
                      {mouse(T::leftMouseUp, {3, 4}, 0)}}),
              (Calls{"move 1 2", "button 1 down", "move 3 4", "move 3 4", "button 1 up"}));
    // X11 numbers the middle button 2 and the right button 3, hence button 1 of the event comes
    // out as 3.
    EXPECT_EQ(f.post({{mouse(T::rightMouseDown, {0, 0}, 1)}, {mouse(T::otherMouseUp, {0, 0}, 2)}}),
              (Calls{"move 0 0", "button 3 down", "move 0 0", "button 2 up"}));
    // A huge delta makes a bounded number of clicks, and what it had beyond them is not owed.
    auto calls = f.post({{Scroll{std::numeric_limits<std::int32_t>::min(), 0, {5, 5}}}});
    // One move, then a down and an up for each click.
    EXPECT_EQ(calls.size(), std::size_t(1 + 2 * InputDeviceSink::maxWheelClicksPerEvent));
    // Half a click rounds to exactly one. Travel still owed from the huge delta would add more
    // clicks here.
    EXPECT_EQ(f.post({{Scroll{-20, 0, {5, 5}, 0, HelperScrollPhase::changed}}}),
              (Calls{"move 5 5", "button 5 down", "button 5 up"}));
    // A point that is not a number cannot be rounded to a pixel, so the event makes no call at
    // all.
    EXPECT_EQ(f.post({{mouse(T::mouseMoved, {std::numeric_limits<double>::quiet_NaN(), 1})}}), Calls{});
}

// Rows of scroll events, as the engine posts them (ended phases included), and the wheel clicks
// they make: a gesture's travel divided by 40 and rounded to nearest, each click as soon as due.
// Turning back within a gesture posts a click the other way only once the travel is back a whole
// click past the clicks posted, so a finger that jitters on the glass never flutters the page.
TEST(InputDeviceSink, AGestureScrollsItsTravelInClicksRoundedToNearest) {
    struct Step {
        double at;
        std::int32_t vertical, horizontal;
        HelperScrollPhase phase = HelperScrollPhase::changed;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string clicks; // the buttons pressed, in order
    };
    // Builds count steps of equal travel, apart seconds from each other. With endEach every step
    // is its own began and ended pair, 0.12 s long, which shows that an ended phase alone does not
    // close the sink's gesture.
    const auto every = [](int count, double apart, std::int32_t pixels, bool endEach) {
        std::vector<Step> steps;
        for (int i = 0; i < count; ++i) {
            steps.push_back({i * apart, pixels, 0, i == 0 || endEach ? HelperScrollPhase::began : HelperScrollPhase::changed});
            if (endEach) steps.push_back({i * apart + 0.12, 0, 0, HelperScrollPhase::ended});
        }
        return steps;
    };
    // In "20 x 5 pixels" the travel adds up across the ended phases: 100 / 40 = 2.5, which rounds
    // to 3 clicks. A gap of 0.45 s still continues a gesture and one of 0.6 s does not. For the
    // way back, 20 pixels down post one click; 40 pixels up then bring the travel to 20 the other
    // way, which rounds to one click up, so two clicks separate the old position from the new and
    // the row reads 544.
    const Case cases[] = {
        {"one scroll of 30 pixels", {{0, -30, 0, HelperScrollPhase::began}}, "5"},
        {"30 pixels in steps of 3", every(10, 0.01, -3, false), "5"},
        {"20 x 5 pixels 150 ms apart, the phase ending between them", every(20, 0.15, -5, true), "555"},
        {"19 pixels are less than half a click", {{0, -19, 0}}, ""},
        {"20 pixels are half a click", {{0, 20, 0}}, "4"},
        {"100 pixels at once", {{0, -100, 0}}, "555"},
        {"the second click once the travel reaches 60", {{0, -30, 0}, {0.05, -29, 0}, {0.1, -1, 0}}, "55"},
        {"15 and 15 within the pause are one gesture", {{0, -15, 0}, {0.45, -15, 0}}, "5"},
        {"15 and 15 after a pause are two", {{0, -15, 0}, {0.12, 0, 0, HelperScrollPhase::ended}, {0.65, -15, 0}}, ""},
        {"back the way it came", {{0, -30, 0}, {0.05, 30, 0}}, "54"},
        {"sideways", {{0, 0, 45}, {0.6, 0, -45}}, "67"},
        {"a zero-delta event keeps the gesture going", {{0, -15, 0}, {0.4, 0, 0}, {0.8, -15, 0}}, "5"},
        {"20 pixels, then 1 pixel back and forth",
         {{0, -20, 0}, {0.02, 1, 0}, {0.04, -1, 0}, {0.06, 1, 0}, {0.08, -1, 0}, {0.1, 1, 0}, {0.12, -1, 0}}, "5"},
        {"20 pixels up, then 1 pixel back and forth", {{0, 20, 0}, {0.02, -1, 0}, {0.04, 1, 0}, {0.06, -1, 0}}, "4"},
        {"back 25 of 30 pixels is no click back", {{0, -30, 0}, {0.05, 25, 0}}, "5"},
        {"back 39 of 59 pixels is none either", {{0, -59, 0}, {0.05, 39, 0}}, "5"},
        {"back 59 of 59 pixels, to where it began, is one", {{0, -59, 0}, {0.05, 59, 0}}, "54"},
        {"once turned, the new way rounds to nearest", {{0, -20, 0}, {0.05, 40, 0}}, "544"},
        {"jitter after turning back does not flutter", {{0, -20, 0}, {0.05, 40, 0}, {0.1, -1, 0}, {0.15, 1, 0}, {0.2, -1, 0}}, "544"},
        {"jitter at the end of a long scroll", {{0, -100, 0}, {0.05, 1, 0}, {0.1, -1, 0}, {0.15, 1, 0}}, "555"},
        {"sideways jitter", {{0, 0, 20}, {0.02, 0, -1}, {0.04, 0, 1}, {0.06, 0, -1}}, "6"},
        {"a pause ends the gesture: back 20 after it is a click", {{0, -20, 0}, {0.6, 20, 0}}, "54"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::string clicks;
        for (const auto& step : c.steps) {
            f.now = 10 + step.at;
            // Only presses count, and in "button 5 down" the digit stands at index 7. Moves and
            // releases are passed over.
            for (const auto& call : f.post({{Scroll{step.vertical, step.horizontal, {5, 5}, 0, step.phase}}}))
                if (call.starts_with("button") && call.ends_with("down")) clicks += call.substr(7, 1);
        }
        EXPECT_EQ(clicks, c.clicks);
    }
}

TEST(InputDeviceSink, TextTypesEachCharacterAndRestoresSpareKeysOnceSettled) {
    Fixture f;
    // Latin-1 characters use their code point as keysym, others 0x1000000 plus the code point, so
    // U+1F600 gives 0x101f600. The control character U+0007 is dropped.
    f.sink->post({Text{u"a\u00E9\U0001F600\u0007", true}});
    EXPECT_EQ(f.device->calls, (Calls{"type 0x61", "type 0xe9", "type 0x101f600"}));
    // The up half of a text event types nothing, so the count stays at three.
    f.sink->post({Text{u"a\u00E9\U0001F600", false}});
    EXPECT_EQ(f.device->calls.size(), 3u);
    EXPECT_TRUE(f.delayed.empty());
    f.device->calls.clear();
    // A character bound to a spare key keeps it until the text has settled.
    f.device->spare = true;
    f.sink->post({Text{u"\U0001F600", true}});
    ASSERT_EQ(f.delayed.size(), 1u);
    EXPECT_DOUBLE_EQ(f.delayed[0].first, 10 + InputDeviceSink::spareKeySettle);
    f.now = 10.3;
    f.sink->post({Text{u"\U0001F601", true}});
    // The second use queues no job of its own; the one already waiting looks at the last use when
    // it runs.
    EXPECT_EQ(f.delayed.size(), 1u);
    f.runDelayed(); // at 10.5: the last use was at 10.3, so it waits on
    EXPECT_TRUE(f.device->spare);
    ASSERT_EQ(f.delayed.size(), 1u);
    EXPECT_DOUBLE_EQ(f.delayed[0].first, 10.8);
    f.runDelayed();
    EXPECT_FALSE(f.device->spare);
    EXPECT_EQ(f.device->calls.back(), "restore");
}

TEST(InputDeviceSink, ALostDisplayIsOpenedAgainLater) {
    Fixture f;
    f.openFails = true;
    f.post({{mouse(T::mouseMoved, {1, 1})}});
    // This comes before the reopen interval has passed, so no second attempt to open is made.
    f.post({{mouse(T::mouseMoved, {1, 1})}});
    EXPECT_EQ(f.opens, 1);
    f.now += InputDeviceSink::reopenInterval;
    f.openFails = false;
    // The two moves posted while no device was open are not replayed; only the new one appears.
    EXPECT_EQ(f.post({{mouse(T::mouseMoved, {1, 1})}}), (Calls{"move 1 1"}));
    EXPECT_EQ(f.opens, 2);
    f.post({{modifier(56, true)}});
    f.device->lost = true;
    // Sent directly because post would read the device afterwards, when the sink may already have
    // dropped it. The pointer is cleared next for the same reason.
    f.sink->post({mouse(T::mouseMoved, {2, 2})});
    f.device = nullptr;
    f.now += InputDeviceSink::reopenInterval;
    // The new connection starts with nothing held.
    EXPECT_EQ(f.post({{keyDown(0)}}), (Calls{"key 0x61 down"}));
    EXPECT_EQ(f.opens, 3);
}
