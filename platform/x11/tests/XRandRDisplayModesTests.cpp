/*
 * Runs XRandRDisplayModes against an X server that the tests start for themselves, covering mode
 * listing, mode switching and behaviour without a server. The root size is read back over a
 * separate xcb connection, so a switch passes only when the server itself reports the new size.
 * Change notices are awaited by polling, because they need not have arrived when setMode returns.
 */
#include "platform/x11/XRandRDisplayModes.hpp"
#include "platform/x11/XcbConnection.hpp"
#include "platform/x11/testing/XorgDummyServer.hpp"

#include <gtest/gtest.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace veltrik;

namespace {

// The result points into `modes`, so the vector must outlive it; null when no mode has that size.
const BigUIMode* find(const std::vector<BigUIMode>& modes, int width, int height) {
    for (const auto& m : modes)
        if (m.width == width && m.height == height) return &m;
    return nullptr;
}

// Opens its own connection, so the size comes from the server and not from anything the object
// under test remembers.
Size rootSize(const std::string& display) {
    auto x = XcbConnection::open(display);
    auto* g = xcb_get_geometry_reply(x->get(), xcb_get_geometry(x->get(), x->root()), nullptr);
    Size size{double(g->width), double(g->height)};
    // xcb replies are allocated with malloc and belong to the caller.
    std::free(g);
    return size;
}

template <class P> bool eventually(P&& predicate, double seconds = 20) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last look after the deadline, for a condition that came true during the final sleep.
    return predicate();
}

} // namespace

TEST(XRandRDisplayModes, ListsTheOutputsModesWithTheNativeModeAsBackingSize) {
    VELTRIK_XORG_OR_SKIP(xorg);
    XRandRDisplayModes modes(xorg->display());
    const auto display = modes.mainDisplay();
    ASSERT_TRUE(display);
    const auto all = modes.allModes(*display);
    const auto current = modes.currentMode(*display);
    ASSERT_TRUE(current);
    EXPECT_EQ(current->width, 1920);
    EXPECT_EQ(current->height, 1200);
    EXPECT_FALSE(current->isHiDPI());
    // The smaller sizes keep the native mode as backing: 1440x900 has 1920x1200 pixels, hence
    // isHiDPI.
    for (const auto& [w, h] : {std::pair{1680, 1050}, {1440, 900}, {1280, 800}}) {
        const auto* m = find(all, w, h);
        ASSERT_TRUE(m) << w << "x" << h;
        EXPECT_EQ(m->pixelWidth, 1920);
        EXPECT_EQ(m->pixelHeight, 1200);
        EXPECT_TRUE(m->usable);
        EXPECT_TRUE(m->isHiDPI());
        // X derives the rate from the pixel clock and the mode's totals, so it is rarely exactly
        // 60.
        EXPECT_NEAR(m->refresh, 60, 0.2);
    }
    EXPECT_EQ(modes.bounds(*display), (Size{1920, 1200}));
    // An output that is not one gives nothing.
    EXPECT_FALSE(modes.currentMode(*display + 12345));
    EXPECT_TRUE(modes.allModes(*display + 12345).empty());
}

TEST(XRandRDisplayModes, SwitchesShrinkingAndGrowingTheScreenAndReportsEveryChange) {
    VELTRIK_XORG_OR_SKIP(xorg);
    XRandRDisplayModes modes(xorg->display());
    // Atomic because the watcher may be called on a thread other than the test's.
    std::atomic<int> notices{0};
    modes.watch([&] { ++notices; });
    const auto display = *modes.mainDisplay();
    const auto all = modes.allModes(display);
    const auto native = *modes.currentMode(display);
    const auto* small = find(all, 1440, 900);
    ASSERT_TRUE(small);

    ASSERT_TRUE(modes.setMode(*small, display));
    EXPECT_EQ(modes.currentMode(display), *small);
    EXPECT_EQ(modes.bounds(display), (Size{1440, 900}));
    EXPECT_EQ(rootSize(xorg->display()), (Size{1440, 900}));
    EXPECT_TRUE(eventually([&] { return notices > 0; }));

    // Taken after the first switch, so notices already counted cannot satisfy the second wait.
    const int before = notices;
    ASSERT_TRUE(modes.setMode(native, display));
    EXPECT_EQ(modes.currentMode(display), native);
    EXPECT_EQ(rootSize(xorg->display()), (Size{1920, 1200}));
    EXPECT_TRUE(eventually([&] { return notices > before; }));

    // A mode of another output, or none at all, is refused without touching the display.
    BigUIMode bogus = native;
    // Only the id differs from the native mode, so the refusal has to come from the id.
    bogus.id = 0x7ffffff;
    EXPECT_FALSE(modes.setMode(bogus, display));
    EXPECT_EQ(modes.currentMode(display), native);
}

TEST(XRandRDisplayModes, GivesNothingWithoutAServerOrAfterItWentAway) {
    XRandRDisplayModes nowhere(std::string(":9876"));
    EXPECT_FALSE(nowhere.mainDisplay());
    EXPECT_TRUE(nowhere.allModes(1).empty());
    EXPECT_FALSE(nowhere.setMode(BigUIMode{1, 1, 1, 1, 1, true, 0}, 1));
    nowhere.watch([] {});

    VELTRIK_XORG_OR_SKIP(xorg);
    XRandRDisplayModes modes(xorg->display());
    ASSERT_TRUE(modes.mainDisplay());
    // The object outlives its server here; its queries must then come back empty.
    xorg->stop();
    EXPECT_FALSE(modes.mainDisplay());
    EXPECT_FALSE(modes.currentMode(1));
}
