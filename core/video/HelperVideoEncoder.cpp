#include "core/video/HelperVideoEncoder.hpp"

#include "core/base/PictureThreads.hpp"

#include "core/wire/HelperWireError.hpp"
#include "core/base/HostClock.hpp"
#include "core/video/Libav.hpp"
#include "core/video/NalUnits.hpp"
#include "core/video/PictureRate.hpp"

#include <x264.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <pthread.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace veltrik {

namespace {

constexpr std::int64_t microsPerSecond = 1'000'000;
// Pictures waiting beyond the one in progress; older ones are dropped past this, so a caller that
// ignores the pending count cannot pile up memory or latency.
constexpr std::size_t maxQueued = 4;
// libx264 takes a new rate on the next picture; changes smaller than this are not worth it.
constexpr double h264RateStep = 0.02;
// libx265 3.5 accepts a new rate through its reconfigure call but goes on coding at the old one, so
// a new rate means a new codec (followRate says when). The rate that follows time counts when it
// has moved this far, and not before this much stream time after a codec opened: a new codec codes
// its first pictures several times slower, so the second after it opens would always look slow.
// The step is wide for the same reason: an encoder that falls a little behind drops pictures, its
// rate then looks higher, and a replacement for a small move would cost more than it is worth.
constexpr double hevcRateStep = 0.2;
constexpr std::int64_t hevcRebuildSpacing = 2 * microsPerSecond;
// How long before a key frame due the codec for a new target starts opening: time to warm up.
constexpr std::int64_t hevcOpenLead = microsPerSecond / 2;
// Slice threads shorten a picture that changed much, but every picture wakes them all, which is
// most of what a small change (typing) costs. A change of at least this share of the rows counts
// as large; after this long without one, the next key frame due anyway moves to one thread, and
// the first large change moves back at once (with a key frame: the thread count is fixed at open).
constexpr int largeChangeShare = 4; // a quarter
constexpr std::int64_t smallChangesFor = 2 * microsPerSecond;
// libx265 with one frame encoder hands each picture back at once, but a picture can take longer
// than the interval (scrolling text at 1080p60: 16-21 ms here), and then pictures wait and are
// refused. With two frame encoders it keeps up, but hands each picture back two pictures later. So
// a stream moves to two at a key frame due anyway when most of its pictures since the last key
// frame took longer than the interval, and back to one when they came sparse (typing, a still
// screen), where the delay buys nothing.
constexpr double slowShare = 0.5;     // of the pictures coded, taking longer than the interval
constexpr double steadyShare = 0.5;   // of the picture rate, for a stream that comes steadily
constexpr double sparseShare = 0.4;   // of the picture rate, below which a stream is sparse
// A picture held back goes out with the later ones, or, when none comes within this share of the
// interval after it, with repeats of it coded for the purpose: a stream that pauses shows its
// last picture at once.
constexpr double pushHeldAfter = 1.25;

// Callers and peers know one text for an encoder that cannot be made: this one, with the status.
[[noreturn]] void failCreation(int status) {
    throw HelperWireError::invalid("VTCompressionSessionCreate " + std::to_string(status));
}

AVPixelFormat avFormat(PixelFormat f) {
    switch (f) {
    case PixelFormat::i420: return AV_PIX_FMT_YUV420P;
    case PixelFormat::nv12: return AV_PIX_FMT_NV12;
    case PixelFormat::bgra: return AV_PIX_FMT_BGRA;
    }
    return AV_PIX_FMT_NONE;
}

struct Job {
    PixelBufferRef buffer;
    double captureTime = 0;
    double startTime = 0;
    bool forceKeyframe = false;
};

struct CodecContextDeleter {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameDeleter {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketDeleter {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsDeleter {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};
struct X264Deleter {
    void operator()(x264_t* x) const { x264_encoder_close(x); }
};

// libx264 wants kilobits; the rates here are at least 1000 bits per second.
int kilobits(std::int64_t bits) { return int(std::clamp<std::int64_t>(bits / 1000, 1, INT32_MAX)); }

// The codec and its scratch objects; touched only by the encoder's thread once it runs. H.264 runs
// on libx264's own API (the capture's unchanged rows reach it as unchanged macroblocks), HEVC on
// libavcodec's libx265.
struct Engine {
    HelperVideoCodec codec;
    int width = 0, height = 0;
    std::unique_ptr<x264_t, X264Deleter> x264;
    std::unique_ptr<AVCodecContext, CodecContextDeleter> context;
    std::unique_ptr<AVFrame, FrameDeleter> converted; // reused target of format conversion
    std::unique_ptr<AVPacket, PacketDeleter> packet;
    std::unique_ptr<SwsContext, SwsDeleter> sws;
    int fps = 0;
    std::int64_t target = 0;  // the bitrate asked for, in bits per second of real time
    std::int64_t bitrate = 0; // the rate the codec runs at: the target scaled to its picture rate
    PictureRate rate;
    std::optional<std::int64_t> openedAtPts; // HEVC: the picture the codec was (re)opened for
    std::int64_t lastPts = 0;
    bool anyPts = false;
    std::optional<std::int64_t> lastKeyPts;
    // The content the codec was last given, for telling it which macroblocks did not change.
    std::uint64_t lastTimeline = 0, lastVersion = 0;
    int threads = 0; // H.264 slice threads
    std::optional<std::int64_t> lastLargeChangePts;
    // Pictures given to the codec and not yet delivered; `repeat` marks the encoder's own repeats.
    struct InFlight { std::int64_t pts; double captureTime, startTime; bool repeat = false; };
    std::deque<InFlight> inFlight;
    // HEVC: libx265's frame encoders; with two, a picture comes back only with later ones, and the
    // picture last given is kept to repeat when nothing follows it.
    int frameThreads = 1;
    std::unique_ptr<AVFrame, FrameDeleter> lastPicture;
    std::chrono::steady_clock::time_point lastSent;
    int repeatsInARow = 0;
    // HEVC: pictures coded since the last key frame (repeats left out), those that took longer
    // than the interval, and the key frame's time.
    int pictures = 0, slowPictures = 0;
    std::optional<std::int64_t> countedSince;
};

// Whether a picture given to the codec waits inside it for a later one, which a repeat would free.
bool holding(const Engine& e) {
    return e.frameThreads > 1 && e.lastPicture &&
           std::any_of(e.inFlight.begin(), e.inFlight.end(), [](const Engine::InFlight& f) { return !f.repeat; });
}

// The frame encoders the pictures since the last key frame call for, as of `pts`.
int wantedFrameThreads(const Engine& e, std::int64_t pts) {
    if (!e.countedSince || pts - *e.countedSince < microsPerSecond) return e.frameThreads;
    const double expected = double(pts - *e.countedSince) / double(microsPerSecond) * e.fps;
    if (e.frameThreads == 1 && e.pictures >= steadyShare * expected && e.slowPictures > slowShare * e.pictures)
        return 2;
    if (e.frameThreads > 1 && e.pictures < sparseShare * expected) return 1;
    return e.frameThreads;
}

// The codecs budget per picture as if pictures came at their configured rate; `bitrate` is the
// target scaled to the real picture rate. The buffer stays a quarter second of the target's real
// time, so bursts (key frames) stay within that.
void applyRate(AVCodecContext* c, std::int64_t bitrate, std::int64_t target) {
    c->bit_rate = bitrate;
    c->rc_max_rate = bitrate;
    c->rc_buffer_size = int(std::clamp<std::int64_t>(target / 4, 1, INT32_MAX));
}

void applyRate(x264_param_t& p, std::int64_t bitrate, std::int64_t target) {
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kilobits(bitrate);
    p.rc.i_vbv_max_bitrate = kilobits(bitrate);
    p.rc.i_vbv_buffer_size = kilobits(target / 4);
}

std::int64_t scaledRate(std::int64_t target, double factor) {
    return std::clamp<std::int64_t>(std::llround(double(target) * factor), 1000, INT32_MAX);
}

bool movedBy(std::int64_t now, std::int64_t before, double step) {
    return std::fabs(double(now - before)) > step * double(std::max<std::int64_t>(before, 1));
}

void openX264(Engine& e) {
    x264_param_t p;
    if (x264_param_default_preset(&p, "ultrafast", "zerolatency") < 0) failCreation(AVERROR_EXTERNAL);
    p.i_log_level = X264_LOG_NONE;
    p.i_width = e.width;
    p.i_height = e.height;
    p.i_csp = X264_CSP_I420;
    p.i_fps_num = std::uint32_t(e.fps);
    p.i_fps_den = 1;
    p.i_timebase_num = 1;
    p.i_timebase_den = std::uint32_t(microsPerSecond);
    p.i_keyint_max = e.fps * int(HelperVideoEncoder::maxKeyframeInterval);
    p.i_bframe = 0;
    p.b_open_gop = 0;
    p.b_repeat_headers = 1; // parameter sets before every key frame
    p.b_annexb = 1;
    // Slice threads keep output immediate; frame threads would delay it.
    p.i_threads = e.threads;
    p.b_sliced_threads = 1;
    p.analyse.b_mb_info = 1;
    // As the libavcodec path signals: BT.601 matrix, the desktop's BT.709 primaries and transfer.
    p.vui.i_colorprim = AVCOL_PRI_BT709;
    p.vui.i_transfer = AVCOL_TRC_BT709;
    p.vui.i_colmatrix = AVCOL_SPC_SMPTE170M;
    p.vui.b_fullrange = 0;
    applyRate(p, e.bitrate, e.target);
    // zerolatency's constant-rate timing stays: x264 learns a picture's real duration only from the
    // next one, which would hold each picture back. The rate follows time by scaling.
    if (x264_param_apply_profile(&p, "high") < 0) failCreation(AVERROR_EXTERNAL);
    // The codec starts its workers as it opens; they carry pictures as much as the encode thread.
    PictureThreads::raiseThreadsStartedBy([&] { e.x264.reset(x264_encoder_open(&p)); }, "codec");
    if (!e.x264) failCreation(AVERROR_EXTERNAL);
}

// A new libx265 codec codes its first few pictures two to three times slower than later ones (it
// fills its picture pools and its workers start cold), which at 1080p60 leaves pictures waiting
// and refused. So it codes a few flat pictures, unsent, before the stream's first; that one is
// forced to be a key frame, which starts the stream afresh.
constexpr int warmUpPictures = 4;

void warmUp(Engine& e) {
    // With two frame encoders the last of these comes out with the stream's first picture; times
    // before 0 are never delivered.
    AVCodecContext* c = e.context.get();
    std::unique_ptr<AVFrame, FrameDeleter> flat(av_frame_alloc());
    if (!flat) return;
    flat->format = AV_PIX_FMT_YUV420P;
    flat->width = e.width;
    flat->height = e.height;
    if (av_frame_get_buffer(flat.get(), 0) < 0) return;
    for (int i = 0; i < 3; ++i)
        std::memset(flat->data[i], 128, std::size_t(flat->linesize[i]) * std::size_t(i ? (e.height + 1) / 2 : e.height));
    for (int i = 0; i < warmUpPictures; ++i) {
        // Below any time a stream gives (those are at least 0), so the stream's own rise after them.
        flat->pts = i - warmUpPictures;
        if (avcodec_send_frame(c, flat.get()) < 0) return;
        while (avcodec_receive_packet(c, e.packet.get()) >= 0) av_packet_unref(e.packet.get());
    }
}

// threads: H.264 slice threads, 0 for as many as the size is worth; frameThreads: HEVC's.
std::unique_ptr<Engine> openEngine(HelperVideoCodec codec, int width, int height, std::int64_t target,
                                   std::int64_t bitrate, int fps, int threads = 0, int frameThreads = 1) {
    Libav::quietLogging();
    const bool hevc = codec == HelperVideoCodec::hevc;
    auto e = std::make_unique<Engine>();
    e->codec = codec;
    e->width = width;
    e->height = height;
    fps = std::clamp(fps, 1, 240);
    e->fps = fps;
    e->target = std::max<std::int64_t>(target, 1000);
    e->bitrate = std::max<std::int64_t>(bitrate, 1000);
    if (!hevc) {
        e->threads = threads > 0 ? threads : Libav::encoderSlices(width, height);
        openX264(*e);
        return e;
    }

    const AVCodec* encoder = avcodec_find_encoder_by_name("libx265");
    if (!encoder) failCreation(AVERROR_ENCODER_NOT_FOUND);
    e->context.reset(avcodec_alloc_context3(encoder));
    e->packet.reset(av_packet_alloc());
    if (!e->context || !e->packet) failCreation(AVERROR(ENOMEM));
    AVCodecContext* c = e->context.get();
    c->width = width;
    c->height = height;
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    c->time_base = AVRational{1, int(microsPerSecond)};
    c->framerate = AVRational{fps, 1};
    c->gop_size = fps * int(HelperVideoEncoder::maxKeyframeInterval);
    c->max_b_frames = 0;
    c->flags |= AV_CODEC_FLAG_CLOSED_GOP;
    // Pictures come converted with the BT.601 matrix (the fast converter knows no other), so the
    // stream says so and decoders turn them back into the same colours. The colours themselves are
    // the desktop's sRGB: BT.709 primaries and transfer.
    c->color_primaries = AVCOL_PRI_BT709;
    c->color_trc = AVCOL_TRC_BT709;
    c->colorspace = AVCOL_SPC_SMPTE170M;
    c->color_range = AVCOL_RANGE_MPEG;
    applyRate(c, e->bitrate, e->target);

    AVDictionary* options = nullptr;
    av_dict_set(&options, "preset", "ultrafast", 0);
    av_dict_set(&options, "tune", "zerolatency", 0);
    av_dict_set(&options, "forced-idr", "1", 0);
    // x265 parallelises rows (WPP) on its pool, which cuts one picture's time the more workers it
    // has; a second frame thread only while one picture takes longer than the interval.
    const std::string pool = std::to_string(Libav::encoderPoolThreads());
    c->thread_count = 1;
    av_dict_set(&options, "profile", "main", 0);
    e->frameThreads = std::clamp(frameThreads, 1, 2);
    const std::string params =
        "log-level=error:info=0:pools=" + pool + ":frame-threads=" + std::to_string(e->frameThreads);
    av_dict_set(&options, "x265-params", params.c_str(), 0);
    // The codec starts its workers as it opens; they carry pictures as much as the encode thread.
    int status = 0;
    PictureThreads::raiseThreadsStartedBy(
        [&] {
            status = avcodec_open2(c, encoder, &options);
            if (status >= 0) warmUp(*e);
        },
        "codec");
    av_dict_free(&options);
    if (status < 0) failCreation(status);
    return e;
}

} // namespace

struct HelperVideoEncoder::State {
    mutable std::mutex lock;
    std::condition_variable wake;   // work queued or stopping
    std::condition_variable idle;   // a picture finished
    std::deque<Job> queue;
    bool busy = false;
    bool stopped = false;
    bool forceKeyframe = true;
    int pending = 0;
    // Encode thread's view, kept under the lock: a picture waits inside the codec for a later one,
    // and when the encode thread repeats it if none comes. Flushes in progress want it out at once.
    bool holding = false;
    std::chrono::steady_clock::time_point pushAt;
    int flushing = 0;
    std::vector<Bytes> parameterSets;
    std::shared_ptr<const FrameHandler> onFrame;
    std::atomic<int> requestedBitrate{0};
    std::atomic<double> lastEncodeDuration{0};
    // The codec's own work on the latest pictures (queue waits left out) and when the picture in
    // progress began (0 while idle): what pictures that find others pending are waiting for.
    std::array<double, 4> recentWork{};
    std::size_t recentNext = 0;
    double workingSince = 0;
    std::thread::id threadId;
    std::thread thread;
    // Encode thread only: an HEVC codec for the rate that follows time, opening beside the running
    // one, which keeps coding until it is ready; and the codec last replaced, being closed (libx265
    // waits for its workers as it closes). Neither holds up a picture.
    std::future<std::unique_ptr<Engine>> opening;
    std::int64_t openingTarget = 0, openingSince = 0;
    bool openingAtOnce = false; // used as soon as it is ready, not at the next key frame
    std::future<void> closing;

    void run(std::unique_ptr<Engine> engine);
    void process(std::unique_ptr<Engine>& engine, Job& job);
    void pushHeld(Engine& e);
    bool sendHevc(Engine& e, AVFrame& frame, const Engine::InFlight& entry);
    void followRate(std::unique_ptr<Engine>& engine, std::int64_t pts, bool& key);
    void chooseThreads(std::unique_ptr<Engine>& engine, const PixelBuffer& picture, std::int64_t pts, bool& key);
    void replaceEngine(std::unique_ptr<Engine>& engine, std::unique_ptr<Engine> next, std::int64_t pts);
    void finishJob(bool failed, bool forced);
    void deliver(Engine& e, const std::uint8_t* data, std::size_t size, bool isKeyframe, std::int64_t pts);
    bool encodeX264(Engine& e, const Job& job, AVFrame& frame, std::int64_t pts, bool key);
    AVFrame* prepareFrame(Engine& e, const Job& job, std::unique_ptr<AVFrame, FrameDeleter>& wrapped);
};

HelperVideoEncoder::HelperVideoEncoder(HelperVideoCodec codec, int width, int height, int bitrate, int fps)
    : codec(codec), width(width), height(height), state_(std::make_shared<State>()) {
    auto engine = openEngine(codec, width, height, bitrate, bitrate, fps);
    state_->requestedBitrate = int(engine->target);
    auto state = state_;
    std::unique_lock lock(state_->lock);
    state_->thread = std::thread([state, e = std::move(engine)]() mutable { state->run(std::move(e)); });
    state_->threadId = state_->thread.get_id();
}

HelperVideoEncoder::~HelperVideoEncoder() { invalidate(); }

void HelperVideoEncoder::setOnFrame(FrameHandler handler) {
    auto next = handler ? std::make_shared<const FrameHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(state_->lock);
    state_->onFrame = std::move(next);
}

void HelperVideoEncoder::encode(PixelBufferRef buffer, double captureTime) {
    submit(std::move(buffer), captureTime, false);
}

void HelperVideoEncoder::encodeNewest(PixelBufferRef buffer, double captureTime) {
    submit(std::move(buffer), captureTime, true);
}

void HelperVideoEncoder::submit(PixelBufferRef buffer, double captureTime, bool replaceWaiting) {
    if (!buffer) return;
    State& s = *state_;
    const double start = HostClock::now();
    {
        std::lock_guard lock(s.lock);
        if (s.stopped) return;
        Job job{std::move(buffer), captureTime, start, s.forceKeyframe};
        s.forceKeyframe = false;
        ++s.pending;
        if (replaceWaiting) {
            // Key-frame requests of the pictures replaced pass to this one.
            for (const Job& waiting : s.queue) job.forceKeyframe = job.forceKeyframe || waiting.forceKeyframe;
            s.pending -= int(s.queue.size());
            s.queue.clear();
        }
        if (s.queue.size() >= maxQueued) {
            // Drop the oldest waiting picture; its key-frame request passes to the next one.
            const bool carried = s.queue.front().forceKeyframe;
            s.queue.pop_front();
            --s.pending;
            if (carried) s.queue.front().forceKeyframe = true;
        }
        s.queue.push_back(std::move(job));
    }
    s.wake.notify_one();
}

void HelperVideoEncoder::requestKeyframe() {
    std::lock_guard lock(state_->lock);
    state_->forceKeyframe = true;
}

void HelperVideoEncoder::setBitrate(int bitrate) {
    std::lock_guard lock(state_->lock);
    if (state_->stopped) return;
    state_->requestedBitrate = std::max(bitrate, 1000);
}

int HelperVideoEncoder::pending() const {
    std::lock_guard lock(state_->lock);
    return state_->pending;
}

double HelperVideoEncoder::lastEncodeDuration() const { return state_->lastEncodeDuration.load(); }

double HelperVideoEncoder::pictureTime() const {
    std::lock_guard lock(state_->lock);
    double longest = *std::max_element(state_->recentWork.begin(), state_->recentWork.end());
    if (state_->workingSince > 0) longest = std::max(longest, HostClock::now() - state_->workingSince);
    return longest;
}

std::vector<Bytes> HelperVideoEncoder::parameterSets() const {
    std::lock_guard lock(state_->lock);
    return state_->parameterSets;
}

void HelperVideoEncoder::invalidate() {
    State& s = *state_;
    std::thread thread;
    {
        std::lock_guard lock(s.lock);
        if (!s.stopped) {
            s.stopped = true;
            s.pending -= int(s.queue.size());
            s.queue.clear();
        }
        thread = std::move(s.thread);
    }
    s.wake.notify_all();
    s.idle.notify_all();
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
        thread.detach(); // the thread ends after this picture and frees the codec itself
    else
        thread.join();
}

void HelperVideoEncoder::flush() {
    State& s = *state_;
    if (std::this_thread::get_id() == s.threadId) return;
    std::unique_lock lock(s.lock);
    ++s.flushing;
    s.wake.notify_all(); // a picture held inside the codec is wanted now
    s.idle.wait(lock, [&] { return s.stopped || (s.queue.empty() && !s.busy && !s.holding); });
    --s.flushing;
}

void HelperVideoEncoder::State::run(std::unique_ptr<Engine> engine) {
    pthread_setname_np(pthread_self(), "veltrik.encode");
    PictureThreads::raiseCurrent("encoder");
    for (;;) {
        Job job;
        bool push = false;
        {
            std::unique_lock l(lock);
            const auto ready = [&] { return stopped || !queue.empty() || (holding && flushing > 0); };
            if (holding)
                push = !wake.wait_until(l, pushAt, ready) || (!stopped && queue.empty());
            else
                wake.wait(l, ready);
            if (stopped) break;
            if (!push) {
                job = std::move(queue.front());
                queue.pop_front();
                workingSince = HostClock::now();
            }
            busy = true;
        }
        if (push) {
            pushHeld(*engine);
        } else {
            process(engine, job);
            job.buffer.reset();
        }
        {
            std::lock_guard l(lock);
            busy = false;
            if (!push) {
                recentWork[recentNext] = HostClock::now() - workingSince;
                recentNext = (recentNext + 1) % recentWork.size();
                workingSince = 0;
            }
            // After a repeat, the next one at once: two frame encoders hold two pictures.
            holding = veltrik::holding(*engine);
            pushAt = push ? std::chrono::steady_clock::now()
                          : engine->lastSent + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(pushHeldAfter / engine->fps));
        }
        idle.notify_all();
    }
    // The codec is closed here, on its own thread, whoever dropped the encoder.
    engine.reset();
    if (opening.valid()) {
        try {
            opening.get(); // no longer wanted: how its opening went does not matter
        } catch (...) {
        }
    }
    if (closing.valid()) closing.wait();
}

void HelperVideoEncoder::State::finishJob(bool failed, bool forced) {
    std::lock_guard l(lock);
    --pending;
    if (failed && forced) forceKeyframe = true;
}

AVFrame* HelperVideoEncoder::State::prepareFrame(Engine& e, const Job& job,
                                                 std::unique_ptr<AVFrame, FrameDeleter>& wrapped) {
    const PixelBuffer& b = *job.buffer;
    if (b.format() == PixelFormat::i420 && b.width() == e.width && b.height() == e.height) {
        // Zero copy: the frame points into the buffer and holds a reference to it.
        wrapped.reset(av_frame_alloc());
        if (!wrapped) return nullptr;
        auto* holder = new PixelBufferRef(job.buffer);
        AVBufferRef* ref = av_buffer_create(
            const_cast<std::uint8_t*>(b.plane(0)), int(std::min<std::size_t>(b.byteSize(), INT32_MAX)),
            [](void* opaque, std::uint8_t*) { delete static_cast<PixelBufferRef*>(opaque); }, holder,
            AV_BUFFER_FLAG_READONLY);
        if (!ref) {
            delete holder;
            return nullptr;
        }
        AVFrame* f = wrapped.get();
        f->buf[0] = ref;
        f->format = AV_PIX_FMT_YUV420P;
        f->width = b.width();
        f->height = b.height();
        for (int i = 0; i < 3; ++i) {
            f->data[i] = const_cast<std::uint8_t*>(b.plane(i));
            f->linesize[i] = b.stride(i);
        }
        return f;
    }
    if (!e.converted) {
        e.converted.reset(av_frame_alloc());
        if (!e.converted) return nullptr;
        e.converted->format = AV_PIX_FMT_YUV420P;
        e.converted->width = e.width;
        e.converted->height = e.height;
        if (av_frame_get_buffer(e.converted.get(), 0) < 0) {
            e.converted.reset();
            return nullptr;
        }
    }
    // The codec may still hold the previous picture; then this makes a fresh one.
    if (av_frame_make_writable(e.converted.get()) < 0) return nullptr;
    const AVPixelFormat src = avFormat(b.format());
    SwsContext* sws = sws_getCachedContext(e.sws.release(), b.width(), b.height(), src, e.width, e.height,
                                           AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    e.sws.reset(sws);
    if (!sws) return nullptr;
    // YUV sources are BT.601 as the stream signals; RGB comes in full range, YUV in limited range.
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(sws, bt601, b.format() == PixelFormat::bgra ? 1 : 0, bt601, 0, 0, 1 << 16, 1 << 16);
    const std::uint8_t* srcPlanes[4] = {};
    int srcStrides[4] = {};
    for (int i = 0; i < b.planeCount(); ++i) {
        srcPlanes[i] = b.plane(i);
        srcStrides[i] = b.stride(i);
    }
    if (sws_scale(sws, srcPlanes, srcStrides, 0, b.height(), e.converted->data, e.converted->linesize) <= 0)
        return nullptr;
    return e.converted.get();
}

void HelperVideoEncoder::State::followRate(std::unique_ptr<Engine>& engine, std::int64_t pts, bool& key) {
    // `key` is whether this picture is a key frame anyway.
    Engine& e = *engine;
    e.rate.add(pts);
    const std::int64_t target = requestedBitrate.load();
    const std::int64_t bitrate = scaledRate(target, e.rate.budgetFactor(e.fps));
    if (e.codec == HelperVideoCodec::h264) {
        if (target != e.target || movedBy(bitrate, e.bitrate, h264RateStep)) {
            e.target = target;
            e.bitrate = bitrate;
            x264_param_t p;
            x264_encoder_parameters(e.x264.get(), &p);
            applyRate(p, bitrate, target);
            x264_encoder_reconfig(e.x264.get(), &p); // from this picture on; a refusal keeps the old rate
        }
        return;
    }
    // A new libx265 codec starts with a key frame, and a key frame takes longer than two picture
    // intervals at 1080p: the next picture is refused and counted as dropped, which lowers the
    // target again. So a new target waits for a key frame due anyway (at most four seconds), and
    // its codec opens and warms up beside the running one shortly before, so that the picture path
    // does not wait for it. Only a stream that comes slower than configured gets a codec as soon
    // as one is ready, since it would fall short of its budget meanwhile.
    if (!e.openedAtPts) e.openedAtPts = pts;
    const std::int64_t interval = std::int64_t(maxKeyframeInterval * microsPerSecond);
    const bool keySoon = key || (e.lastKeyPts && pts - *e.lastKeyPts >= interval - hevcOpenLead);
    if (opening.valid()) {
        const bool ready = opening.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        // A codec that had most of its lead is waited for at the key frame (it is nearly always
        // ready by then); one that started later takes over at the next key frame instead.
        const bool swap = (key || openingAtOnce) && (ready || (key && pts - openingSince >= hevcOpenLead / 2));
        if (!swap) return;
        std::unique_ptr<Engine> next;
        try {
            next = opening.get();
        } catch (const HelperWireError&) {
            e.target = std::min(e.target, openingTarget); // keep the running codec; no new attempt for this target
        }
        // Its target may be one the rate rule has moved on from since (the next one follows), but
        // not one further from the target than the running codec's.
        if (next && std::llabs(next->target - target) > std::llabs(e.target - target))
            closing = std::async(std::launch::async, [old = std::move(next)]() mutable { old.reset(); });
        if (next) {
            replaceEngine(engine, std::move(next), pts);
            key = true;
            return;
        }
    }
    // Pictures slower than configured would leave the stream short of its budget; a new codec's
    // slow first seconds would look so too, and do not count.
    const bool slower = target == e.target && bitrate > e.bitrate && pts - *e.openedAtPts >= hevcRebuildSpacing;
    const bool drifted = movedBy(bitrate, e.bitrate, hevcRateStep) && (keySoon || slower);
    const int frameThreads = wantedFrameThreads(e, pts); // a change of its own waits for a key frame due
    if (!(drifted || (keySoon && (target != e.target || frameThreads != e.frameThreads)))) return;
    openingTarget = target;
    openingSince = pts;
    openingAtOnce = !keySoon;
    opening = std::async(std::launch::async, [codec = e.codec, w = e.width, h = e.height, target, bitrate, fps = e.fps,
                                              frameThreads] {
        return openEngine(codec, w, h, target, bitrate, fps, 0, frameThreads);
    });
}

void HelperVideoEncoder::State::chooseThreads(std::unique_ptr<Engine>& engine, const PixelBuffer& picture,
                                              std::int64_t pts, bool& key) {
    Engine& e = *engine;
    const int most = Libav::encoderSlices(e.width, e.height);
    if (most <= 1) return;
    const auto changed =
        e.lastTimeline ? picture.rowsChangedSince(e.lastTimeline, e.lastVersion) : std::nullopt;
    const bool large = !changed || std::int64_t(changed->end - changed->first) * largeChangeShare >= e.height;
    if (large) e.lastLargeChangePts = pts;
    int wanted = e.threads;
    if (large && e.threads < most)
        wanted = most;
    else if (key && e.threads > 1 && (!e.lastLargeChangePts || pts - *e.lastLargeChangePts >= smallChangesFor))
        wanted = 1;
    if (wanted == e.threads) return;
    std::unique_ptr<Engine> next;
    try {
        next = openEngine(e.codec, e.width, e.height, e.target, e.bitrate, e.fps, wanted);
    } catch (const HelperWireError&) {
        return; // the running codec goes on as it is
    }
    next->lastLargeChangePts = e.lastLargeChangePts;
    next->lastKeyPts = e.lastKeyPts;
    replaceEngine(engine, std::move(next), pts);
    key = true; // a new codec starts with a key frame
}

void HelperVideoEncoder::State::replaceEngine(std::unique_ptr<Engine>& engine, std::unique_ptr<Engine> next,
                                              std::int64_t pts) {
    Engine& e = *engine;
    next->rate = std::move(e.rate);
    next->openedAtPts = pts;
    next->lastPts = e.lastPts;
    next->anyPts = e.anyPts;
    next->inFlight = std::move(e.inFlight);
    next->converted = std::move(e.converted);
    next->sws = std::move(e.sws);
    std::unique_ptr<Engine> old = std::exchange(engine, std::move(next));
    closing = std::async(std::launch::async, [old = std::move(old)]() mutable { old.reset(); });
}

void HelperVideoEncoder::State::process(std::unique_ptr<Engine>& engine, Job& job) {
    // Presentation times must rise strictly, even when a re-sent picture is stamped with a time
    // earlier than the one before it.
    const Engine& before = *engine;
    std::int64_t pts = std::fabs(job.captureTime) < 1e12 ? std::llround(job.captureTime * double(microsPerSecond))
                                                         : (before.anyPts ? before.lastPts + 1 : 0);
    if (before.anyPts && pts <= before.lastPts) pts = before.lastPts + 1;

    bool key = job.forceKeyframe ||
               (before.lastKeyPts && pts - *before.lastKeyPts >= std::int64_t(maxKeyframeInterval * microsPerSecond));
    followRate(engine, pts, key);
    if (engine->x264) chooseThreads(engine, *job.buffer, pts, key);
    Engine& e = *engine;

    std::unique_ptr<AVFrame, FrameDeleter> wrapped;
    AVFrame* frame = prepareFrame(e, job, wrapped);
    if (!frame) {
        finishJob(true, key);
        return;
    }
    if (e.x264) {
        const bool ok = encodeX264(e, job, *frame, pts, key);
        wrapped.reset();
        if (!ok) finishJob(true, key);
        return;
    }
    frame->pts = pts;
    frame->pict_type = key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (key) {
        // Known now, not only once it comes out: a codec that holds pictures back would otherwise
        // make the next ones key frames too.
        e.lastKeyPts = pts;
        e.pictures = e.slowPictures = 0;
        e.countedSince = pts;
    }
    const bool sent = sendHevc(e, *frame, {pts, job.captureTime, job.startTime});
    wrapped.reset();
    if (!sent) finishJob(true, key);
}

bool HelperVideoEncoder::State::sendHevc(Engine& e, AVFrame& frame, const Engine::InFlight& entry) {
    AVCodecContext* c = e.context.get();
    const auto start = std::chrono::steady_clock::now();
    e.lastSent = start;
    if (avcodec_send_frame(c, &frame) < 0) return false;
    e.lastPts = entry.pts;
    e.anyPts = true;
    e.inFlight.push_back(entry);
    if (e.inFlight.size() > 64) e.inFlight.pop_front();
    if (!entry.repeat) {
        e.repeatsInARow = 0;
        if (e.frameThreads > 1) {
            e.lastPicture.reset(av_frame_clone(&frame));
            if (e.lastPicture) e.lastPicture->pict_type = AV_PICTURE_TYPE_NONE;
        }
        finishJob(false, false);
    }
    while (avcodec_receive_packet(c, e.packet.get()) >= 0) {
        // The warm-up's pictures, before 0, are never sent.
        if (e.packet->pts >= 0)
            deliver(e, e.packet->data, std::size_t(e.packet->size), (e.packet->flags & AV_PKT_FLAG_KEY) != 0,
                    e.packet->pts);
        av_packet_unref(e.packet.get());
    }
    if (!entry.repeat) {
        ++e.pictures;
        if (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * e.fps > 1) ++e.slowPictures;
    }
    return true;
}

void HelperVideoEncoder::State::pushHeld(Engine& e) {
    // Two repeats bring out what two frame encoders hold; a codec that still holds a picture after
    // more is not repeated into without end.
    if (++e.repeatsInARow > 4) {
        e.lastPicture.reset();
        return;
    }
    std::unique_ptr<AVFrame, FrameDeleter> again(e.lastPicture ? av_frame_clone(e.lastPicture.get()) : nullptr);
    const double now = HostClock::now();
    if (again) again->pts = e.lastPts + 1;
    // Without a repeat what is held comes out with the next picture.
    if (!again || !sendHevc(e, *again, {e.lastPts + 1, now, now, true})) e.lastPicture.reset();
}

bool HelperVideoEncoder::State::encodeX264(Engine& e, const Job& job, AVFrame& frame, std::int64_t pts, bool key) {
    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
        in.img.plane[i] = frame.data[i];
        in.img.i_stride[i] = frame.linesize[i];
    }
    in.i_pts = pts;
    in.i_type = key ? X264_TYPE_IDR : X264_TYPE_AUTO;
    // Macroblock rows the capture did not touch since the codec's last picture are unchanged.
    const PixelBuffer& b = *job.buffer;
    const auto changed = key || e.lastTimeline == 0 ? std::nullopt : b.rowsChangedSince(e.lastTimeline, e.lastVersion);
    // Only pictures taken as they are: a conversion could carry a change into a neighbouring row.
    if (changed && b.format() == PixelFormat::i420 && b.width() == e.width && b.height() == e.height) {
        const int columns = (e.width + 15) / 16, rows = (e.height + 15) / 16;
        auto* info = static_cast<std::uint8_t*>(std::malloc(std::size_t(columns) * std::size_t(rows)));
        if (info) {
            const int first = changed->first / 16, end = (changed->end + 15) / 16;
            for (int r = 0; r < rows; ++r)
                std::memset(info + std::size_t(r) * std::size_t(columns),
                            r >= first && r < end ? 0 : X264_MBINFO_CONSTANT, std::size_t(columns));
            in.prop.mb_info = info;
            in.prop.mb_info_free = std::free;
        }
    }
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t out;
    const int size = x264_encoder_encode(e.x264.get(), &nals, &count, &in, &out);
    if (size < 0) return false; // whether x264 took mb_info by then is not known: it may free it

    e.lastPts = pts;
    e.anyPts = true;
    e.lastTimeline = b.timeline();
    e.lastVersion = b.contentTag();
    e.inFlight.push_back({pts, job.captureTime, job.startTime});
    if (e.inFlight.size() > 64) e.inFlight.pop_front();
    finishJob(false, false);
    // The units of one picture lie one after another, start codes included.
    if (size > 0 && count > 0) deliver(e, nals[0].p_payload, std::size_t(size), out.b_keyframe != 0, out.i_pts);
    return true;
}

void HelperVideoEncoder::State::deliver(Engine& e, const std::uint8_t* data, std::size_t size, bool isKeyframe,
                                       std::int64_t pts) {
    double captureTime = 0, startTime = HostClock::now();
    while (!e.inFlight.empty() && e.inFlight.front().pts <= pts) {
        captureTime = e.inFlight.front().captureTime;
        startTime = e.inFlight.front().startTime;
        e.inFlight.pop_front();
    }
    const double duration = HostClock::now() - startTime;
    lastEncodeDuration = duration;

    Output out;
    out.isKeyframe = isKeyframe;
    out.captureTime = captureTime;
    out.encodeDuration = duration;
    out.data.reserve(size + 64);
    for (auto unit : NalUnits::splitAnnexB({data, size})) {
        if (NalUnits::isParameterSet(e.codec, unit)) {
            if (out.isKeyframe) out.parameterSets.emplace_back(unit.begin(), unit.end());
        } else {
            NalUnits::appendLengthPrefixed(out.data, unit);
        }
    }
    if (out.isKeyframe && (!e.lastKeyPts || pts > *e.lastKeyPts)) e.lastKeyPts = pts;

    std::shared_ptr<const FrameHandler> handler;
    {
        std::lock_guard l(lock);
        if (out.isKeyframe) {
            // A key frame without its own parameter sets repeats those of the stream.
            if (out.parameterSets.empty())
                out.parameterSets = parameterSets;
            else
                parameterSets = out.parameterSets;
        }
        if (stopped) return;
        handler = onFrame;
    }
    if (handler && out.data.size() > 0) (*handler)(std::move(out));
}

} // namespace veltrik

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELTRIK_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VELTRIK_ADDRESS_SANITIZER)
// libx265 3.5 leaks a few kilobytes per opened encoder (frame filters, copied parameter strings);
// nothing of it is ours to free. Weak, so that a program with suppressions of its own (which
// must then name libx265 too) can replace it.
extern "C" __attribute__((weak)) const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
#endif
