#include "core/video/PixelConverter.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>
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

PixelConverter::~PixelConverter() {
    sws_freeContext(context_);
    for (auto& [rows, band] : bands_) sws_freeContext(band);
}

namespace {

// The chroma of a row pair is filtered from source rows this far around it, so a change reaches
// that far into the picture.
constexpr int chromaReach = 4;
// Rows of source around the rows written that are converted with them, so that the filter sees
// the rows a whole conversion gives it.
constexpr int bandMargin = 8;
// Band heights are rounded to this, so that a few conversion contexts serve all bands.
constexpr int bandStep = 16;
constexpr std::size_t maxBandContexts = 8;

} // namespace

SwsContext* PixelConverter::bandContext(int rows) {
    if (auto it = bands_.find(rows); it != bands_.end()) return it->second;
    if (bands_.size() >= maxBandContexts) {
        for (auto& [r, band] : bands_) sws_freeContext(band);
        bands_.clear();
    }
    SwsContext* band = sws_getContext(sourceWidth_, rows, AV_PIX_FMT_BGR0, targetWidth_, rows, AV_PIX_FMT_YUV420P,
                                      SWS_BILINEAR | SWS_FULL_CHR_H_INP, nullptr, nullptr, nullptr);
    if (!band) throw std::runtime_error("cannot set up the pixel conversion");
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(band, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);
    bands_.emplace(rows, band);
    return band;
}

void PixelConverter::convertRows(const std::uint8_t* bgrx, int stride, PixelBuffer& target, int first, int end) {
    if (first >= end) return;
    first = std::clamp(first - chromaReach, 0, sourceHeight_) & ~1; // whole chroma rows
    end = std::min(sourceHeight_, (std::clamp(end + chromaReach, 0, sourceHeight_) + 1) & ~1);
    const bool sameSize = sourceWidth_ == targetWidth_ && sourceHeight_ == targetHeight_;
    const int top = std::max(0, (first - bandMargin) / bandStep * bandStep);
    const int bottom = std::min(sourceHeight_, (end + bandMargin + bandStep - 1) / bandStep * bandStep);
    if (!sameSize || bottom - top > sourceHeight_ / 4) return convert(bgrx, stride, target);
    if (target.format() != PixelFormat::i420 || target.width() != targetWidth_ || target.height() != targetHeight_)
        throw std::invalid_argument("conversion target has the wrong format or size");

    const int rows = bottom - top; // even: the picture's height is, and so are the steps
    if (!scratch_) scratch_ = std::make_unique<PixelBuffer>(PixelFormat::i420, targetWidth_,
                                                             std::min(targetHeight_, (sourceHeight_ / 4 + 2 * bandStep) & ~1));
    PixelBuffer& band = *scratch_;
    const std::uint8_t* src[4] = {bgrx + std::size_t(top) * std::size_t(stride)};
    const int srcStride[4] = {stride};
    std::uint8_t* dst[4] = {band.plane(0), band.plane(1), band.plane(2)};
    const int dstStride[4] = {band.stride(0), band.stride(1), band.stride(2)};
    if (sws_scale(bandContext(rows), src, srcStride, 0, rows, dst, dstStride) <= 0)
        throw std::runtime_error("pixel conversion failed");
    // Only the changed rows go into the picture; the margins may differ at the band's edges.
    for (int y = first; y < end; ++y)
        std::memcpy(target.plane(0) + std::size_t(y) * target.stride(0), band.plane(0) + std::size_t(y - top) * band.stride(0),
                    std::size_t(targetWidth_));
    for (int i = 1; i < 3; ++i)
        for (int y = first / 2; y < end / 2; ++y)
            std::memcpy(target.plane(i) + std::size_t(y) * target.stride(i),
                        band.plane(i) + std::size_t(y - top / 2) * band.stride(i), std::size_t(targetWidth_ / 2));
}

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
