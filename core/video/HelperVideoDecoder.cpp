#include "core/video/HelperVideoDecoder.hpp"
#include "core/base/PictureThreads.hpp"

#include "core/video/Libav.hpp"
#include "core/video/NalUnits.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/mem.h>
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstring>

namespace veltrik {

namespace {

constexpr std::size_t maxParameterSets = 64;
// Far beyond any stream of this system, and it keeps a damaged header from asking for gigabytes.
constexpr std::int64_t maxPixels = 8192 * 8192;

// The parameter sets describe a stream only when every one is a parameter set and each kind the
// codec needs is there.
bool usableParameterSets(HelperVideoCodec codec, const std::vector<Bytes>& sets) {
    if (sets.empty() || sets.size() > maxParameterSets) return false;
    bool seen[3] = {};
    for (const auto& set : sets) {
        if (set.empty() || (set[0] & 0x80) || !NalUnits::isParameterSet(codec, set)) return false;
        const int t = NalUnits::unitType(codec, set);
        if (codec == HelperVideoCodec::hevc)
            seen[t - 32] = true;
        else
            seen[t == 7 ? 1 : 2] = true;
    }
    return (codec == HelperVideoCodec::h264 || seen[0]) && seen[1] && seen[2];
}

} // namespace

struct HelperVideoDecoder::Session {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    std::unique_ptr<PixelBufferPool> pool;

    ~Session() {
        sws_freeContext(sws);
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }

    static std::unique_ptr<Session> make(const Format& format) {
        Libav::quietLogging();
        const AVCodec* decoder =
            avcodec_find_decoder(format.codec == HelperVideoCodec::hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
        if (!decoder) return nullptr;
        auto s = std::make_unique<Session>();
        s->context = avcodec_alloc_context3(decoder);
        s->frame = av_frame_alloc();
        s->packet = av_packet_alloc();
        if (!s->context || !s->frame || !s->packet) return nullptr;
        AVCodecContext* c = s->context;
        c->thread_type = FF_THREAD_SLICE; // frame threads would hold pictures back
        // libavcodec 5.1's HEVC decoder with slice threads reads the previous row's worker state
        // for persistent Rice adaptation (a flag a damaged SPS can set) even when no worker state
        // exists yet: a slice without entry points then dereferences null. One thread decodes
        // the same pictures and has no such state to miss.
        c->thread_count = format.codec == HelperVideoCodec::hevc ? 1 : Libav::sliceThreads();
        c->flags |= AV_CODEC_FLAG_LOW_DELAY;
        c->err_recognition |= AV_EF_EXPLODE; // report damage instead of concealing it
        c->max_pixels = maxPixels;
        // The stream's parameter sets as Annex B extradata.
        Bytes extradata;
        for (const auto& set : format.parameterSets) NalUnits::appendAnnexB(extradata, set);
        c->extradata = static_cast<std::uint8_t*>(av_mallocz(extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
        if (!c->extradata) return nullptr;
        std::memcpy(c->extradata, extradata.data(), extradata.size());
        c->extradata_size = int(extradata.size());
        // A receiver in this process (the loopback test) decodes on the picture path too.
        int status = 0;
        PictureThreads::raiseCurrent("decoder");
        PictureThreads::raiseThreadsStartedBy([&] { status = avcodec_open2(c, decoder, nullptr); }, "decoder codec");
        if (status < 0) return nullptr;
        return s;
    }

    // The decoded picture as I420, copied into a pooled buffer.
    PixelBufferRef picture(const AVFrame& f) {
        const int w = f.width & ~1, h = f.height & ~1;
        if (w < 2 || h < 2 || w > 16384 || h > 16384) return nullptr;
        if (!pool || pool->width() != w || pool->height() != h)
            pool = std::make_unique<PixelBufferPool>(PixelFormat::i420, w, h, 4);
        auto out = pool->acquire();
        const auto fmt = AVPixelFormat(f.format);
        if ((fmt == AV_PIX_FMT_YUV420P || fmt == AV_PIX_FMT_YUVJ420P) && w == f.width && h == f.height) {
            for (int i = 0; i < 3; ++i) {
                const int rowBytes = i == 0 ? w : w / 2;
                for (int y = 0; y < out->planeHeight(i); ++y)
                    std::memcpy(out->plane(i) + std::size_t(y) * std::size_t(out->stride(i)),
                                f.data[i] + std::ptrdiff_t(y) * f.linesize[i], std::size_t(rowBytes));
            }
            return out;
        }
        // Other layouts (odd sizes, other chroma or bit depths) a damaged or foreign stream may carry.
        sws = sws_getCachedContext(sws, f.width, f.height, fmt, w, h, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                   nullptr, nullptr);
        if (!sws) return nullptr;
        std::uint8_t* dst[4] = {out->plane(0), out->plane(1), out->plane(2), nullptr};
        int dstStride[4] = {out->stride(0), out->stride(1), out->stride(2), 0};
        if (sws_scale(sws, f.data, f.linesize, 0, f.height, dst, dstStride) <= 0) return nullptr;
        return out;
    }
};

HelperVideoDecoder::HelperVideoDecoder() = default;
HelperVideoDecoder::~HelperVideoDecoder() = default;

void HelperVideoDecoder::reset() {
    session_.reset();
    format_.reset();
    codec_.reset();
    needsKeyframe_ = true;
}

void HelperVideoDecoder::invalidate() { session_.reset(); }

PixelBufferRef HelperVideoDecoder::decode(const HelperVideoFrame& frame) {
    try {
        if (frame.isKeyframe && !frame.parameterSets.empty()) {
            if (!usableParameterSets(frame.codec, frame.parameterSets)) {
                needsKeyframe_ = true;
                return nullptr;
            }
            Format next{frame.codec, frame.parameterSets};
            if (!session_ || codec_ != frame.codec || format_ != next) {
                session_.reset();
                format_ = std::move(next);
                codec_ = frame.codec;
                session_ = Session::make(*format_);
                ++sessionsCreated_;
            }
            needsKeyframe_ = false;
        }
        if (needsKeyframe_ || !session_ || !format_) return nullptr;
        return decodeData(frame);
    } catch (...) {
        // Out of memory or a picture size no buffer can take: treat it as a failed decode.
        reset();
        return nullptr;
    }
}

PixelBufferRef HelperVideoDecoder::decodeData(const HelperVideoFrame& frame) {
    if (frame.data.empty()) return nullptr;
    const auto units = NalUnits::splitLengthPrefixed(frame.data);
    if (!units) {
        reset(); // damaged framing is a damaged picture
        return nullptr;
    }
    Session& s = *session_;
    Bytes annexB;
    annexB.reserve(frame.data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    for (auto unit : *units) NalUnits::appendAnnexB(annexB, unit);

    av_packet_unref(s.packet);
    if (av_new_packet(s.packet, int(annexB.size())) < 0) return nullptr;
    std::memcpy(s.packet->data, annexB.data(), annexB.size());
    s.packet->pts = std::fabs(frame.captureTime) < 1e12 ? std::llround(frame.captureTime * 1e6) : AV_NOPTS_VALUE;

    bool failed = avcodec_send_packet(s.context, s.packet) < 0;
    av_packet_unref(s.packet);
    PixelBufferRef picture;
    while (!failed) {
        const int got = avcodec_receive_frame(s.context, s.frame);
        if (got == AVERROR(EAGAIN) || got == AVERROR_EOF) break;
        if (got < 0 || s.frame->decode_error_flags || (s.frame->flags & AV_FRAME_FLAG_CORRUPT)) {
            failed = true;
        } else {
            picture = s.picture(*s.frame);
            if (!picture) failed = true;
        }
        av_frame_unref(s.frame);
    }
    if (failed) {
        reset();
        return nullptr;
    }
    return picture;
}

} // namespace veltrik
