/*
 * Lays the planes of a picture out in one vector, works out which rows changed between two content
 * versions, and recycles buffers through a pool. The pool hands out shared pointers whose deleter
 * puts the buffer back on the idle list, which one mutex guards together with the count. A
 * recycled buffer keeps its pixels, content tag and change history, so its filler has to bring all
 * three up to date.
 */
#include "core/video/PixelBuffer.hpp"

#include <algorithm>
#include <stdexcept>

namespace veltrik {

namespace {

constexpr std::size_t alignment = 64;

// Rounds up by clearing the low bits, which works because the alignment is a power of two: 1920
// stays 1920, 1921 becomes 1984.
std::size_t alignUp(std::size_t v) { return (v + alignment - 1) & ~(alignment - 1); }

} // namespace

PixelBuffer::PixelBuffer(PixelFormat format, int width, int height) : format_(format), width_(width), height_(height) {
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        throw std::invalid_argument("pixel buffer size out of range");
    if (format != PixelFormat::bgra && (width % 2 || height % 2))
        throw std::invalid_argument("4:2:0 pixel buffers need an even width and height");
    std::size_t sizes[3] = {};
    switch (format) {
    case PixelFormat::i420:
        planeCount_ = 3;
        strides_[0] = int(alignUp(std::size_t(width)));
        strides_[1] = strides_[2] = int(alignUp(std::size_t(width / 2)));
        break;
    case PixelFormat::nv12:
        planeCount_ = 2;
        strides_[0] = strides_[1] = int(alignUp(std::size_t(width)));
        break;
    case PixelFormat::bgra:
        planeCount_ = 1;
        strides_[0] = int(alignUp(std::size_t(width) * 4));
        break;
    }
    std::size_t total = 0;
    for (int i = 0; i < planeCount_; ++i) {
        sizes[i] = std::size_t(strides_[i]) * std::size_t(planeHeight(i));
        total += alignUp(sizes[i]);
    }
    // Spare bytes at the end let SIMD readers run past the last row.
    storage_.resize(total + 2 * alignment);
    // The vector's own start need not be aligned. Moving up to the next boundary uses at most 63
    // of the 128 spare bytes, so at least 65 remain behind the last plane.
    auto base = reinterpret_cast<std::uintptr_t>(storage_.data());
    std::uint8_t* p = storage_.data() + (alignUp(base) - base);
    for (int i = 0; i < planeCount_; ++i) {
        planes_[i] = p;
        p += alignUp(sizes[i]);
    }
}

int PixelBuffer::planeHeight(int i) const {
    if (format_ == PixelFormat::bgra || i == 0) return height_;
    return height_ / 2;
}

void PixelBuffer::setChangeHistory(std::uint64_t timeline, const std::vector<RowChange>& changes) {
    timeline_ = timeline;
    changes_.assign(changes.begin(), changes.end());
}

std::optional<PixelBuffer::RowSpan> PixelBuffer::rowsChangedSince(std::uint64_t timeline, std::uint64_t version) const {
    // The history counts only if its last entry is this buffer's own content. A tag set without a
    // matching history therefore yields no answer instead of a stale one, and timeline 0 stands
    // for no history.
    if (timeline == 0 || timeline != timeline_ || changes_.empty() || changes_.back().version != contentTag_ ||
        version > contentTag_)
        return std::nullopt;
    if (version == contentTag_) return RowSpan{};
    // Every version after `version` must be listed, or rows it changed would be missed.
    if (changes_.front().version > version + 1) return std::nullopt;
    // Starts inverted so that min and max can grow it. With content 7 asked about version 4,
    // entries 5, 6 and 7 must all be present; rows [10, 20) in 5 and [40, 50) in 7 give [10, 50),
    // including the unchanged rows between.
    RowSpan span{height_, 0};
    std::uint64_t expected = version + 1;
    for (const RowChange& c : changes_) {
        if (c.version <= version) continue;
        if (c.version != expected) return std::nullopt;
        ++expected;
        // A version that changed no rows still has to be listed to keep the sequence unbroken, but
        // adds nothing to the span.
        if (c.first >= c.end) continue;
        span.first = std::min(span.first, std::max(c.first, 0));
        span.end = std::max(span.end, std::min(c.end, height_));
    }
    if (span.first >= span.end) return RowSpan{};
    return span;
}

struct PixelBufferPool::Shared {
    std::mutex mutex;
    std::vector<std::unique_ptr<PixelBuffer>> idle;
    std::size_t maxIdle;
    std::size_t allocated = 0;
};

PixelBufferPool::PixelBufferPool(PixelFormat format, int width, int height, std::size_t maxIdle)
    : format_(format), width_(width), height_(height), shared_(std::make_shared<Shared>()) {
    shared_->maxIdle = maxIdle;
    // Validate the size now rather than on the first acquire.
    PixelBuffer probe(format, width, height);
}

PixelBufferPool::~PixelBufferPool() = default;

std::shared_ptr<PixelBuffer> PixelBufferPool::acquire() {
    std::unique_ptr<PixelBuffer> buffer;
    {
        std::lock_guard lock(shared_->mutex);
        if (!shared_->idle.empty()) {
            buffer = std::move(shared_->idle.back());
            shared_->idle.pop_back();
        } else {
            ++shared_->allocated;
        }
    }
    // Allocated after the lock is released, so other threads can acquire and return buffers
    // meanwhile.
    if (!buffer) buffer = std::make_unique<PixelBuffer>(format_, width_, height_);
    // A weak reference lets buffers outlive the pool: once the shared state is gone, the deleter
    // just frees them.
    std::weak_ptr<Shared> weak = shared_;
    return std::shared_ptr<PixelBuffer>(buffer.release(), [weak](PixelBuffer* b) {
        // Declared before the lock, so a buffer the full idle list does not take is freed only
        // after the mutex is released.
        std::unique_ptr<PixelBuffer> owned(b);
        if (auto shared = weak.lock()) {
            std::lock_guard lock(shared->mutex);
            if (shared->idle.size() < shared->maxIdle) {
                shared->idle.push_back(std::move(owned));
                return;
            }
            --shared->allocated;
        }
    });
}

std::size_t PixelBufferPool::allocated() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->allocated;
}

} // namespace veltrik
