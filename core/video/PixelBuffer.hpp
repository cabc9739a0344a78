#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace veltrik {

// Pixel layouts a picture can have in memory.
enum class PixelFormat {
    i420, // 8-bit 4:2:0, three planes (Y, Cb, Cr), BT.601 limited range
    nv12, // 8-bit 4:2:0, two planes (Y, interleaved CbCr), BT.601 limited range
    bgra, // 8-bit B, G, R, A in memory order, one plane
};

// One uncompressed picture. Planes are 64-byte aligned and rows padded to `stride` bytes; the
// width and height of 4:2:0 formats are even. Shared read-only once filled: whoever holds a
// PixelBufferRef may read it for as long as it holds it.
class PixelBuffer {
public:
    PixelBuffer(PixelFormat format, int width, int height);
    PixelBuffer(const PixelBuffer&) = delete;
    PixelBuffer& operator=(const PixelBuffer&) = delete;

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    int planeCount() const { return planeCount_; }
    std::uint8_t* plane(int i) { return planes_[i]; }
    const std::uint8_t* plane(int i) const { return planes_[i]; }
    int stride(int i) const { return strides_[i]; }
    int planeHeight(int i) const;
    std::size_t byteSize() const { return storage_.size(); }
    // Which content the filler last put in, for fillers that bring a recycled buffer up to date
    // by writing only what changed; 0 for a new buffer. Set only while the buffer is not shared.
    std::uint64_t contentTag() const { return contentTag_; }
    void setContentTag(std::uint64_t tag) { contentTag_ = tag; }

    // The rows [first, end) one content version changed from the version before it.
    struct RowChange {
        std::uint64_t version = 0;
        int first = 0, end = 0;
        bool operator==(const RowChange&) const = default;
    };
    struct RowSpan {
        int first = 0, end = 0;
        bool operator==(const RowSpan&) const = default;
    };
    // For consumers that skip what did not change (an encoder): the source's content versions
    // form one `timeline`, and `changes` lists the rows each of the latest versions changed,
    // oldest first, up to this buffer's own (its contentTag). Set only while the buffer is not
    // shared; a filler that knows nothing leaves it empty.
    void setChangeHistory(std::uint64_t timeline, const std::vector<RowChange>& changes);
    // The rows outside which this buffer shows the same as content `version` of `timeline` (an
    // empty span when it is that content); none when the history does not reach back that far.
    std::optional<RowSpan> rowsChangedSince(std::uint64_t timeline, std::uint64_t version) const;
    std::uint64_t timeline() const { return timeline_; }

private:
    PixelFormat format_;
    int width_, height_;
    int planeCount_ = 0;
    std::uint8_t* planes_[3] = {};
    int strides_[3] = {};
    std::uint64_t contentTag_ = 0;
    std::uint64_t timeline_ = 0;
    std::vector<RowChange> changes_;
    std::vector<std::uint8_t> storage_;
};

using PixelBufferRef = std::shared_ptr<const PixelBuffer>;

// Recycles buffers of one format and size: a buffer handed out returns to the pool when its last
// reference is dropped, so a steady stream allocates nothing. Safe from any thread; the pool may be
// destroyed while buffers are still out.
class PixelBufferPool {
public:
    PixelBufferPool(PixelFormat format, int width, int height, std::size_t maxIdle = 8);
    ~PixelBufferPool();

    // A buffer of the pool's format and size; its contents are whatever the last user left.
    std::shared_ptr<PixelBuffer> acquire();

    PixelFormat format() const { return format_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Buffers allocated so far (idle or out), for tests and statistics.
    std::size_t allocated() const;

private:
    struct Shared;
    PixelFormat format_;
    int width_, height_;
    std::shared_ptr<Shared> shared_;
};

} // namespace veltrik
