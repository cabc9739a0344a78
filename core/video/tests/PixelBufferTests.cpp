#include "core/video/PixelBuffer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

using namespace veltrik;

TEST(PixelBuffer, PlaneLayouts) {
    struct Case { PixelFormat format; int w, h; int planes; int minStride[3]; int heights[3]; };
    const Case cases[] = {
        {PixelFormat::i420, 1920, 1080, 3, {1920, 960, 960}, {1080, 540, 540}},
        {PixelFormat::nv12, 2, 2, 2, {2, 2, 0}, {2, 1, 0}},
        {PixelFormat::bgra, 33, 7, 1, {132, 0, 0}, {7, 0, 0}},
    };
    for (const auto& c : cases) {
        PixelBuffer b(c.format, c.w, c.h);
        ASSERT_EQ(b.planeCount(), c.planes);
        for (int i = 0; i < c.planes; ++i) {
            EXPECT_GE(b.stride(i), c.minStride[i]);
            EXPECT_EQ(b.stride(i) % 64, 0);
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.plane(i)) % 64, 0u);
            EXPECT_EQ(b.planeHeight(i), c.heights[i]);
            // Every row of every plane is writable without touching the next plane.
            for (int y = 0; y < b.planeHeight(i); ++y) std::fill_n(b.plane(i) + y * b.stride(i), b.stride(i), 0xAB);
        }
    }
    EXPECT_THROW(PixelBuffer(PixelFormat::i420, 3, 2), std::invalid_argument);
    EXPECT_THROW(PixelBuffer(PixelFormat::nv12, 0, 2), std::invalid_argument);
    EXPECT_THROW(PixelBuffer(PixelFormat::bgra, 1, 100000), std::invalid_argument);
}

TEST(PixelBufferPool, RecyclesReleasedBuffersAndOutlivesItsOwner) {
    auto pool = std::make_unique<PixelBufferPool>(PixelFormat::i420, 64, 32, 2);
    const PixelBuffer* first;
    {
        auto a = pool->acquire();
        first = a.get();
    }
    auto b = pool->acquire();
    EXPECT_EQ(b.get(), first);
    EXPECT_EQ(pool->allocated(), 1u);
    std::vector<std::shared_ptr<PixelBuffer>> many;
    for (int i = 0; i < 5; ++i) many.push_back(pool->acquire());
    EXPECT_EQ(pool->allocated(), 6u);
    many.clear(); // two stay idle beside b, the rest are freed
    EXPECT_EQ(pool->allocated(), 3u);
    pool.reset(); // b is still valid after its pool is gone
    b->plane(0)[0] = 1;
    b.reset();
}

TEST(PixelBufferPool, ManyThreadsAcquireAndRelease) {
    PixelBufferPool pool(PixelFormat::nv12, 16, 16);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                auto x = pool.acquire();
                x->plane(0)[0] = std::uint8_t(i);
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(pool.allocated(), 8u);
}

TEST(PixelBuffer, ChangeHistoryGivesTheRowsChangedSinceAVersion) {
    using Span = std::optional<PixelBuffer::RowSpan>;
    PixelBuffer b(PixelFormat::i420, 64, 100);
    b.setContentTag(6);
    // Versions 3 to 6 of timeline 7; version 5 changed nothing, version 6 reaches past the bottom.
    b.setChangeHistory(7, {{3, 0, 100}, {4, 10, 20}, {5, 0, 0}, {6, 50, 120}});
    struct Case { std::uint64_t timeline, since; Span rows; };
    const Case cases[] = {
        {7, 6, PixelBuffer::RowSpan{}},           // the same content
        {7, 5, PixelBuffer::RowSpan{50, 100}},
        {7, 4, PixelBuffer::RowSpan{50, 100}},    // across a version without changes
        {7, 3, PixelBuffer::RowSpan{10, 100}},
        {7, 2, PixelBuffer::RowSpan{0, 100}},     // version 3 is the oldest listed
        {7, 1, std::nullopt},                     // version 2 is not listed
        {7, 9, std::nullopt},                     // a later content than this one
        {8, 5, std::nullopt},                     // another source's versions
        {0, 5, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(b.rowsChangedSince(c.timeline, c.since), c.rows) << c.timeline << "/" << c.since;

    // A history with a gap, or one that ends before the buffer's content, tells nothing across it.
    b.setChangeHistory(7, {{3, 0, 10}, {5, 20, 30}, {6, 40, 50}});
    EXPECT_EQ(b.rowsChangedSince(7, 4), (Span{PixelBuffer::RowSpan{20, 50}}));
    EXPECT_EQ(b.rowsChangedSince(7, 3), std::nullopt);
    b.setContentTag(7);
    EXPECT_EQ(b.rowsChangedSince(7, 6), std::nullopt);
    // A new buffer knows nothing.
    EXPECT_EQ(PixelBuffer(PixelFormat::i420, 64, 100).rowsChangedSince(0, 0), std::nullopt);
}
