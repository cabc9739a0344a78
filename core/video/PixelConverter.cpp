#include "core/video/PixelConverter.hpp"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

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

// Bands shorter than this are not worth waking a thread for.
constexpr int minBandRows = 64;
// Rows converted at a time (even, so chunks hold whole chroma rows).
constexpr int chunkRows = 16;
// BT.601 limited-range chroma from full-range RGB, in 1/65536: Cb = 128 + cbR·R + cbG·G + cbB·B.
constexpr int fixed(double v) { return int(v * 65536.0 + (v < 0 ? -0.5 : 0.5)); }
constexpr double chromaScale = 224.0 / 255.0;
constexpr int cbR = fixed(-0.299 / 1.772 * chromaScale), cbG = fixed(-0.587 / 1.772 * chromaScale),
              cbB = fixed(0.886 / 1.772 * chromaScale);
constexpr int crR = fixed(0.701 / 1.402 * chromaScale), crG = fixed(-0.587 / 1.402 * chromaScale),
              crB = fixed(-0.114 / 1.402 * chromaScale);

// One row of chroma: each sample the matrix applied to the exact average colour of its 2×2 block
// (sums of four, so nothing is rounded before the end; 4:2:0 pictures have even sizes). libyuv's
// 4:2:0 chroma rounds each average twice and its coefficients to 7 bits (two steps off); its
// full-size 4:4:4 chroma averaged afterwards was within one step but half of the conversion.
__attribute__((target_clones("avx2", "default"), optimize("O3"))) void
chromaRow(const std::uint8_t* top, const std::uint8_t* bottom, int width, std::uint8_t* cb, std::uint8_t* cr) {
    const int pairs = width / 2;
    constexpr int bias = (128 << 18) + (1 << 17);
    for (int i = 0; i < pairs; ++i) {
        const std::uint8_t* p = top + 8 * i;
        const std::uint8_t* q = bottom + 8 * i;
        const int b = p[0] + p[4] + q[0] + q[4], g = p[1] + p[5] + q[1] + q[5], r = p[2] + p[6] + q[2] + q[6];
        cb[i] = std::uint8_t((cbR * r + cbG * g + cbB * b + bias) >> 18);
        cr[i] = std::uint8_t((crR * r + crG * g + crB * b + bias) >> 18);
    }
}

} // namespace

// Threads that each convert one band of a picture while the caller converts the first.
class PixelConverter::Workers {
public:
    explicit Workers(int helpers) {
        for (int i = 1; i <= helpers; ++i) threads_.emplace_back([this, i] { loop(i); });
    }
    ~Workers() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }
    int size() const { return int(threads_.size()) + 1; }

    // Runs part(0 ... parts - 1), part 0 on the calling thread; returns when all have run.
    void run(int parts, const std::function<void(int)>& part) {
        parts = std::clamp(parts, 1, size());
        {
            std::lock_guard lock(mutex_);
            job_ = &part;
            parts_ = parts;
            remaining_ = parts - 1;
            ++generation_;
        }
        if (parts > 1) wake_.notify_all();
        part(0);
        std::unique_lock lock(mutex_);
        done_.wait(lock, [this] { return remaining_ == 0; });
        job_ = nullptr;
    }

private:
    void loop(int index) {
        std::uint64_t seen = 0;
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            if (index >= parts_) continue;
            const auto* job = job_;
            lock.unlock();
            (*job)(index);
            lock.lock();
            if (--remaining_ == 0) done_.notify_one();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, done_;
    const std::function<void(int)>* job_ = nullptr;
    int parts_ = 0, remaining_ = 0;
    std::uint64_t generation_ = 0;
    bool quit_ = false;
    std::vector<std::thread> threads_;
};

PixelConverter::PixelConverter(int sourceWidth, int sourceHeight, int targetWidth, int targetHeight, int threads)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight), targetWidth_(targetWidth), targetHeight_(targetHeight) {
    if (sourceWidth <= 0 || sourceHeight <= 0 || targetWidth <= 0 || targetHeight <= 0)
        throw std::invalid_argument("conversion size out of range");
    threads = std::max(threads, 1);
    if (sourceWidth == targetWidth && sourceHeight == targetHeight) {
        // BT.601 into limited range (libyuv's luma, chroma of each 2×2 block's average colour), so a
        // row pair depends on nothing else and bands convert independently.
        if (threads > 1) workers_ = std::make_unique<Workers>(threads - 1);
        return;
    }
    scaler_ = sws_alloc_context();
    if (!scaler_) throw std::bad_alloc();
    const bool shrinks = targetWidth < sourceWidth || targetHeight < sourceHeight;
    av_opt_set_int(scaler_, "srcw", sourceWidth, 0);
    av_opt_set_int(scaler_, "srch", sourceHeight, 0);
    av_opt_set_int(scaler_, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(scaler_, "dstw", targetWidth, 0);
    av_opt_set_int(scaler_, "dsth", targetHeight, 0);
    av_opt_set_int(scaler_, "dst_format", AV_PIX_FMT_YUV420P, 0);
    // Area averaging keeps small text legible when the screen is scaled down. Full-resolution
    // chroma input is about twice as fast here as swscale's half-width path.
    av_opt_set_int(scaler_, "sws_flags", (shrinks ? SWS_AREA : SWS_BILINEAR) | SWS_FULL_CHR_H_INP, 0);
    // swscale's slice threads make an output slice exactly as a whole conversion makes its rows;
    // its single-threaded path makes the first rows of a slice that starts lower differently.
    av_opt_set_int(scaler_, "threads", std::max(threads, 2), 0);
    if (sws_init_context(scaler_, nullptr, nullptr) < 0) {
        sws_freeContext(scaler_);
        throw std::runtime_error("cannot set up the pixel conversion");
    }
    // Full-range RGB in, BT.601 limited-range YCbCr out: the same matrix as the unscaled path.
    const int* bt601 = sws_getCoefficients(SWS_CS_ITU601);
    sws_setColorspaceDetails(scaler_, bt601, 1, bt601, 0, 0, 1 << 16, 1 << 16);
}

PixelConverter::~PixelConverter() { sws_freeContext(scaler_); }

void PixelConverter::checkTarget(const PixelBuffer& target) const {
    if (target.format() != PixelFormat::i420 || target.width() != targetWidth_ || target.height() != targetHeight_)
        throw std::invalid_argument("conversion target has the wrong format or size");
}

void PixelConverter::convertBand(const std::uint8_t* bgrx, int stride, PixelBuffer& target, int first, int end) {
    // A few rows at a time, so the chroma reads rows the luma has just brought into the cache.
    auto one = [&](int, int top, int bottom) {
        for (int y = top; y < bottom; y += chunkRows) {
            const int rows = std::min(chunkRows, bottom - y);
            const std::uint8_t* from = bgrx + std::size_t(y) * std::size_t(stride);
            libyuv::ARGBToI400(from, stride, target.plane(0) + std::size_t(y) * std::size_t(target.stride(0)),
                               target.stride(0), sourceWidth_, rows);
            for (int pair = 0; pair < rows; pair += 2)
                chromaRow(from + std::size_t(pair) * std::size_t(stride), from + std::size_t(pair + 1) * std::size_t(stride),
                          sourceWidth_, target.plane(1) + std::size_t((y + pair) / 2) * std::size_t(target.stride(1)),
                          target.plane(2) + std::size_t((y + pair) / 2) * std::size_t(target.stride(2)));
        }
    };
    const int rows = end - first;
    const int parts = workers_ ? std::min(workers_->size(), std::max(1, rows / minBandRows)) : 1;
    if (parts == 1) return one(0, first, end);
    const int band = (rows / parts + 1) & ~1;
    workers_->run(parts, [&](int i) {
        const int top = first + i * band;
        one(i, top, i == parts - 1 ? end : std::min(end, top + band));
    });
}

std::pair<int, int> PixelConverter::targetRows(int first, int end) const {
    first = std::clamp(first, 0, sourceHeight_);
    end = std::clamp(end, 0, sourceHeight_);
    if (first >= end) return {0, 0};
    if (!scaler_) return {first & ~1, std::min(sourceHeight_, (end + 1) & ~1)};
    // A source row reaches the target rows its filter footprint covers: a row or two beyond the
    // scaled position each way (wider when scaling up), then whole row pairs for the chroma.
    const double ratio = double(targetHeight_) / double(sourceHeight_);
    const int margin = 2 + int(std::ceil(ratio));
    int top = int(std::floor(double(first - 2) * ratio)) - margin;
    int bottom = int(std::ceil(double(end + 2) * ratio)) + margin;
    const int align = std::max(2, int(sws_receive_slice_alignment(scaler_)));
    top = std::max(0, top) / align * align;
    bottom = std::min(targetHeight_, (std::max(bottom, 0) + align - 1) / align * align);
    return {top, std::max(top, bottom)};
}

void PixelConverter::convertRows(const std::uint8_t* bgrx, int stride, PixelBuffer& target, int first, int end) {
    if (first >= end) return;
    checkTarget(target);
    const auto [top, bottom] = targetRows(first, end);
    if (top >= bottom) return;
    // Scaled: only the target rows the changed ones reach are made, from the whole source.
    if (scaler_) return scale(bgrx, stride, target, top, bottom);
    // Whole row pairs: a pair's chroma comes from both of its rows only.
    convertBand(bgrx, stride, target, top, bottom);
}

void PixelConverter::convert(const std::uint8_t* bgrx, int stride, PixelBuffer& target) {
    checkTarget(target);
    if (!scaler_) return convertBand(bgrx, stride, target, 0, sourceHeight_);
    scale(bgrx, stride, target, 0, targetHeight_);
}

void PixelConverter::scale(const std::uint8_t* bgrx, int stride, PixelBuffer& target, int top, int bottom) {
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
    // An output slice is made from the whole source exactly as in a whole conversion (swscale's
    // own slice threads rely on that), so the rows outside it stay as they were.
    int status = sws_frame_start(scaler_, dest.frame, source.frame);
    if (status >= 0) status = sws_send_slice(scaler_, 0, unsigned(sourceHeight_));
    if (status >= 0) status = sws_receive_slice(scaler_, unsigned(top), unsigned(bottom - top));
    sws_frame_end(scaler_);
    if (status < 0) throw std::runtime_error("pixel conversion failed");
}

} // namespace veltrik
