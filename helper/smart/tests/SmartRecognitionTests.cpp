#include "helper/smart/DesktopSmartPlanner.hpp"
#include "helper/smart/SmartSelector.hpp"
#include "helper/smart/SmartTexts.hpp"
#include "helper/smart/tests/SmartFixture.hpp"
#include "helper/control/InputDeviceSink.hpp"
#include "platform/atspi/AtspiAccessibility.hpp"
#include "platform/clipboard/Clipboard.hpp"
#include "platform/ocr/testing/RenderedText.hpp"
#include "platform/x11/EwmhWindowSystem.hpp"
#include "platform/wayland/PipeWireScreenGrabber.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace veltrik;
using namespace veltrik::smarttest;

namespace {

bool near(const Rect& a, const Rect& b, double tolerance = 3) {
    return std::abs(a.minX() - b.minX()) <= tolerance && std::abs(a.minY() - b.minY()) <= tolerance &&
           std::abs(a.maxX() - b.maxX()) <= tolerance && std::abs(a.maxY() - b.maxY()) <= tolerance;
}

std::vector<std::string> texts(const std::vector<std::vector<OCRWord>>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        std::string joined;
        for (const auto& w : line) joined += (joined.empty() ? "" : " ") + w.text;
        out.push_back(joined);
    }
    return out;
}

struct RecognitionTest : SmartFixture {};

// The screen cast's picture now, as the stream's pixels.
PixelBufferRef screenPicture(ScreenGrabber& grabber) {
    grabber.processEvents();
    const ScreenImage image = grabber.grab();
    auto frame = std::make_shared<PixelBuffer>(PixelFormat::bgra, image.width, image.height);
    for (int y = 0; y < image.height; ++y)
        std::memcpy(frame->plane(0) + std::ptrdiff_t(y) * frame->stride(0), image.data + std::ptrdiff_t(y) * image.stride,
                    std::size_t(image.width) * 4);
    return frame;
}

// What a text fixture reports of its selection ("start<TAB>end<TAB>text").
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(RecognitionTest, RowsThenLeftToRight) {
    // Centres at 0.500, 0.508 and 0.516 of the height: the first two are one row.
    auto frame = std::make_shared<const PixelBuffer>(PixelFormat::bgra, 1000, 1000);
    ocr->setLines({recognizedLine("right", 300, 490), recognizedLine("left", 100, 498),
                   recognizedLine("below", 50, 506), recognizedLine("top", 900, 10)});
    EXPECT_EQ(texts(SmartSelector::recognizeText(*services(), *frame)),
              (std::vector<std::string>{"top", "left", "right", "below"}));
}

TEST_F(RecognitionTest, PunctuationJoinsTheWordButNotItsBox) {
    ocr->setLines({recognizedLine("Hello, world", 0, 0), recognizedLine("said \u201cyes\u201d. ok", 0, 40),
                   recognizedLine(" - ", 0, 80)});
    const auto lines = SmartSelector::recognizeText(*services(), *frame());
    ASSERT_EQ(lines.size(), 2u); // a line without words is left out
    ASSERT_EQ(lines[0].size(), 2u);
    EXPECT_EQ(lines[0][0].text, "Hello,");
    EXPECT_EQ(lines[0][0].rect, (Rect{{0, 0}, {50, 20}}));
    EXPECT_EQ(lines[0][0].lastGlyph, (Rect{{40, 0}, {10, 20}}));
    EXPECT_EQ(lines[0][0].firstGlyph, (Rect{{0, 0}, {10, 20}}));
    // Punctuation opening a token joins its first word, never a word inside the token.
    EXPECT_EQ(texts(lines)[1], "said \u201cyes\u201d. ok");
    // A mark that opens no token (a scroll bar read as "=") stays out.
    ocr->setLines({recognizedLine("tail -f /var/log/syslog.1 | grep (see above) =x", 0, 0)});
    const auto path = SmartSelector::recognizeText(*services(), *frame());
    EXPECT_EQ(texts(path), (std::vector<std::string>{"tail -f /var/ log/ syslog. 1 grep (see above) x"}));
    ASSERT_EQ(path[0].size(), 10u);
    EXPECT_EQ(path[0][2].rect, (Rect{{90, 0}, {30, 20}}));
    EXPECT_EQ(path[0][2].firstGlyph, (Rect{{90, 0}, {10, 20}}));
}

TEST_F(RecognitionTest, OnlyPhrasesWithAFrameAreRecognised) {
    ocr->setLines({recognizedLine("hello there", 0, 0)});
    EXPECT_FALSE(SmartSelector::selectByOCR(*services(), target(SmartTargetKind::lastSentence), frame()));
    EXPECT_FALSE(SmartSelector::selectByOCR(*services(), phrases("hello"), nullptr));
    EXPECT_EQ(ocr->calls(), 0);
    EXPECT_FALSE(SmartSelector::selectByOCR(*services(), phrases("goodbye"), frame()));
    EXPECT_EQ(ocr->calls(), 1);
    std::string longLine;
    for (int i = 0; i < 24; ++i) longLine += "word" + std::to_string(i) + " ";
    ocr->setLines({recognizedLine(longLine, 0, 0)});
    const auto r = SmartSelector::selectByOCR(*services(), phrases("word0 word1 word2", "word22 word23"), frame());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->appName, "screen");
    EXPECT_EQ(r->detail.size(), 60u + 5u + 25u);
}

// Real recognition of text drawn with Cairo.
TEST_F(RecognitionTest, TesseractOnRenderedText) {
    RenderedText page(1000, 300);
    const double y1 = 60;
    const Rect hello = page.extents("Hello", 30, y1);
    page.draw("Hello, wide world", 30, y1);
    // Two columns whose lines share their centres.
    page.draw("Left column", 30, 180);
    page.draw("Right column", 640, 182);
    page.draw("Left again", 30, 240);
    page.draw("Right again", 640, 238);
    auto s = std::make_shared<SmartServices>(*services());
    s->recognizer = TextRecognizer::tesseract();
    const auto lines = SmartSelector::recognizeText(*s, *page.picture());
    EXPECT_EQ(texts(lines), (std::vector<std::string>{"Hello, wide world", "Left column", "Right column", "Left again", "Right again"}));
    ASSERT_FALSE(lines.empty());
    ASSERT_EQ(lines[0].size(), 3u);
    const auto& first = lines[0][0];
    EXPECT_EQ(first.text, "Hello,");
    EXPECT_TRUE(near(first.rect, hello)) << first.rect.minX() << "," << first.rect.minY() << " " << first.rect.width()
                                         << "x" << first.rect.height();
    ASSERT_TRUE(first.lastGlyph);
    EXPECT_TRUE(near(*first.lastGlyph, page.extents("o", 30 + page.advance("Hell"), y1)));
    EXPECT_TRUE(near(lines[0][2].rect, page.extents("world", 30 + page.advance("Hello, wide "), y1)));

    // The drag points of a phrase fall inside its first and last words.
    auto command = phrases("wide world");
    auto r = SmartSelector::selectByOCR(*s, command, page.picture());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->detail, "wide world");
    EXPECT_TRUE(lines[0][1].rect.contains(r->startPoint));
    EXPECT_TRUE(lines[0][2].rect.contains(r->endPoint));
}

// On GNOME's Wayland session: the phrase is read from the compositor's screen cast, and the answer's
// points, sent through the remote-desktop input, select it in a native text view as in an X one
// through XWayland: as the drag a controller makes, and as a commit's click and Shift-click.
TEST(WaylandRecognition, APhraseReadFromTheScreenCastIsSelectedThroughTheWaylandInput) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    const char* source = std::getenv("VELTRIK_SOURCE_DIR");
    if (!source) GTEST_SKIP() << "VELTRIK_SOURCE_DIR names no source tree";
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        const char* backend;
        bool shiftClick;
    };
    for (const Case& c : {Case{"GTK 4 text view, drag", {"gtk4"}, "GDK_BACKEND=wayland", false},
                          Case{"X text view, drag", {}, "GDK_BACKEND=x11", false},
                          Case{"GTK 4 text view, click and Shift-click", {"gtk4"}, "GDK_BACKEND=wayland", true},
                          Case{"X text view, click and Shift-click", {}, "GDK_BACKEND=x11", true}}) {
        SCOPED_TRACE(c.name);
        MutterDesktop desktop;
        desktop.exportToProcess(); // PipeWire finds its socket through the environment
        const auto report = desktop.runtimeDir() / "selection";
        std::vector<std::string> argv{"/usr/bin/python3", std::string(source) + "/helper/smart/testing/text_fixture.py",
                                      report.string()};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        desktop.spawn(argv, {c.backend}, "text_fixture.log");
        const auto selection = [&] { return fileText(report); };
        ASSERT_TRUE(MutterDesktop::waitFor([&] { return !selection().empty(); })) << desktop.childLog("text_fixture.log");

        auto grabber = openPipeWireScreenGrabber({.session = {.busAddress = desktop.busAddress()}});
        SmartServices services;
        services.recognizer = TextRecognizer::tesseract();
        const auto command = SmartFixture::phrases("quarterly numbers");
        std::optional<SmartSelectResult> found, before;
        // The window draws itself, and mutter places it, a moment after it maps: the answer counts
        // once two pictures in a row give it.
        MutterDesktop::waitFor(
            [&] {
                const auto frame = screenPicture(*grabber);
                before = found;
                found = SmartSelector::selectByOCR(services, command, frame);
                return found && before && found->startPoint == before->startPoint && found->endPoint == before->endPoint;
            },
            15);
        ASSERT_TRUE(found) << "the phrase was not read from the screen";

        auto injector = makeMutterInputInjector(ownMutterSessions({.busAddress = desktop.busAddress()}));
        injector->setMapping({{double(grabber->width()), double(grabber->height())}, {0, 0},
                              {double(grabber->width()), double(grabber->height())}});
        const Point a = found->startPoint, b = found->endPoint;
        using B = HelperMouseButton;
        using E = HelperInputEvent;
        const std::vector<E> drag{{E::MouseMove{a.x, a.y}}, {E::MouseButton{B::left, true, a.x, a.y}},
                                  {E::MouseMove{(a.x + b.x) / 2, (a.y + b.y) / 2}}, {E::MouseMove{b.x, b.y}},
                                  {E::MouseButton{B::left, false, b.x, b.y}}};
        // Shift is the controller's key code 56.
        const std::vector<E> shiftClick{{E::MouseMove{a.x, a.y}}, {E::MouseButton{B::left, true, a.x, a.y}},
                                        {E::MouseButton{B::left, false, a.x, a.y}}, {E::Key{56, true, {}}},
                                        {E::MouseMove{b.x, b.y}}, {E::MouseButton{B::left, true, b.x, b.y}},
                                        {E::MouseButton{B::left, false, b.x, b.y}}, {E::Key{56, false, {}}}};
        for (const E& e : c.shiftClick ? shiftClick : drag) {
            injector->handle(e);
            // A commit pauses between its events; a second click at once would be a double click.
            if (c.shiftClick) {
                injector->sync();
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        injector->sync();
        // From the phrase's first letter into its last word: how far into that word the end point
        // reaches is the recogniser's box of the last letter, as on X.
        EXPECT_TRUE(MutterDesktop::waitFor([&] { return selection().find("\tquarterly numbe") != std::string::npos; }))
            << selection();
    }
}

// A native Wayland editor (GTK 4) on GNOME's session: no window list shows it and no X window is
// active, yet its accessibility says its window is active and holds the text. The phrase is
// planned and committed through its accessibility, and, where that is not allowed, from the
// screen cast with clicks through the Wayland input; asked again at once, a commit works again.
TEST(WaylandRecognition, ANativeEditorsPhraseIsCommittedThroughItsAccessibilityAndFromTheScreen) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    const char* source = std::getenv("VELTRIK_SOURCE_DIR");
    if (!source) GTEST_SKIP() << "VELTRIK_SOURCE_DIR names no source tree";
    MutterDesktop desktop;
    desktop.exportToProcess();
    desktop.spawn({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}, {}, "a11y.log");
    ASSERT_TRUE(MutterDesktop::waitFor([&] {
        return desktop.run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                            "org.a11y.Bus.GetAddress"}) == 0;
    })) << desktop.childLog("a11y.log");
    const auto report = desktop.runtimeDir() / "selection";
    const pid_t editor = desktop.spawn({"/usr/bin/python3", std::string(source) + "/helper/smart/testing/text_fixture.py",
                                        report.string(), "gtk4"},
                                       {"GDK_BACKEND=wayland", "NO_AT_BRIDGE=", "GTK_A11Y=atspi"}, "text_fixture.log");
    ASSERT_TRUE(MutterDesktop::waitFor([&] { return !fileText(report).empty(); })) << desktop.childLog("text_fixture.log");

    auto smart = std::make_shared<SmartServices>();
    smart->accessibility = makeAtspiAccessibility();
    smart->windows = makeEwmhWindowSystem(desktop.x11Display());
    smart->ownPid = std::int32_t(::getpid());
    bool trusted = true;
    smart->trusted = [&trusted] { return trusted; };
    smart->recognizer = TextRecognizer::tesseract();
    smart->clipboard = Clipboard::x11(desktop.x11Display());
    smart->worker = std::make_shared<InlineExecutor>();
    smart->sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    auto grabber = openPipeWireScreenGrabber({.session = {.busAddress = desktop.busAddress()}});
    auto injector = makeMutterInputInjector(ownMutterSessions({.busAddress = desktop.busAddress()}));
    DesktopSmartPlanner planner(smart);
    bool pictureAtCommit = false;
    std::vector<std::string> lines;
    planner.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    const auto command = SmartFixture::phrases("quarterly numbers");
    struct Row {
        const char* name;
        bool trusted;
        SmartSelectResult::Method method;
        std::string detail;
    };
    using Method = SmartSelectResult::Method;
    // mutter gives a window that maps with no user action no focus: until the user clicks in it,
    // nothing is in front. Then the stream's picture still showing the words stands for it, and
    // nothing else does. The selection read back is the plan's (with the period where the plan
    // took it).
    planner.currentPicture = [&]() -> std::pair<PixelBufferRef, HelperDisplayMapping> {
        if (!pictureAtCommit) return {};
        auto frame = screenPicture(*grabber);
        return {frame, {{double(frame->width()), double(frame->height())}, {0, 0},
                        {double(frame->width()), double(frame->height())}}};
    };
    for (const Row& row : {Row{"nothing in front, nor a picture", false, Method::none,
                               std::string(SmartTexts::noWindowForText)},
                           Row{"nothing in front, the picture showing the words", false, Method::ocr,
                               "quarterly numbers"},
                           Row{"through its accessibility", true, Method::accessibility, "quarterly numbers"},
                           Row{"from the screen", false, Method::ocr, "quarterly numbers"}}) {
        SCOPED_TRACE(row.name);
        trusted = row.trusted;
        pictureAtCommit = row.method != Method::none;
        if (row.trusted && smart->frontmostPid() != editor) {
            // The user clicks in the editor's window, which comes forward.
            const auto frame = screenPicture(*grabber);
            injector->setMapping({{double(frame->width()), double(frame->height())}, {0, 0},
                                  {double(frame->width()), double(frame->height())}});
            const auto at = SmartSelector::selectByOCR(*smart, command, frame);
            ASSERT_TRUE(at);
            using E = HelperInputEvent;
            injector->handle({E::MouseMove{at->startPoint.x, at->startPoint.y}});
            injector->handle({E::MouseButton{HelperMouseButton::left, true, at->startPoint.x, at->startPoint.y}});
            injector->handle({E::MouseButton{HelperMouseButton::left, false, at->startPoint.x, at->startPoint.y}});
            injector->sync();
            ASSERT_TRUE(MutterDesktop::waitFor([&] { return smart->frontmostPid() == editor; }))
                << "front " << smart->frontmostPid() << ", editor " << editor;
        }
        SmartPlan plan;
        HelperDisplayMapping mapping;
        // The window draws itself a moment after it maps.
        MutterDesktop::waitFor(
            [&] {
                const auto frame = screenPicture(*grabber);
                mapping = {{double(frame->width()), double(frame->height())}, {0, 0},
                           {double(frame->width()), double(frame->height())}};
                plan = planner.plan(command, mapping, frame);
                return plan.found();
            },
            15);
        ASSERT_EQ(plan.method, row.method == Method::none ? Method::ocr : row.method) << plan.detail;
        injector->setMapping(mapping);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE("commit " + std::to_string(attempt));
            std::optional<SmartSelectResult> result;
            planner.commit(plan.id, plan.start, plan.end, injector, [&](const SmartSelectResult& r) { result = r; });
            ASSERT_TRUE(result);
            EXPECT_EQ(result->method, row.method) << result->detail;
            if (row.method == Method::none) {
                EXPECT_EQ(result->detail, row.detail);
                continue;
            }
            EXPECT_EQ(result->detail.rfind(row.detail, 0), 0u) << result->detail;
            EXPECT_NE(result->detail.find(" \u00b7 checked: "), std::string::npos)
                << result->detail << ::testing::PrintToString(lines);
            EXPECT_TRUE(MutterDesktop::waitFor([&] { return fileText(report).find("\tquarterly numbers") != std::string::npos; }))
                << fileText(report);
        }
    }
}

} // namespace
