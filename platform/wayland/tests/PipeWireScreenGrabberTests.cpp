/*
 * Checks what the PipeWire screen grabbers hand out, first against a test desktop with mutter,
 * then against a producer the tests drive themselves. The desktop tests put windows of known
 * colours at known places and look for those colours in the pictures. They also change the
 * monitors or end the cast and expect a resize or a WaylandSessionError. The producer tests
 * control the size, format, memory and layout claims of each buffer. Both halves follow the same
 * cycle: poll the grabber's descriptor, call processEvents(), then grab(). A desktop is exported
 * to the process before a grabber or producer is opened, because those find PipeWire and the bus
 * without being given an address.
 */
#include "platform/wayland/MutterRemoteDesktopSession.hpp"
#include "platform/wayland/PipeWireScreenGrabber.hpp"
#include "platform/wayland/PortalScreenGrabber.hpp"
#include "platform/wayland/testing/MutterDesktop.hpp"
#include "platform/wayland/testing/PortalStandIn.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

namespace veltrik {
namespace {

// Reads one pixel as a little-endian word, so the bytes CC 66 33 FF become 0xFF3366CC and the mask
// leaves 0x3366CC. Coordinates are not checked against the picture: callers make sure of its size
// first.
std::uint32_t rgbAt(const ScreenImage& image, int x, int y) {
    std::uint32_t bgrx;
    std::memcpy(&bgrx, image.data + std::size_t(y) * std::size_t(image.stride) + std::size_t(x) * 4, 4);
    return bgrx & 0xFFFFFF;
}

// Grabs until `ready` holds for the picture or `seconds` pass; the last picture.
ScreenImage grabUntil(ScreenGrabber& grabber, const std::function<bool(const ScreenImage&)>& ready, double seconds = 10) {
    // On a timeout the last picture is returned all the same, so a caller that needs the condition
    // must check the result again.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    ScreenImage image = grabber.grab();
    while (!ready(image) && std::chrono::steady_clock::now() < deadline) {
        // A still screen may never make the descriptor readable. The 50 ms limit brings the loop
        // back to its deadline.
        pollfd p{grabber.fileDescriptor(), POLLIN, 0};
        ::poll(&p, 1, 50);
        grabber.processEvents();
        image = grabber.grab();
    }
    return image;
}

struct Probe {
    const char* what;
    int x, y;
    std::uint32_t rgb;
};

constexpr std::uint32_t nativeColour = 0x3366CC, xColour = 0xCC9933;

class PipeWireScreenGrabberTest : public ::testing::Test {
protected:
    void SetUp() override {
        // GTEST_SKIP returns from SetUp, and the test body is then not run, so the tests can use
        // `desktop` without checking it.
        if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        desktop = std::make_unique<MutterDesktop>();
        desktop->exportToProcess();
        desktop->openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = nativeColour, .maximize = true});
        // Covers x 300 to 699 and y 200 to 499 of the maximized window below it. The corner probes
        // at (301, 201) and (698, 498) lie one pixel inside these edges.
        desktop->openWindow({.toolkit = TestWindow::Toolkit::gtk3, .rgb = xColour, .left = 300, .top = 200,
                             .width = 400, .height = 300, .above = true, .title = "x window"});
    }

    // Both windows where they were put, in the picture.
    static bool showsBothWindows(const ScreenImage& image) {
        // The width is compared first, so no pixel is read from a picture of another size. (100,
        // 100) is outside the X window and (500, 350) is its centre.
        return image.width == 1920 && rgbAt(image, 100, 100) == nativeColour && rgbAt(image, 500, 350) == xColour;
    }

    // The grabber through mutter's own screen cast (GNOME), or through the desktop portal (the
    // other desktops; here the stand-in portal in front of the same mutter).
    enum class Backend { mutter, portal };
    static const char* name(Backend b) { return b == Backend::mutter ? "mutter" : "portal"; }
    std::unique_ptr<ScreenGrabber> open(Backend backend) {
        if (backend == Backend::mutter) return openPipeWireScreenGrabber();
        // Made on first use and kept in the fixture, so that a test can stop it while a grabber
        // still uses it.
        if (!portal) portal = std::make_unique<PortalStandIn>(*desktop);
        // The bus address is copied into the opener, which therefore does not depend on the
        // fixture when it is called.
        return openPortalScreenGrabber(
            [bus = desktop->busAddress()] { return std::shared_ptr<PortalSession>(PortalSession::open({}, bus)); });
    }

    std::unique_ptr<MutterDesktop> desktop;
    std::unique_ptr<PortalStandIn> portal;
};

TEST_F(PipeWireScreenGrabberTest, SeesNativeAndXWindowsWhereTheyAre) {
    for (Backend backend : {Backend::mutter, Backend::portal}) {
        SCOPED_TRACE(name(backend));
        // Closed at the end of each round, so the two backends grab the same desktop one after the
        // other.
        auto grabber = open(backend);
        EXPECT_EQ(grabber->width(), 1920);
        EXPECT_EQ(grabber->height(), 1080);
        const ScreenImage image = grabUntil(*grabber, showsBothWindows);
        // These two checks stop the test before the probes, which read up to (1917, 1077) without
        // a bounds check. The stride is in bytes and may be larger than the 7680 a row needs.
        ASSERT_EQ(image.height, 1080);
        ASSERT_GE(image.stride, 1920 * 4);
        for (const Probe& p : {Probe{"native, top left", 2, 2, nativeColour}, Probe{"native, bottom right", 1917, 1077, nativeColour},
                               Probe{"native, beside the X window (past its shadow)", 250, 350, nativeColour},
                               Probe{"X, top left corner", 301, 201, xColour}, Probe{"X, bottom right corner", 698, 498, xColour},
                               Probe{"native, below the X window (past its shadow)", 500, 560, nativeColour}}) {
            SCOPED_TRACE(p.what);
            EXPECT_EQ(rgbAt(image, p.x, p.y), p.rgb);
        }
    }
}

TEST_F(PipeWireScreenGrabberTest, StillScreenSendsNothingAndKeepsItsPicture) {
    auto grabber = openPipeWireScreenGrabber();
    grabUntil(*grabber, showsBothWindows);
    // Let the last paints settle, then nothing may arrive for a second.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // Takes in what arrived during the pause, and the grab after it takes over that damage.
    // Without them the count below would start with old changes.
    grabber->processEvents();
    grabber->grab();
    int changes = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        pollfd p{grabber->fileDescriptor(), POLLIN, 0};
        ::poll(&p, 1, 50);
        // `damaged` adds one for each round that reported new content, so a single late repaint is
        // enough to fail the test.
        changes += grabber->processEvents().damaged;
    }
    EXPECT_EQ(changes, 0);
    const ScreenImage kept = grabber->grab();
    // The changed rows are a range from first to end, so equal values mean an empty one.
    EXPECT_EQ(kept.changedFirst, kept.changedEnd) << "nothing changed";
    EXPECT_TRUE(showsBothWindows(kept));
}

TEST_F(PipeWireScreenGrabberTest, EndsWhenTheCompositorGoes) {
    auto grabber = openPipeWireScreenGrabber();
    // The grabber outlives its compositor here on purpose: the error must come out of the next
    // processEvents() calls.
    desktop.reset();
    // Told through the descriptor, as the capturer waits for it.
    const auto untilItThrows = [&] {
        // The descriptor may wake for other events before the one that ends the stream, so several
        // wakes are allowed. The limit keeps a descriptor that stays readable without an error
        // from looping forever.
        for (int woken = 0; woken < 50; ++woken) {
            pollfd p{grabber->fileDescriptor(), POLLIN, 0};
            if (::poll(&p, 1, 10'000) != 1) return; // never readable: no throw
            grabber->processEvents();
        }
    };
    EXPECT_THROW(untilItThrows(), WaylandSessionError);
}

// The portal that handed out the stream going away ends it too.
TEST_F(PipeWireScreenGrabberTest, EndsWhenThePortalGoes) {
    auto grabber = open(Backend::portal);
    grabUntil(*grabber, showsBothWindows);
    portal->stop();
    // Calls processEvents() without waiting for the descriptor, for 200 rounds of 25 ms, which
    // gives the end about five seconds to arrive.
    EXPECT_THROW(
        {
            for (int i = 0; i < 200; ++i) {
                grabber->processEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        },
        WaylandSessionError);
}

// Another primary monitor of another size: the grab after the change shows it, as on X.
TEST(PipeWireScreenGrabberResizeTest, FollowsANewPrimaryMonitor) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    MutterDesktop desktop({.monitors = {"1920x1080", "1280x720"}});
    desktop.exportToProcess();
    // On the second monitor, 80 px from its left edge.
    desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk3, .rgb = xColour, .left = 2000, .top = 100, .width = 300,
                        .height = 300});
    auto grabber = openPipeWireScreenGrabber();
    ASSERT_EQ(grabber->width(), 1920);
    grabber->grab();
    // The shell reads the configuration's serial first, because mutter refuses a change based on
    // an outdated one: sed turns a reply starting "(uint32 7," into 7. Both monitors keep their
    // place and mode and only the primary flag moves to Meta-1, so the window stays where it was.
    const std::string apply =
        "serial=$(gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
        "-m org.gnome.Mutter.DisplayConfig.GetCurrentState | sed 's/^(uint32 \\([0-9]*\\),.*/\\1/') && "
        "gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
        "-m org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig $serial 1 "
        "\"[(0,0,1.0,0,false,[('Meta-0','1920x1080@60.000',@a{sv} {})]),"
        "(1920,0,1.0,0,true,[('Meta-1','1280x720@60.000',@a{sv} {})])]\" '@a{sv} {}'";
    ASSERT_EQ(desktop.run({"sh", "-c", apply}), 0) << desktop.childLog("children.log");
    // Told through the descriptor, as the capturer waits for it: the screen itself is still.
    bool resized = false;
    // Wakes that bring no resize are passed over, up to 20 of them. A wait of ten seconds without
    // any wake fails at once.
    for (int woken = 0; !resized && woken < 20; ++woken) {
        pollfd p{grabber->fileDescriptor(), POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 10'000), 1) << "the descriptor never became readable";
        resized = grabber->processEvents().resized;
    }
    ASSERT_TRUE(resized);
    const ScreenImage image = grabber->grab();
    EXPECT_EQ(image.width, 1280);
    EXPECT_EQ(image.height, 720);
    // The grabber's own size must have followed the picture's, since callers may size their
    // buffers by either.
    EXPECT_EQ(grabber->width(), 1280);
    // Coordinates now count from the second monitor's corner. The window starts at 2000 - 1920 =
    // 80 and is 300 wide, so (180, 200) is inside it. The grab is repeated because the first
    // picture of the new size need not show the window yet.
    EXPECT_EQ(rgbAt(grabUntil(*grabber, [](const ScreenImage& i) { return rgbAt(i, 180, 200) == xColour; }), 180, 200),
              xColour);
}


// ApplyMonitorsConfig of mutter's two virtual monitors (1920x1080 Meta-0, 1280x720 Meta-1) as a
// shell command: the logical monitors' text, with "$serial" read first.
std::string applyMonitors(const std::string& logicalMonitors) {
    // Ends in a dot, so that both method names can be appended to the same destination and object
    // path.
    const std::string call = "gdbus call --session -d org.gnome.Mutter.DisplayConfig -o /org/gnome/Mutter/DisplayConfig "
                             "-m org.gnome.Mutter.DisplayConfig.";
    return "serial=$(" + call + "GetCurrentState | sed 's/^(uint32 \\([0-9]*\\),.*/\\1/') && " + call +
           "ApplyMonitorsConfig $serial 1 \"[" + logicalMonitors + "]\" '@a{sv} {}'";
}

// Each way mutter ends a screen cast ends the grab, told through the descriptor as the capturer
// waits for it, with the kind that says whether the user stopped it.
TEST(PipeWireScreenGrabberEndTest, EndsWithTheCompositorsCastSayingWhoEndedIt) {
    if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    using Kind = WaylandSessionError::Kind;
    struct Case {
        const char* name;
        // Ends the cast in the case's own way. It gets the desktop for changes from outside and
        // the session for an end from within.
        std::function<void(MutterDesktop&, MutterRemoteDesktopSession&)> end;
        Kind kind;
        bool fractionalScaling = false;
        bool shell = false; // gnome-shell with its top bar
    };
    // Returns a function holding its own copy of the text, since the cases run it later. The
    // ASSERT leaves only that function, so the loop below has to look for the failure itself.
    const auto apply = [](std::string monitors) {
        return [monitors](MutterDesktop& d, MutterRemoteDesktopSession&) {
            ASSERT_EQ(d.run({"sh", "-c", applyMonitors(monitors)}), 0) << d.childLog("children.log");
        };
    };
    // The positions leave no gap between the monitors, as mutter requires. A quarter turn makes
    // the 1920x1080 monitor 1080 wide, so its neighbour starts at x = 1080. At scale 1.5 it is
    // 1920 / 1.5 = 1280 wide, so the neighbour starts at 1280.
    const Case cases[] = {
        {"the primary monitor moved", apply("(0,0,1.0,0,false,[('Meta-1','1280x720@60.000',@a{sv} {})]),"
                                            "(1280,0,1.0,0,true,[('Meta-0','1920x1080@60.000',@a{sv} {})])"),
         Kind::closed},
        {"a quarter turn", apply("(0,0,1.0,1,true,[('Meta-0','1920x1080@60.000',@a{sv} {})]),"
                                 "(1080,0,1.0,0,false,[('Meta-1','1280x720@60.000',@a{sv} {})])"),
         Kind::closed},
        // With fractional scaling on, as GNOME's settings offer it.
        {"a new scale", apply("(0,0,1.5,0,true,[('Meta-0','1920x1080@60.000',@a{sv} {})]),"
                              "(1280,0,1.0,0,false,[('Meta-1','1280x720@60.000',@a{sv} {})])"),
         Kind::closed, true},
        {"PipeWire restarted", [](MutterDesktop& d, MutterRemoteDesktopSession&) { d.restartPipeWire(); }, Kind::closed},
        // Its links go with it: the stream pauses and no picture would come again.
        {"WirePlumber stopped", [](MutterDesktop& d, MutterRemoteDesktopSession&) { d.stopWirePlumber(); }, Kind::closed},
        // What GNOME's "stop sharing" in the top bar does to the session.
        {"stopped by the user", [](MutterDesktop&, MutterRemoteDesktopSession& s) { s.call("Stop", nullptr); },
         Kind::stopped},
        {"GNOME's stop button", [](MutterDesktop& d, MutterRemoteDesktopSession&) { d.pressStopSharing(); },
         Kind::stopped, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A missing shell counts as a failure instead of a skip, and the loop goes on, so the
        // other cases still run.
        if (c.shell && !MutterDesktop::shellUnavailableReason().empty()) {
            ADD_FAILURE() << MutterDesktop::shellUnavailableReason();
            continue;
        }
        // Each case breaks its desktop or its cast, so each gets a new one.
        MutterDesktop desktop({.shell = c.shell, .fractionalScaling = c.fractionalScaling,
                               .monitors = {"1920x1080", "1280x720"}});
        desktop.exportToProcess();
        desktop.openWindow({.toolkit = TestWindow::Toolkit::gtk4, .rgb = nativeColour, .maximize = true});
        // Opened here and not by the grabber, so that the case can act on the very session whose
        // cast is being grabbed.
        auto session = MutterRemoteDesktopSession::open({});
        PipeWireGrabberOptions options;
        options.openCast = [session] { return mutterScreenCast(session); };
        auto grabber = openPipeWireScreenGrabber(options);
        grabber->grab();
        c.end(desktop, *session);
        // Without a successful change the cast has no reason to end, and the wait below would only
        // add a misleading second failure.
        if (::testing::Test::HasFatalFailure()) continue;
        std::optional<Kind> ended;
        std::string said;
        for (int woken = 0; !ended && woken < 50; ++woken) {
            pollfd p{grabber->fileDescriptor(), POLLIN, 0};
            // A timeout leaves `ended` empty, which the assertion after the loop reports as a grab
            // that went on.
            if (::poll(&p, 1, 10'000) != 1) break;
            try {
                grabber->processEvents();
            } catch (const WaylandSessionError& e) {
                ended = e.kind();
                said = e.what();
            }
        }
        ASSERT_TRUE(ended) << "the grab went on";
        // Compared as integers so that a mismatch prints readable values, with the error's own
        // text beside them.
        EXPECT_EQ(int(*ended), int(c.kind)) << said;
    }
}

} // namespace
} // namespace veltrik

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace veltrik {
namespace {

// A video stream of the test's own on the test's PipeWire daemon: a compositor that drives itself,
// fills each buffer with one colour in its format and says of each what `lie` makes it say.
class TestProducer {
public:
    // Each value other than `none` falsifies a single field of the buffer's chunk and leaves the
    // others true, so a test exercises one check at a time.
    enum class Lie { none, offsetPastTheData, stridePastTheData, strideShorterThanARow, negativeStride };
    struct Options {
        std::uint32_t format = SPA_VIDEO_FORMAT_BGRx;
        int width = 640, height = 360;
        int bufferSize = 0; // bytes each buffer has; 0: what the picture needs
        // Buffers of its own whose memory files hold only this many bytes, though each says it
        // holds a whole picture; 0: PipeWire's buffers.
        int shortFile = 0;
    };

    explicit TestProducer(Options options) : options_(options) {
        pw_init(nullptr, nullptr);
        loop_ = pw_thread_loop_new("test producer", nullptr);
        // Held from before the thread starts until the timer is armed, so no callback can run on a
        // half-built producer.
        pw_thread_loop_lock(loop_);
        pw_thread_loop_start(loop_);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        core_ = pw_context_connect(context_, nullptr, 0);
        if (!core_) {
            pw_thread_loop_unlock(loop_);
            throw std::runtime_error("the test producer cannot reach PipeWire");
        }
        stream_ = pw_stream_new(core_, "test producer",
                                pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video",
                                                  PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
        // Static because the listener keeps a pointer to the table for as long as it is attached.
        // All producers share it, and `self` tells them apart.
        static const pw_stream_events events = [] {
            pw_stream_events e{};
            e.version = PW_VERSION_STREAM_EVENTS;
            e.param_changed = [](void* self, std::uint32_t id, const spa_pod* param) {
                // A null parameter means the format was cleared. The last size is then kept until
                // a new format arrives.
                if (id == SPA_PARAM_Format && param) static_cast<TestProducer*>(self)->formatSet(param);
            };
            e.process = [](void* self) { static_cast<TestProducer*>(self)->send(); };
            e.add_buffer = [](void* self, pw_buffer* buffer) { static_cast<TestProducer*>(self)->allocate(buffer); };
            e.remove_buffer = [](void* self, pw_buffer* buffer) { static_cast<TestProducer*>(self)->free(buffer); };
            return e;
        }();
        pw_stream_add_listener(stream_, &listener_, &events, this);
        std::uint8_t space[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
        // Also sets the size the members start with. formatSet() replaces it with the negotiated
        // one.
        const spa_pod* params[] = {format(b, width_ = options.width, height_ = options.height)};
        // As a driver the stream produces only when triggered, here by the timer. Mapped buffers
        // give send() a pointer to write through. With a short file the producer must supply the
        // memory itself, which allocate() does.
        pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                          pw_stream_flags(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS |
                                          (options.shortFile ? PW_STREAM_FLAG_ALLOC_BUFFERS : 0)),
                          params, 1);
        timer_ = pw_loop_add_timer(
            pw_thread_loop_get_loop(loop_),
            [](void* self, std::uint64_t) {
                auto* p = static_cast<TestProducer*>(self);
                if (p->sending_) pw_stream_trigger_process(p->stream_);
            },
            this);
        // First after 20 ms and then every 20 ms, so about 50 pictures a second while sending.
        timespec first{0, 20'000'000}, every{0, 20'000'000};
        pw_loop_update_timer(pw_thread_loop_get_loop(loop_), timer_, &first, &every, false);
        pw_thread_loop_unlock(loop_);
        // Waits only after the lock is released, because the loop's thread needs it to receive the
        // node's id. open() in the fixture reads that id.
        MutterDesktop::waitFor([&] { return node() != SPA_ID_INVALID; });
    }

    ~TestProducer() {
        // The thread is stopped first and without the lock, which it may need to finish. After
        // that no callback runs, and the objects can be taken down without locking, each before
        // the one it was made from.
        pw_thread_loop_stop(loop_);
        pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), timer_);
        spa_hook_remove(&listener_);
        pw_stream_destroy(stream_);
        pw_core_disconnect(core_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

    std::uint32_t node() {
        pw_thread_loop_lock(loop_);
        const std::uint32_t id = pw_stream_get_node_id(stream_);
        pw_thread_loop_unlock(loop_);
        return id;
    }
    // Pictures in `rgb` from now on, each told of as `lie` makes it.
    void send(std::uint32_t rgb, Lie lie) {
        // Colour and lie change together under the lock, so the loop never sends the new colour
        // with the old lie.
        pw_thread_loop_lock(loop_);
        rgb_ = rgb;
        lie_ = lie;
        sending_ = true;
        pw_thread_loop_unlock(loop_);
    }
    void pause() {
        pw_thread_loop_lock(loop_);
        // Only stops new pictures. Those already queued can still reach the grabber.
        sending_ = false;
        pw_thread_loop_unlock(loop_);
    }
    // Offers only pictures of another size: the stream is negotiated again.
    void resize(int width, int height) {
        // Leaves width_ and height_ alone: buffers of the old size may still be filled until
        // formatSet() hears of the new format.
        pw_thread_loop_lock(loop_);
        std::uint8_t space[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
        const spa_pod* params[] = {format(b, width, height)};
        pw_stream_update_params(stream_, params, 1);
        pw_thread_loop_unlock(loop_);
    }
    int sent() const { return sent_.load(); }

private:
    // The result lies in the builder's memory, so the caller's `space` must live until the
    // parameters have been passed on. One fixed format and size leave the other side nothing to
    // choose, and a rate of 0/1 means variable.
    const spa_pod* format(spa_pod_builder& b, int width, int height) const {
        const spa_rectangle size{std::uint32_t(width), std::uint32_t(height)};
        const spa_fraction variable{0, 1};
        return static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
            SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(options_.format),
            SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable)));
    }

    void formatSet(const spa_pod* param) {
        spa_video_info_raw info{};
        if (spa_format_video_raw_parse(param, &info) < 0) return;
        width_ = int(info.size.width);
        height_ = int(info.size.height);
        // At 640x360 a picture needs 640 * 4 * 360 = 921600 bytes. A bufferSize of 4096 proposes
        // far less than the format needs.
        const int size = options_.bufferSize ? options_.bufferSize : width_ * 4 * height_;
        std::uint8_t space[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(space, sizeof space);
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(8, 2, 16),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(size),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(width_ * 4), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd)))};
        pw_stream_update_params(stream_, params, 1);
    }

    void allocate(pw_buffer* buffer) {
        if (!options_.shortFile) return;
        spa_data& d = buffer->buffer->datas[0];
        const int fd = ::memfd_create("test producer", MFD_CLOEXEC);
        if (fd < 0 || ::ftruncate(fd, options_.shortFile) != 0) return;
        void* data = ::mmap(nullptr, std::size_t(options_.shortFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) {
            ::close(fd);
            return;
        }
        // Reached only when file and mapping both exist. After a failure above, `data` is not set
        // here, and send() passes over buffers without data.
        d.type = SPA_DATA_MemFd;
        d.flags = SPA_DATA_FLAG_READWRITE;
        d.fd = fd;
        d.mapoffset = 0;
        d.maxsize = std::uint32_t(width_ * 4 * height_); // the lie
        d.data = data;
    }
    void free(pw_buffer* buffer) {
        if (!options_.shortFile) return;
        spa_data& d = buffer->buffer->datas[0];
        // Unmaps the length that was really mapped, not the larger one claimed in maxsize.
        if (d.data) ::munmap(d.data, std::size_t(options_.shortFile));
        if (d.fd >= 0) ::close(int(d.fd));
        d.data = nullptr;
        d.fd = -1;
    }

    void send() {
        pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
        // No buffer is free while the other side holds them all. This picture is then left out and
        // not counted.
        if (!buffer) return;
        spa_data& d = buffer->buffer->datas[0];
        // A buffer without memory still has to be queued, or it would be lost to the stream. It is
        // not counted as sent.
        if (!d.data) {
            pw_stream_queue_buffer(stream_, buffer);
            return;
        }
        // The colour's bytes in memory order.
        const std::uint8_t r = std::uint8_t(rgb_ >> 16), g = std::uint8_t(rgb_ >> 8), bl = std::uint8_t(rgb_);
        // For 0x3366CC the bytes are CC 66 33 FF in BGRx, 33 66 CC FF in RGBx and FF 33 66 CC in
        // xRGB.
        std::uint8_t pixel[4] = {bl, g, r, 0xFF};
        if (options_.format == SPA_VIDEO_FORMAT_RGBx) {
            pixel[0] = r;
            pixel[2] = bl;
        } else if (options_.format == SPA_VIDEO_FORMAT_xRGB) {
            pixel[0] = 0xFF;
            pixel[1] = r;
            pixel[2] = g;
            pixel[3] = bl;
        }
        auto* bytes = static_cast<std::uint8_t*>(d.data);
        // With a short file maxsize is larger than the memory, and filling up to it would kill the
        // test itself with SIGBUS.
        const std::uint32_t writable = options_.shortFile ? std::uint32_t(options_.shortFile) : d.maxsize;
        // Fills the whole buffer and not just the picture, so the colour shows wherever a false
        // offset or stride leads inside it.
        for (std::uint32_t i = 0; i + 4 <= writable; i += 4) std::memcpy(bytes + i, pixel, 4);
        const std::int32_t row = width_ * 4;
        d.chunk->offset = 0;
        d.chunk->stride = row;
        d.chunk->size = std::uint32_t(row) * std::uint32_t(height_);
        d.chunk->flags = 0;
        // With a maxsize of 921600, the false offset leaves 64 bytes for the whole picture. The
        // long stride of 460800 puts the third row at the very end of the data. The short one of 4
        // is far below a row's 2560 bytes, and the negative one is -2560.
        switch (lie_) {
        case Lie::none: break;
        case Lie::offsetPastTheData: d.chunk->offset = d.maxsize - 64; break;
        case Lie::stridePastTheData: d.chunk->stride = std::int32_t(d.maxsize / 2); break;
        case Lie::strideShorterThanARow: d.chunk->stride = 4; break;
        case Lie::negativeStride: d.chunk->stride = -row; break;
        }
        pw_stream_queue_buffer(stream_, buffer);
        ++sent_;
    }

    Options options_;
    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    spa_source* timer_ = nullptr;
    // On the producer's loop, or under its lock.
    int width_ = 0, height_ = 0;
    std::uint32_t rgb_ = 0;
    Lie lie_ = Lie::none;
    bool sending_ = false;
    std::atomic<int> sent_{0};
};

// The producer's stream as a compositor's cast.
class ProducerCast final : public ScreenCast {
public:
    explicit ProducerCast(std::uint32_t node) : node_(node) {}
    std::uint32_t pipeWireNode() const override { return node_; }
    int pipeWireRemote() override { return -1; }
    // Neither this nor monitorChanged() ever reports anything, so the handler can be dropped, and
    // only the stream itself can end or resize the grab.
    bool closed() const override { return false; }
    bool monitorChanged() const override { return false; }
    void setChangedHandler(std::function<void()>) override {}

private:
    std::uint32_t node_;
};

// Reads every byte of the picture, as the converter does: a picture outside its buffer ends the
// process here. Its colour in the middle.
std::uint32_t readWhole(const ScreenImage& image) {
    std::uint32_t sum = 0;
    // Goes over the visible bytes of each row and leaves out any padding up to the stride.
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width * 4; ++x) sum += image.data[std::size_t(y) * std::size_t(image.stride) + std::size_t(x)];
    // So that the reads are made.
    asm volatile("" : : "r"(sum) : "memory");
    return rgbAt(image, image.width / 2, image.height / 2);
}

// Grabs for `seconds`, reading every picture whole; the last one.
ScreenImage grabFor(ScreenGrabber& grabber, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    ScreenImage image;
    // Runs at least once, so even a very short time returns a grabbed picture. An error from the
    // grabber passes through to the caller.
    do {
        pollfd p{grabber.fileDescriptor(), POLLIN, 0};
        ::poll(&p, 1, 20);
        grabber.processEvents();
        image = grabber.grab();
        EXPECT_EQ(image.width, grabber.width());
        EXPECT_EQ(image.height, grabber.height());
        readWhole(image);
    } while (std::chrono::steady_clock::now() < end);
    return image;
}

constexpr std::uint32_t honest = 0x3366CC, lying = 0xCC3333;

class PipeWireProducerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = MutterDesktop::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        // Starts no mutter, so the only picture source a test grabs is its own producer.
        desktop = std::make_unique<MutterDesktop>(MutterDesktopOptions{.mutter = false});
        desktop->exportToProcess();
    }
    std::unique_ptr<ScreenGrabber> open(TestProducer& producer) {
        PipeWireGrabberOptions options;
        // Copies the node's id and keeps no reference to the producer. The tests declare the
        // producer before the grabber, so it is still there when the grabber closes.
        options.openCast = [node = producer.node()] { return std::make_shared<ProducerCast>(node); };
        return openPipeWireScreenGrabber(options);
    }
    std::unique_ptr<MutterDesktop> desktop;
};

// Buffers whose chunk says the picture lies where the buffer's data does not reach are dropped:
// the grabber keeps the last honest picture, and reads nothing outside a buffer.
TEST_F(PipeWireProducerTest, BuffersThatLieAboutTheirLayoutAreDropped) {
    using Lie = TestProducer::Lie;
    struct Case {
        const char* name;
        Lie lie;
    };
    for (const Case& c : {Case{"an offset past the data", Lie::offsetPastTheData},
                          Case{"a stride past the data", Lie::stridePastTheData},
                          Case{"a stride shorter than a row", Lie::strideShorterThanARow},
                          Case{"a negative stride", Lie::negativeStride}}) {
        SCOPED_TRACE(c.name);
        TestProducer producer({});
        producer.send(honest, Lie::none);
        auto grabber = open(producer);
        // An honest picture has to be taken first: it is the one the grabber must still show once
        // the lies begin.
        EXPECT_EQ(readWhole(grabUntil(*grabber, [](const ScreenImage& i) { return rgbAt(i, 320, 180) == honest; })), honest);
        producer.send(lying, c.lie);
        // Read after the switch, so each picture counted from here on carries the lie. Half a
        // second at 20 ms makes about 25 of them, well above the five required.
        const int before = producer.sent();
        const ScreenImage image = grabFor(*grabber, 0.5);
        EXPECT_GT(producer.sent(), before + 5) << "the lies went out";
        EXPECT_EQ(readWhole(image), honest) << "no lying picture is shown";
    }
}

// Buffers smaller than a picture of the format: the grabber asks for buffers as large as a picture,
// and of buffers whose memory files are shorter than they claim (reading past a file's end is
// SIGBUS) none is read. The stream then sends no picture.
TEST_F(PipeWireProducerTest, BuffersSmallerThanTheFormatAreNeverRead) {
    struct Case {
        const char* name;
        TestProducer::Options producer;
    };
    for (const Case& c : {Case{"buffers of 4 KiB", {.bufferSize = 4096}},
                          Case{"memory files of 4 KiB that claim a picture", {.shortFile = 4096}}}) {
        SCOPED_TRACE(c.name);
        TestProducer producer(c.producer);
        producer.send(honest, TestProducer::Lie::none);
        // Two outcomes pass: pictures that can be read to their last byte, or an error saying that
        // the stream sent no picture. A read beyond the memory would end the process instead.
        try {
            auto grabber = open(producer);
            grabFor(*grabber, 0.5);
        } catch (const WaylandSessionError& e) {
            EXPECT_NE(std::string(e.what()).find("sent no picture"), std::string::npos) << e.what();
        }
    }
}

// A stream negotiated again for another size removes its buffers: the grab after it hands out no
// picture of the old buffers, but one of the new size, and the producer's next picture then.
TEST_F(PipeWireProducerTest, ARenegotiatedStreamLeavesNoPictureOfItsOldBuffers) {
    TestProducer producer({});
    producer.send(honest, TestProducer::Lie::none);
    auto grabber = open(producer);
    EXPECT_EQ(readWhole(grabUntil(*grabber, [](const ScreenImage& i) { return rgbAt(i, 320, 180) == honest; })), honest);
    // With no new pictures coming, nothing can cover up a leftover of the old buffers after the
    // size changes.
    producer.pause();
    producer.resize(800, 600);
    // Negotiation takes a few rounds. grabFor() checks in each one that picture and grabber agree
    // on the size and that the whole picture is readable.
    ASSERT_TRUE(MutterDesktop::waitFor([&] {
        grabFor(*grabber, 0.05);
        return grabber->width() == 800;
    })) << "the new size never came";
    // Goes on grabbing at the new size before the producer has sent anything in it.
    grabFor(*grabber, 0.3);
    // A colour not used before, so finding it proves that the picture was made after the change.
    producer.send(0x33CC66, TestProducer::Lie::none);
    const ScreenImage image = grabUntil(*grabber, [](const ScreenImage& i) { return rgbAt(i, 400, 300) == 0x33CC66; });
    EXPECT_EQ(image.width, 800);
    EXPECT_EQ(readWhole(image), 0x33CC66u);
}

// Formats other than BGRx that compositors offer come out as BGRx.
TEST_F(PipeWireProducerTest, OtherPackedFormatsComeOutAsBGRx) {
    for (const std::uint32_t format : {SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_xRGB}) {
        SCOPED_TRACE(format);
        TestProducer producer({.format = format});
        // The three channels of this colour differ, so a swapped order would show: red and blue
        // exchanged would read 0xCC6633.
        producer.send(honest, TestProducer::Lie::none);
        auto grabber = open(producer);
        const ScreenImage image = grabUntil(*grabber, [](const ScreenImage& i) { return rgbAt(i, 320, 180) == honest; }, 3);
        EXPECT_EQ(readWhole(image), honest);
        // The first and last pixels catch a conversion that starts late or stops early, which the
        // middle alone would not show.
        EXPECT_EQ(rgbAt(image, 0, 0), honest);
        EXPECT_EQ(rgbAt(image, 639, 359), honest);
    }
}

} // namespace
} // namespace veltrik
