#include "core/video/PixelConverter.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <stdexcept>

namespace veltrik {

namespace {

void keepMemory(void*, std::uint8_t*) {}

// An AVFrame over memory it does not own; reference-counted so swscale takes it without a copy.
struct BorrowedFrame {
    AVFrame* frame = av_frame_alloc();
    ~BorrowedFrame() { av_frame_free(&frame); }
    void attach(std::uint8_t* base, std::size_t size) {
        frame->buf[0] = av_buffer_create(base, size, keepMemory, nullptr, 0);
        if (!frame->buf[0]) throw std::bad_alloc();
    }
};

} // namespace

PixelConverter::PixelConverter(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, int threads)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight), targetWidth_(targetWidth), targetHeight_(targetHeight) {
    if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0)
        throw std::invalid_argument("conversion size out of range");
    context_ = sws_alloc_context();
    if (!context_) throw std::bad_alloc();
    const bool shrinks = targetWidth < sourceWidth || targetHeight < sourceHeight;
    av_opt_set_int(context_, "srcw", sourceWidth, 0);
    av_opt_set_int(context_, "srch", sourceHeight, 0);
    av_opt_set_int(context_, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(context_, "dstw", targetWidth, 0);
    av_opt_set_int(context_, "dsth", targetHeight, 0);
    av_opt_set_int(context_, "dst_format", AV_PIX_FMT_YUV420P, 0);
    // Area averaging keeps small text legible when the screen is scaled down. Bilinear leaves
    // luma untouched at the same size (the fast variant blurs it). Full-resolution chroma input
    // is about twice as fast here as swscale's half-width path, and still averages the chroma.
    av_opt_set_int(context_, "sws_flags", (shrinks ? SWS_AREA : SWS_BILINEAR) | SWS_FULL_CHR_H_INP, 0);
    av_opt_set_int(context_, "threads", threads < 1 ? 1 : threads, 0);
    if (sws_init_context(context_, nullptr, nullptr) < 0) {
        sws_freeContext(context_);
        throw std::runtime_error("cannot set up the pixel conversion");
    }
    // Full-range RGB in, BT.709 limited-range YCbCr out.
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
}

PixelConverter::~PixelConverter() { sws_freeContext(context_); }

void PixelConverter::convert(const std::uint8_t* bgrx, int stride, PixelBuffer& target) {
    if (target.format() != PixelFormat::i420 || target.width() != targetWidth_ || target.height() != targetHeight_)
        throw std::invalid_argument("conversion target has the wrong format or size");
    BorrowedFrame source;
    source.frame->format = AV_PIX_FMT_BGR0;
    source.frame->width = sourceWidth_;
    source.frame->height = sourceHeight_;
    source.frame->data[0] = const_cast<std::uint8_t*>(bgrx);
    source.frame->linesize[0] = stride;
    source.attach(const_cast<std::uint8_t*>(bgrx), std::size_t(stride) * std::size_t(sourceHeight_));

    BorrowedFrame dest;
    dest.frame->format = AV_PIX_FMT_YUV420P;
    dest.frame->width = targetWidth_;
    dest.frame->height = targetHeight_;
    for (int i = 0; i < 3; ++i) {
        dest.frame->data[i] = target.plane(i);
        dest.frame->linesize[i] = target.stride(i);
    }
    const std::size_t bytes = std::size_t(target.stride(0)) * std::size_t(target.height()) +
                              2 * std::size_t(target.stride(1)) * std::size_t(target.planeHeight(1));
    dest.attach(target.plane(0), bytes);
    if (sws_scale_frame(context_, dest.frame, source.frame) < 0) throw std::runtime_error("pixel conversion failed");
}

} // namespace veltrik
