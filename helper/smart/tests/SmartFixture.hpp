/*
 * Builds a small desktop in memory, with two apps backed by real child processes, for tests that
 * plan or select text. SetUp() checks that both children started and then calls reset(), which
 * builds the window list and the accessibility tree around their pids. services() packs the fakes
 * into a SmartServices whose callbacks read this fixture, so trust, pointer and time can be
 * changed after it is handed out. The tree and window list are taken as they stand at that call,
 * so services() must be called again after reset(). Time comes from a manual clock, and work runs
 * inline by default, so results do not depend on real waiting.
 */
#pragma once

#include "core/dispatch/WorkerPool.hpp"
#include "helper/control/InputInjector.hpp"
#include "helper/smart/SmartServices.hpp"
#include "platform/atspi/MemoryAccessibility.hpp"
#include "platform/clipboard/MemoryClipboard.hpp"
#include "platform/ocr/MemoryTextRecognizer.hpp"
#include "platform/windows/MemoryWindowSystem.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veltrik {
// Readable failures.
inline void PrintTo(const SmartSelectResult& r, std::ostream* os) {
    *os << "{method " << int(r.method) << ", \"" << r.appName << "\", \"" << r.detail << "\", (" << r.startPoint.x
        << ", " << r.startPoint.y << ")-(" << r.endPoint.x << ", " << r.endPoint.y << ")}";
}
} // namespace veltrik

namespace veltrik::smarttest {

// Processes that really run, so that they count as running applications.
struct Sleepers {
    // Holds just the children that started, so it can be shorter than the number asked for;
    // SetUp() checks the size before it uses the entries.
    std::vector<pid_t> pids;
    explicit Sleepers(int n) {
        for (int i = 0; i < n; ++i) {
            // posix_spawnp takes an argv of non-const char pointers, so the words are writable
            // arrays instead of string literals. The children end by themselves after 60 seconds.
            char sleep[] = "sleep", seconds[] = "60";
            char* argv[] = {sleep, seconds, nullptr};
            pid_t pid = -1;
            if (::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ) == 0) pids.push_back(pid);
        }
    }
    ~Sleepers() {
        // The signal comes first, so that waitpid returns soon instead of waiting out the sleep;
        // the wait then reaps the child and leaves no zombie.
        for (auto pid : pids) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// A clock that moves only when slept on, and by `tick` at every reading.
struct ManualClock {
    std::atomic<std::int64_t> micros{0};
    // Microseconds added by one reading. At zero the readings stand still; a positive value lets a
    // loop that polls the clock run into its time limit without real waiting.
    std::atomic<std::int64_t> tick{0};
    std::chrono::steady_clock::time_point now() {
        // fetch_add returns the value before the step, so tick is added again to give the time
        // after it: from 0 with a tick of 1000, the first reading is 1000 microseconds.
        return std::chrono::steady_clock::time_point(std::chrono::microseconds(micros.fetch_add(tick) + tick));
    }
    void sleep(std::chrono::milliseconds d) { micros += std::chrono::duration_cast<std::chrono::microseconds>(d).count(); }
    // Rounds down to whole milliseconds, and unlike now() does not move the clock.
    std::int64_t ms() const { return micros / 1000; }
};

// Records what it is asked to post, with the clock's time; tests give it the app's reaction.
class RecordingInjector final : public InputInjector {
public:
    explicit RecordingInjector(ManualClock& clock) : clock_(clock) {}
    struct Posted {
        HelperInputEvent event;
        std::int64_t atMs = 0;
    };
    // Runs on the thread that called handle(), after the event has been recorded; it may be left
    // empty.
    std::function<void(const HelperInputEvent&)> react;

    void setMapping(const HelperDisplayMapping&) override {}
    void handle(const HelperInputEvent& event) override {
        {
            // The lock covers just the recording. It is released before react runs, because react
            // may call posted() or handle(), and locking this mutex twice on one thread is not
            // allowed.
            std::lock_guard hold(lock_);
            posted_.push_back({event, clock_.ms()});
        }
        if (react) react(event);
    }
    void releaseAll() override {}
    // Returns a copy, so a test can walk through it while further events are recorded.
    std::vector<Posted> posted() {
        std::lock_guard hold(lock_);
        return posted_;
    }
    // Keeps the key events in the order they were posted and drops the other kinds; locking is
    // left to posted().
    std::vector<HelperInputEvent::Key> keys() {
        std::vector<HelperInputEvent::Key> out;
        for (const auto& p : posted())
            if (auto* k = std::get_if<HelperInputEvent::Key>(&p.event.value)) out.push_back(*k);
        return out;
    }

private:
    // A reference, so the clock must outlive the injector; the fixture declares its clock first
    // for that reason.
    ManualClock& clock_;
    std::mutex lock_;
    std::vector<Posted> posted_;
};

// Runs posted work at once on the calling thread.
struct InlineExecutor final : Executor {
    bool post(std::function<void()> work) override {
        // The work has finished when post() returns, so a test can check a callback's result on
        // the next line.
        work();
        return true;
    }
    bool isCurrent() const override { return true; }
};

// An accessibility tree, a window list, recognised lines and a clipboard, all in memory, with
// two running apps ("Notes" in front, then "Mail") whose windows hold nothing yet.
struct SmartFixture : ::testing::Test {
    // Declared first and so destroyed last: the processes run for as long as the other members
    // exist.
    Sleepers running{2};
    ManualClock clock;
    std::shared_ptr<MemoryAccessibility> ax = std::make_shared<MemoryAccessibility>();
    std::shared_ptr<MemoryWindowSystem> desktop = std::make_shared<MemoryWindowSystem>();
    std::shared_ptr<MemoryTextRecognizer> ocr = std::make_shared<MemoryTextRecognizer>();
    std::shared_ptr<MemoryClipboard> clipboard = std::make_shared<MemoryClipboard>();
    std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>(clock);
    // Read through a callback at the time of use, like pointer, so a change also reaches services
    // made earlier.
    bool trusted = true;
    std::optional<Point> pointer;
    std::int32_t notes = 0, mail = 0;
    std::int64_t notesApp = 0, mailApp = 0, notesWindow = 0, mailWindow = 0;

    void SetUp() override {
        ASSERT_EQ(running.pids.size(), 2u);
        notes = running.pids[0];
        mail = running.pids[1];
        reset();
    }

    // A fresh tree and window list, as SetUp leaves them.
    void reset() {
        // The tree and the window list are replaced, not emptied. The clock, recognizer,
        // clipboard, injector, trust and pointer keep their state.
        ax = std::make_shared<MemoryAccessibility>();
        desktop = std::make_shared<MemoryWindowSystem>();
        desktop->names = {{notes, "Notes"}, {mail, "Mail"}};
        // Windows are appended front to back, so Notes lies above Mail.
        addWindow(10, notes, Rect{{0, 0}, {800, 600}});
        addWindow(20, mail, Rect{{100, 100}, {800, 600}});
        desktop->frontmost = notes;
        desktop->focused = {{notes, 10}, {mail, 20}};
        desktop->classes = {{10, {"notes", "Notes"}}, {20, {"mail", "Mail"}}};
        notesApp = addNode(notes, "AXApplication", 0);
        ax->setApplication(notes, notesApp);
        // The element has the same frame as window 10 in the list, which lets a text's window be
        // matched to a listed one by its geometry.
        notesWindow = addNode(notes, "AXWindow", notesApp, Rect{{0, 0}, {800, 600}});
        mailApp = addNode(mail, "AXApplication", 0);
        ax->setApplication(mail, mailApp);
        mailWindow = addNode(mail, "AXWindow", mailApp, Rect{{100, 100}, {800, 600}});
    }

    void addWindow(std::uint32_t id, std::int32_t pid, Rect bounds) {
        MemoryWindowSystem::Window w;
        w.entry = {id, pid, 0, std::nullopt, bounds};
        w.frame = bounds;
        desktop->stack.push_back(w);
    }

    // A text element under a parent; with a selection it counts as selectable.
    std::int64_t addText(std::int64_t parent, std::string text, std::string role = "AXTextArea") {
        MemoryAccessibility::Node n;
        // The pid comes from the parent, so the parent must already be in the tree. No frame is
        // set; tests that need one for hit testing add it themselves.
        n.pid = ax->node(parent).pid;
        n.role = std::move(role);
        n.value = AccessibleValue{std::move(text)};
        n.selection = TextRange{0, 0};
        n.parent = parent;
        return ax->add(std::move(n));
    }
    std::int64_t addNode(std::int32_t pid, std::string role, std::int64_t parent, std::optional<Rect> frame = {}) {
        MemoryAccessibility::Node n;
        n.pid = pid;
        n.role = std::move(role);
        n.frame = frame;
        n.parent = parent;
        return ax->add(std::move(n));
    }
    std::int64_t addGroup(std::int64_t parent, std::string role = "AXGroup") {
        return addNode(ax->node(parent).pid, std::move(role), parent);
    }

    std::shared_ptr<const SmartServices> services(std::shared_ptr<Executor> worker = std::make_shared<InlineExecutor>()) {
        auto s = std::make_shared<SmartServices>();
        s->accessibility = ax;
        s->windows = desktop;
        s->ownPid = std::int32_t(::getpid());
        // The callbacks capture this fixture, so the services must not be used after the test
        // ends.
        s->trusted = [this] { return trusted; };
        s->pointer = [this] { return pointer; };
        s->recognizer = ocr;
        s->clipboard = clipboard;
        s->worker = std::move(worker);
        s->now = [this] { return clock.now(); };
        s->sleep = [this](std::chrono::milliseconds d) { clock.sleep(d); };
        return s;
    }

    // A frame for the recognizer fake, which ignores its pixels.
    static PixelBufferRef frame() { return std::make_shared<const PixelBuffer>(PixelFormat::bgra, 64, 48); }

    static SmartVoiceCommand phrases(std::string start, std::string end = {}, SmartUnit unit = SmartUnit::range,
                                     std::string hint = {}) {
        SmartVoiceCommand c;
        c.target = SmartTargetKind::phrases;
        c.startPhrase = std::move(start);
        c.endPhrase = std::move(end);
        c.unit = unit;
        c.appHint = std::move(hint);
        return c;
    }
    static SmartVoiceCommand target(SmartTargetKind kind, SmartUnit unit = SmartUnit::range) {
        SmartVoiceCommand c;
        c.target = kind;
        c.unit = unit;
        return c;
    }
};

// One recognised line of words, each word a box of 10 pixels a character at the given height,
// with a box for every character.
inline RecognizedLine recognizedLine(const std::string& text, double x, double y, double charWidth = 10,
                                     double height = 20) {
    RecognizedLine line;
    line.text = text;
    std::int64_t i = 0;
    for (char c : text) {
        // A space gets no glyph, but the index still advances, so offsets match the text: in "a b"
        // at x 0, "b" has offset 2 and its box starts at 20. Bytes are counted, which fits ASCII
        // text.
        if (c != ' ') line.glyphs.push_back({{i, 1}, Rect{{x + double(i) * charWidth, y}, {charWidth, height}}});
        ++i;
    }
    // The line's box does count the spaces: "a b" is 30 wide at the default width.
    line.box = Rect{{x, y}, {double(text.size()) * charWidth, height}};
    return line;
}

} // namespace veltrik::smarttest
