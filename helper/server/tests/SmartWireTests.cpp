// Smart selection with its real backends: an X server with a window manager, the accessibility
// bus, a GTK text view, Tesseract, XTest and the clipboard; directly and through a session over TLS.
#include "core/dispatch/WorkerPool.hpp"
#include "core/smart/UnicodeText.hpp"
#include "helper/control/InputDeviceSink.hpp"
#include "helper/server/tests/SessionHarness.hpp"
#include "helper/smart/SmartPlanner.hpp"
#include "helper/smart/SmartServices.hpp"
#include "platform/atspi/AtspiAccessibility.hpp"
#include "platform/atspi/testing/AccessibilityBus.hpp"
#include "platform/x11/EwmhWindowSystem.hpp"
#include "platform/x11/X11Pointer.hpp"
#include "platform/x11/X11ScreenGrabber.hpp"
#include "platform/x11/testing/TestDesktop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

using namespace veltrik;
using namespace veltrik::testing;
using Method = SmartSelectResult::Method;

namespace {

// Runs smart selection end to end on one shared virtual desktop, from a spoken phrase to the text
// that ends up selected. Each test brings its windows into place, goes through the selector or
// through the planner's plan and commit, then reads the report the GTK fixture writes about its
// own selection, so success does not rest on the selector's word alone. Processes, window
// positions and the clipboard carry over between tests, so each test activates the window it needs
// first. The text mixes one-unit bullets with an emoji that takes two UTF-16 units, which exposes
// offsets counted in the wrong unit.
const std::string fixtureText = "The meeting moved to Friday. Bring the quarterly numbers.\n"
                                "\u2022 apples and pears\n"
                                "\u2022 plums \U0001F600 and figs\n"
                                "Lunch is at noon today. We leave at five.";

// A file that does not exist yet reads as an empty string, not an error; the polling code relies
// on that to mean "not written so far".
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// One desktop for every test of this binary: libatspi serves a process once.
struct Desktop {
    // The X server comes first because the window helper, the bus and the clipboard are built from
    // it. Members are destroyed in reverse, so these go before the server does.
    XvfbServer xvfb{1280, 800};
    TestDesktop windows{xvfb};
    AccessibilityBus bus{xvfb.display()};
    std::shared_ptr<Accessibility> accessibility;
    // The process id keeps two runs of this binary at the same time from sharing report files.
    std::filesystem::path dir = std::filesystem::temp_directory_path() / ("smart-wire-" + std::to_string(::getpid()));
    pid_t fixture = -1;
    std::optional<Element> view;

    Desktop() {
        std::filesystem::create_directories(dir);
        // Must precede makeAtspiAccessibility, so that the client is created with this bus already
        // exported to the process.
        bus.exportToProcess();
        accessibility = makeAtspiAccessibility();
        fixture = bus.spawn({"/usr/bin/python3", script(), (dir / "selection").string()});
        // The fixture takes time to start, register on the bus and get the focus. Each try
        // overwrites view, and the tests later set the caret through the element left there.
        TestDesktop::waitFor(
            [&] {
                view = accessibility->focusedElement(fixture);
                return view && accessibility->role(*view) == "AXTextArea";
            },
            30);
    }
    ~Desktop() {
        // Pids still at -1 belong to tests that did not run. The check matters: kill with -1 would
        // signal every process this user may signal.
        for (pid_t pid : {fixture, plain, two})
            if (pid > 0) ::kill(pid, SIGTERM);
        // The error_code overload reports failure without throwing, which a destructor must not
        // do.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    static std::string script() {
        // VELTRIK_SOURCE_DIR has to be set in the environment, because getenv's result goes
        // straight into a std::string.
        return std::string(std::getenv("VELTRIK_SOURCE_DIR")) + "/helper/smart/testing/text_fixture.py";
    }
    // The fixture's own report of its selection: (start, end, text), offsets in characters.
    std::string selection(const std::string& which = "selection") { return readFile(dir / which); }

    // Builds a new set on each call, with the accessibility client and clipboard shared. A test
    // can therefore replace a field, such as trusted or clipboard, without changing what other
    // tests get.
    std::shared_ptr<SmartServices> services() {
        auto s = std::make_shared<SmartServices>();
        s->accessibility = accessibility;
        s->windows = makeEwmhWindowSystem(xvfb.display());
        s->ownPid = std::int32_t(::getpid());
        s->trusted = [] { return true; };
        // Copied to a local so that the pointer lambda owns the display name and does not hold on
        // to this Desktop.
        const auto display = xvfb.display();
        s->pointer = [display]() -> std::optional<Point> { return openXcbPointer(display)->position(); };
        s->recognizer = TextRecognizer::tesseract();
        s->clipboard = clipboard;
        s->worker = WorkerPool::userInitiated();
        s->sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
        return s;
    }
    // Zero stands for "no window yet" while polling, and is also what the caller gets if the wait
    // runs out.
    std::uint32_t windowOf(pid_t pid) {
        auto w = makeEwmhWindowSystem(xvfb.display());
        std::uint32_t id = 0;
        TestDesktop::waitFor([&] { return (id = w->mainWindow(pid).value_or(0)) != 0; }, 20);
        return id;
    }
    // The screen as the stream would show it.
    PixelBufferRef frame() {
        auto grabber = openXcbScreenGrabber(xvfb.display());
        const auto image = grabber->grab();
        auto buffer = std::make_shared<PixelBuffer>(PixelFormat::bgra, image.width, image.height);
        // Copied row by row because the two strides may differ. At 1280 pixels and 4 bytes each,
        // 5120 bytes of a row are picture and the rest is padding.
        for (int y = 0; y < image.height; ++y)
            std::memcpy(buffer->plane(0) + y * buffer->stride(0), image.data + y * image.stride, std::size_t(image.width) * 4);
        return buffer;
    }

    std::shared_ptr<Clipboard> clipboard = Clipboard::x11(xvfb.display());
    pid_t plain = -1;
    pid_t two = -1;
};

// Set between the environment's SetUp and TearDown, and null outside them, so static initialisers
// must not use it.
Desktop* desktop = nullptr;

class DesktopEnvironment : public ::testing::Environment {
public:
    // Creating the desktop here, not in a static object, delays the X server and the fixture until
    // the test run really starts.
    void SetUp() override { desktop = new Desktop(); }
    void TearDown() override {
        delete desktop;
        desktop = nullptr;
    }
};

// The initialiser runs before main, which gets the environment registered in time for the run.
// GoogleTest takes ownership of the object, so nothing here deletes it.
const auto* registered = ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// With no end phrase the start phrase is the whole target; with both, the selection runs from one
// to the other, as "plums" and "figs" give "plums 😀 and figs".
SmartVoiceCommand phrases(std::string start, std::string end = {}, SmartUnit unit = SmartUnit::range) {
    SmartVoiceCommand c;
    c.target = SmartTargetKind::phrases;
    c.startPhrase = std::move(start);
    c.endPhrase = std::move(end);
    c.unit = unit;
    return c;
}

// Turns the callback into a blocking call. The promise lives on this stack frame and accepts one
// value, so the selector must answer exactly once; a second set_value would throw.
SmartSelectResult selectNow(SmartSelector& selector, const SmartVoiceCommand& command) {
    std::promise<SmartSelectResult> answer;
    selector.select(command, nullptr, [&](const SmartSelectResult& r) { answer.set_value(r); });
    return answer.get_future().get();
}

// Polls because the report is written by another process, some time after the selector has
// answered.
bool fixtureSelected(const std::string& expected, const std::string& which = "selection") {
    return TestDesktop::waitFor(
        [&] {
            const auto s = desktop->selection(which);
            // Finds the second tab, after which the text begins: in "39, tab, 57, tab, quarterly
            // numbers." the tabs are at 2 and 5, so the text starts at 6. Without a tab, npos + 1
            // wraps to 0, the outer search also fails, and the report counts as not ready.
            const auto tab = s.find('\t', s.find('\t') + 1);
            return tab != std::string::npos && s.substr(tab + 1) == expected;
        },
        10);
}

TEST(SmartDesktop, APhraseAndTheLastSentence) {
    ASSERT_TRUE(desktop->view) << "the fixture's text view never got the focus";
    desktop->windows.activate(desktop->windowOf(desktop->fixture));
    auto selector = SmartSelector::make(desktop->services());
    auto r = selectNow(*selector, phrases("quarterly numbers"));
    EXPECT_EQ(r.method, Method::accessibility);
    // The phrase was given without punctuation; the selection takes in the full stop that follows
    // it.
    EXPECT_EQ(r.detail, "quarterly numbers.");
    EXPECT_TRUE(fixtureSelected("quarterly numbers.")) << desktop->selection();

    // The sentence before the caret, which follows an emoji: UTF-16 units all the way.
    auto& ax = *desktop->accessibility;
    // The emoji is one character but two UTF-16 units, so this is one more than the character
    // count. An offset counted in characters would leave the caret before the final full stop.
    const auto end = std::int64_t(unicode::toUtf16(fixtureText).size());
    ASSERT_TRUE(ax.setSelectedRange(*desktop->view, {end, 0}));
    // The last sentence is worked out from the caret, so the move has to be visible first;
    // otherwise the phrase selected above could still be the starting point.
    ASSERT_TRUE(TestDesktop::waitFor([&] { return ax.selectedRange(*desktop->view) == TextRange{end, 0}; }, 5));
    SmartVoiceCommand last;
    last.target = SmartTargetKind::lastSentence;
    r = selectNow(*selector, last);
    EXPECT_EQ(r.method, Method::accessibility);
    EXPECT_EQ(r.detail, "We leave at five.");
    EXPECT_TRUE(fixtureSelected("We leave at five.")) << desktop->selection();
}

TEST(SmartDesktop, PlanAndCommitOverTheWire) {
    ASSERT_TRUE(desktop->view);
    desktop->windows.activate(desktop->windowOf(desktop->fixture));
    auto smart = desktop->services();
    Harness h;
    h.sources = Harness::Sources::fake;
    h.encoders = Harness::Encoders::fake;
    // Matches the X server's 1280 by 800 with the origin at 0,0, so points and pixels coincide.
    h.display = {{0, 0}, {1280, 800}, {1280, 800}};
    // Sources and encoders are fakes, but planner and selector get the real services. The lambdas
    // hold the shared pointer by value, so the services last as long as the session may ask for a
    // planner.
    h.adjustServices = [smart](StreamingServices& s) {
        s.makePlanner = [smart] { return SmartPlanner::make(smart); };
        s.selector = SmartSelector::make(smart);
    };
    h.start();
    auto c = h.controller(TestController::defaultHello(), false);

    c->send(HelperMessage{HelperMessage::SmartPlan{phrases("plums", "figs")}});
    ASSERT_TRUE(c->waitFor([](const TestController::State& s) { return !s.all<HelperMessage::SmartPlanResult>().empty(); }, 30));
    const auto plan = c->state().all<HelperMessage::SmartPlanResult>().back().plan;
    ASSERT_EQ(plan.method, Method::accessibility) << plan.detail;
    // The first plan of a new planner gets id 1; the commit below has to send it back.
    EXPECT_EQ(plan.id, 1u);
    EXPECT_EQ(plan.selectedText(), "plums \U0001F600 and figs");
    // The end index is inclusive. Each chosen word needs a rectangle with some width, since the
    // preview is drawn from these.
    for (auto k = plan.start; k <= plan.end; ++k) EXPECT_GT(plan.words[std::size_t(k)].rect.width(), 0) << k;

    // The range is given as word indexes into the plan, not as character offsets.
    c->send(HelperMessage{HelperMessage::SmartCommit{plan.id, std::uint32_t(plan.start), std::uint32_t(plan.end)}});
    ASSERT_TRUE(c->waitFor([](const TestController::State& s) { return !s.all<HelperMessage::SmartSelectResult>().empty(); }, 30));
    const auto result = c->state().all<HelperMessage::SmartSelectResult>().back().result;
    EXPECT_EQ(result.method, Method::accessibility);
    // A commit's detail is the selected text, a separator and the outcome of the read-back,
    // whereas the direct selector above reports the text alone.
    EXPECT_EQ(result.detail, "plums \U0001F600 and figs · checked: AX range matches");
    EXPECT_TRUE(fixtureSelected("plums \U0001F600 and figs")) << desktop->selection();

    // An old id has expired.
    c->send(HelperMessage{HelperMessage::SmartCommit{plan.id + 1, 0, 0}});
    // The first commit's result stays in the list, so a test for "not empty" would pass at once;
    // waiting for two makes back() the new answer.
    ASSERT_TRUE(c->waitFor([](const TestController::State& s) { return s.all<HelperMessage::SmartSelectResult>().size() == 2; }, 30));
    EXPECT_EQ(c->state().all<HelperMessage::SmartSelectResult>().back().result.detail, "That preview expired; try again.");

    c->send(HelperMessage{HelperMessage::SmartContext{""}});
    ASSERT_TRUE(c->waitFor([](const TestController::State& s) { return !s.all<HelperMessage::SmartContextResult>().empty(); }, 30));
    const auto context = c->state().all<HelperMessage::SmartContextResult>().back();
    EXPECT_NE(context.text.find("The meeting moved to Friday."), std::string::npos) << context.text;
    EXPECT_FALSE(context.appName.empty());
}

// A clipboard whose primary selection is never there, so the read-back takes the copy chord.
struct NoPrimary final : Clipboard {
    // Must be set before use, since the forwarding methods call through it without a check.
    std::shared_ptr<Clipboard> real;
    std::uint64_t changeCount() override { return real->changeCount(); }
    std::optional<ClipboardContents> save() override { return real->save(); }
    std::optional<std::string> text() override { return real->text(); }
    std::optional<std::string> primaryText() override { return std::nullopt; }
    bool restore(const ClipboardContents& c) override { return real->restore(c); }
    // Reports success without touching the real primary selection, as does restorePrimary.
    bool clearPrimary() override { return true; }
    bool restorePrimary(const std::optional<std::string>&) override { return true; }
};

TEST(SmartDesktop, ClicksOnAnAppWithoutAccessibility) {
    // NO_AT_BRIDGE keeps GTK off the accessibility bus. env replaces itself with Python, so the
    // pid returned is that of the process owning the window.
    desktop->plain = desktop->bus.spawn({"/usr/bin/env", "NO_AT_BRIDGE=1", "/usr/bin/python3", Desktop::script(),
                                         (desktop->dir / "plain").string()});
    const auto window = desktop->windowOf(desktop->plain);
    ASSERT_NE(window, 0u);
    // The plain window at the top, the accessible one below it: both show the same words, the
    // plain one first in reading order.
    auto placer = makeEwmhWindowSystem(desktop->xvfb.display());
    placer->setPosition(desktop->windowOf(desktop->fixture), {0, 420});
    placer->setPosition(window, {0, 0});
    desktop->windows.activate(window);
    ASSERT_TRUE(TestDesktop::waitFor([&] { return desktop->windows.activeWindow() == window; }, 10));
    ASSERT_TRUE(TestDesktop::waitFor([&] { return !desktop->selection("plain").empty(); }, 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // drawn

    // Something copied before, in two formats.
    ASSERT_EQ(desktop->xvfb.run({"/bin/sh", "-c", "printf 'kept before' | xclip -selection clipboard -i"}), 0);
    // xclip takes over the clipboard in its own time; planning must not start until its text can
    // be read, or there would be nothing to restore.
    ASSERT_TRUE(TestDesktop::waitFor([&] { return desktop->clipboard->text() == "kept before"; }, 5));

    auto smart = desktop->services();
    auto noPrimary = std::make_shared<NoPrimary>();
    noPrimary->real = desktop->clipboard;
    smart->clipboard = noPrimary;
    // Planned as without the permission: the accessible fixture behind holds the same words.
    smart->trusted = [] { return false; };
    auto planner = SmartPlanner::make(smart);
    // Both sizes are equal and the origin is 0,0, so a word found at a pixel in the frame is
    // clicked at the same screen coordinate.
    const HelperDisplayMapping same{{1280, 800}, {0, 0}, {1280, 800}};
    const auto plan = planner->plan(phrases("Bring the quarterly"), same, desktop->frame());
    ASSERT_EQ(plan.method, Method::ocr) << plan.detail;
    EXPECT_EQ(plan.selectedText(), "Bring the quarterly");

    auto injector = makeXTestInputInjector(desktop->xvfb.display());
    // The injector needs the mapping the plan was made with, or the clicks would land away from
    // the words.
    injector->setMapping(same);
    std::promise<SmartSelectResult> answer;
    planner->commit(plan.id, std::uint32_t(plan.start), std::uint32_t(plan.end), injector,
                    [&](const SmartSelectResult& r) { answer.set_value(r); });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto result = future.get();
    EXPECT_EQ(result.method, Method::ocr);
    EXPECT_EQ(result.appName, "screen");
    // Compares the part before the separator; if there is none, find gives npos and substr keeps
    // the whole detail.
    EXPECT_EQ(result.detail.substr(0, result.detail.find(" · ")), "Bring the quarterly") << result.detail;
    EXPECT_NE(result.detail.find("checked:"), std::string::npos) << result.detail;
    EXPECT_TRUE(fixtureSelected("Bring the quarterly", "plain")) << desktop->selection("plain");

    // What was copied before is back, as another program reads it.
    std::string out;
    // Reads through xclip, a separate X client, and retries so that a restore still settling can
    // show up. Each try replaces out, so a failure prints the last text read.
    ASSERT_TRUE(TestDesktop::waitFor(
        [&] {
            const auto file = desktop->dir / "xclip.out";
            desktop->xvfb.run({"/bin/sh", "-c", "xclip -selection clipboard -o > " + file.string()});
            out = readFile(file);
            return out == "kept before";
        },
        10))
        << out;
}

// The phrase only in an app's second window, which its first one covers: the window holding it is
// the one brought forward, as the window manager reports it, by the selector, the planner and the
// commit alike.
TEST(SmartDesktop, TheWindowHoldingThePhraseIsRaised) {
    const auto report = desktop->dir / "two";
    desktop->two = desktop->bus.spawn({"/usr/bin/python3", Desktop::script(), report.string(), "two"});
    std::uint32_t first = 0, second = 0;
    ASSERT_TRUE(TestDesktop::waitFor(
        [&] {
            // Either file may still be empty while the fixture starts. Returning early matters
            // because stoul throws on an empty string.
            const auto a = readFile(report.string() + ".xid1"), b = readFile(report.string() + ".xid2");
            if (a.empty() || b.empty()) return false;
            first = std::uint32_t(std::stoul(a));
            second = std::uint32_t(std::stoul(b));
            return true;
        },
        30));
    auto& ax = *desktop->accessibility;
    // Existing X windows are not enough: both must also appear as children of the application on
    // the accessibility bus before a search can reach them.
    ASSERT_TRUE(TestDesktop::waitFor(
        [&] {
            auto app = ax.application(desktop->two);
            return app && ax.children(*app).size() == 2;
        },
        30));
    // Overlapping, the first in front: their frames tell them apart.
    auto placer = makeEwmhWindowSystem(desktop->xvfb.display());
    placer->setPosition(second, {0, 0});
    placer->setPosition(first, {120, 90});
    // Run again before the selector, the plan and the commit. Each of them leaves the second
    // window in front, so without this reset the next check would pass even if nothing were
    // raised.
    const auto bringFirst = [&] {
        desktop->windows.activate(first);
        return TestDesktop::waitFor([&] { return desktop->windows.activeWindow() == first; }, 10);
    };
    ASSERT_TRUE(bringFirst());

    auto smart = desktop->services();
    auto selector = SmartSelector::make(smart);
    const auto r = selectNow(*selector, phrases("purple elephant"));
    EXPECT_EQ(r.method, Method::accessibility) << r.detail;
    EXPECT_TRUE(TestDesktop::waitFor([&] { return desktop->windows.activeWindow() == second; }, 10))
        << "active " << desktop->windows.activeWindow() << ", first " << first << ", second " << second;
    EXPECT_TRUE(fixtureSelected("purple elephant", "two.second")) << desktop->selection("two.second");

    ASSERT_TRUE(bringFirst());
    auto planner = SmartPlanner::make(smart);
    const HelperDisplayMapping same{{1280, 800}, {0, 0}, {1280, 800}};
    // No frame is handed over, so there is no picture to recognise and the words have to come from
    // accessibility.
    const auto plan = planner->plan(phrases("elephant dances"), same, nullptr);
    ASSERT_EQ(plan.method, Method::accessibility) << plan.detail;
    EXPECT_TRUE(TestDesktop::waitFor([&] { return desktop->windows.activeWindow() == second; }, 10));
    // Measured where it is seen: the words lie inside the second window's frame, not the first's.
    const auto frame = placer->frame(second);
    ASSERT_TRUE(frame);
    for (auto k = plan.start; k <= plan.end; ++k) {
        const auto& rect = plan.words[std::size_t(k)].rect;
        EXPECT_GT(rect.width(), 0) << k;
        EXPECT_TRUE(frame->contains(rect.origin)) << k;
    }

    ASSERT_TRUE(bringFirst());
    std::promise<SmartSelectResult> answer;
    // No injector is given: this plan came from accessibility, so the commit sets the range
    // without clicks. The plan also has to stay usable after the first window was put back in
    // front.
    planner->commit(plan.id, std::uint32_t(plan.start), std::uint32_t(plan.end), nullptr,
                    [&](const SmartSelectResult& result) { answer.set_value(result); });
    auto future = answer.get_future();
    ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(future.get().detail, "elephant dances. · checked: AX range matches");
    EXPECT_TRUE(TestDesktop::waitFor([&] { return desktop->windows.activeWindow() == second; }, 10));
    EXPECT_TRUE(fixtureSelected("elephant dances.", "two.second")) << desktop->selection("two.second");
}

} // namespace
