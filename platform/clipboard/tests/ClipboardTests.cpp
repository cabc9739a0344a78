/*
 * Runs the X11 clipboard against a virtual X server of its own, with xclip as the other program.
 * The cases copy or select with xclip and read through the Clipboard, then restore through it and
 * paste with xclip, so both reading and serving are covered. Changes made by another process
 * arrive asynchronously, which is why many checks are polled with eventually(). The last case uses
 * a display without a server and expects each call to fail without throwing.
 */
#include "platform/clipboard/Clipboard.hpp"
#include "platform/x11/testing/TestDesktop.hpp"
#include "platform/x11/testing/XvfbServer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace veltrik;

namespace {

// Polls every 20 ms and asks once more after the deadline, so a condition that comes true during
// the last sleep still passes.
bool eventually(const std::function<bool()>& condition, double seconds = 5) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

// The server is declared before the clipboard and so outlives it: members are destroyed in reverse
// order. The process id in the file name keeps test processes running side by side from sharing a
// file.
struct ClipboardTest : ::testing::Test {
    XvfbServer xvfb{320, 240};
    std::shared_ptr<Clipboard> clipboard = Clipboard::x11(xvfb.display());
    std::filesystem::path out = std::filesystem::temp_directory_path() / ("clipboard-" + std::to_string(::getpid()));

    ~ClipboardTest() override { std::filesystem::remove(out); }
    // What another program reads from a selection, with a target.
    std::string xclipOut(const std::string& selection, const std::string& target = "UTF8_STRING") {
        // The shell empties the file before xclip starts, so a failed paste reads as an empty
        // string and not as the previous one.
        xvfb.run({"/bin/sh", "-c", "xclip -selection " + selection + " -t " + target + " -o > " + out.string() + " 2>/dev/null"});
        std::ifstream in(out);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    void xclipIn(const std::string& selection, const std::string& text, const std::string& target = "UTF8_STRING") {
        // The text is placed between single quotes, so it must not contain one itself. printf adds
        // no newline, which lets the tests compare exact strings.
        ASSERT_EQ(xvfb.run({"/bin/sh", "-c", "printf '%s' '" + text + "' | xclip -selection " + selection + " -t " +
                                                 target + " -i"}),
                  0);
    }
};

TEST_F(ClipboardTest, SavesReadsAndRestoresWhatAnotherProgramCopied) {
    EXPECT_EQ(clipboard->save(), ClipboardContents{}); // nobody owns it
    EXPECT_FALSE(clipboard->text());
    // The save() above has already opened the connection, so the copy that follows is seen as a
    // change.
    const auto before = clipboard->changeCount();
    xclipIn("clipboard", "first copy");
    ASSERT_TRUE(eventually([&] { return clipboard->changeCount() > before; }));
    EXPECT_EQ(clipboard->text(), "first copy");
    const auto saved = clipboard->save();
    ASSERT_TRUE(saved);
    bool hasText = false;
    // xclip may offer more targets than the one asked for, so the text is searched for rather than
    // expected at a fixed place.
    for (const auto& [target, data] : saved->targets) hasText |= target == "UTF8_STRING" && data == "first copy";
    EXPECT_TRUE(hasText);

    // Someone copies something else; the saved contents come back and are served to others.
    xclipIn("clipboard", "<b>second</b>", "text/html");
    // Waits until the second copy is really the current one. Otherwise the restore could come
    // first and be replaced by it.
    ASSERT_TRUE(eventually([&] { return xclipOut("clipboard", "text/html") == "<b>second</b>"; }));
    const auto counted = clipboard->changeCount();
    ASSERT_TRUE(clipboard->restore(*saved));
    // The restore returns before its change event has necessarily been handled, so the count is
    // polled.
    EXPECT_TRUE(eventually([&] { return clipboard->changeCount() > counted; }));
    EXPECT_EQ(xclipOut("clipboard"), "first copy");
    EXPECT_EQ(clipboard->text(), "first copy");

    // Restoring empty contents leaves nobody owning it.
    ASSERT_TRUE(clipboard->restore({}));
    EXPECT_EQ(clipboard->save(), ClipboardContents{});
    EXPECT_EQ(xclipOut("clipboard"), "");
}

TEST_F(ClipboardTest, ThePrimarySelectionIsReadOnItsOwn) {
    EXPECT_FALSE(clipboard->primaryText());
    xclipIn("primary", "selected elsewhere");
    EXPECT_TRUE(eventually([&] { return clipboard->primaryText() == "selected elsewhere"; }));
    // Text in the primary selection must not show up as clipboard text.
    EXPECT_FALSE(clipboard->text());
}

// Clearing the primary selection tells its owner, which lets go of it (xclip exits on that), and
// nothing is read from it until another program selects again.
TEST_F(ClipboardTest, ThePrimarySelectionIsClearedForItsOwner) {
    {
        std::ofstream(out) << "selected elsewhere";
    }
    // With -quiet xclip stays in the foreground, so the process started here is the selection's
    // owner and its exit can be observed.
    TestProcess owner(xvfb, {"xclip", "-quiet", "-selection", "primary", "-i", out.string()});
    ASSERT_TRUE(eventually([&] { return clipboard->primaryText() == "selected elsewhere"; }));
    EXPECT_TRUE(clipboard->clearPrimary());
    EXPECT_FALSE(clipboard->primaryText());
    EXPECT_EQ(xclipOut("primary"), "");
    EXPECT_TRUE(eventually([&] { return !owner.running(); })) << "the selection's owner was never told";
    xclipIn("primary", "selected again");
    EXPECT_TRUE(eventually([&] { return clipboard->primaryText() == "selected again"; }));
}

// A primary selection read before is put back: other programs paste it, the clipboard is left
// alone, and the next selection anywhere takes over.
TEST_F(ClipboardTest, ThePrimarySelectionIsPutBack) {
    xclipIn("clipboard", "copied");
    ASSERT_TRUE(eventually([&] { return clipboard->text() == "copied"; }));
    // The accented letter takes two bytes in UTF-8, so a conversion to another encoding on the way
    // would show in the comparison.
    EXPECT_TRUE(clipboard->restorePrimary("selected before \u00e9"));
    EXPECT_EQ(xclipOut("primary"), "selected before \u00e9");
    EXPECT_EQ(clipboard->primaryText(), "selected before \u00e9");
    // Served by xclip still, which shows that claiming the primary selection left the clipboard's
    // owner in place.
    EXPECT_EQ(xclipOut("clipboard"), "copied");
    xclipIn("primary", "selected again");
    EXPECT_TRUE(eventually([&] { return clipboard->primaryText() == "selected again"; }));
    // None put back: nobody owns it.
    EXPECT_TRUE(clipboard->restorePrimary(std::nullopt));
    EXPECT_FALSE(clipboard->primaryText());
}

TEST(ClipboardWithoutDisplay, FailsSoftly) {
    // Making the clipboard succeeds without a server; the failure comes with the first call that
    // tries to connect, and each later call tries again.
    auto clipboard = Clipboard::x11(":9999");
    EXPECT_FALSE(clipboard->save());
    EXPECT_FALSE(clipboard->text());
    EXPECT_FALSE(clipboard->restore({{{"UTF8_STRING", "x"}}}));
    EXPECT_FALSE(clipboard->clearPrimary());
    EXPECT_FALSE(clipboard->restorePrimary("x"));
}

} // namespace
