/*
 * Checks decideFrame through one table: each row fills a FrameConditions and names the verdict it
 * must give. The rows that meet several conditions at once pin their order: the link is tested
 * first, then pending frames, then pacing.
 */
#include "helper/server/FrameDecision.hpp"

#include <gtest/gtest.h>

using namespace veltrik;

TEST(FrameDecision, AllowancePendingAndPacingDecideTogether) {
    // Only `drop` lowers the bitrate: a refusal for the link, or for pending frames behind an
    // encoder that is faster than the frames come.
    struct Case {
        // Printed only when the row fails, to tell which one it was.
        const char* what;
        std::int64_t inFlight, allowance;
        int pending;
        double encoderTime, interval;
        // The rows at 60 encode even 0 or 1 ms after the last frame, so pacing shows only in the
        // rows with lower rates.
        std::int64_t targetFPS;
        double sinceLast;
        FrameDecision expected;
    };
    // At 60 fps frames come about 16.7 ms apart, so 9 ms keeps up and 20 ms does not; against a 30
    // ms interval both keep up.
    constexpr double at60 = 1.0 / 60, fast = 0.009, slow = 0.020;
    const Case cases[] = {
        {"room everywhere at 60 fps", 0, 150'000, 0, fast, at60, 60, 0.001, FrameDecision::encode},
        {"exactly at the allowance still fits", 150'000, 150'000, 1, fast, at60, 60, 0.0, FrameDecision::encode},
        {"one byte over the allowance drops", 150'001, 150'000, 0, fast, at60, 60, 1.0, FrameDecision::drop},
        {"two pending drop even with room", 0, 150'000, 2, fast, at60, 60, 1.0, FrameDecision::drop},
        {"one pending is fine", 0, 150'000, 1, fast, at60, 60, 1.0, FrameDecision::encode},
        {"30 fps: 31 ms after the last encode passes", 0, 60'000, 0, fast, 0.03, 30, 0.031, FrameDecision::encode},
        {"30 fps: 29 ms is paced out, not dropped", 0, 60'000, 0, fast, 0.03, 30, 0.029, FrameDecision::skip},
        {"30 fps: 20 ms apart is paced out", 0, 60'000, 0, fast, 0.03, 30, 0.020, FrameDecision::skip},
        {"15 fps needs 60 ms", 0, 60'000, 0, fast, 0.06, 15, 0.061, FrameDecision::encode},
        {"15 fps at 50 ms is paced out", 0, 60'000, 0, fast, 0.06, 15, 0.050, FrameDecision::skip},
        {"full link counts as dropped even when pacing would skip", 70'000, 60'000, 0, fast, 0.03, 30, 0.001,
         FrameDecision::drop},
        {"full encoder counts as dropped even when pacing would skip", 0, 60'000, 2, fast, 0.045, 20, 0.001,
         FrameDecision::drop},
        {"two pending behind an encoder slower than the interval: not counted", 0, 150'000, 2, slow, at60, 60, 1.0,
         FrameDecision::busy},
        {"an encoder exactly at the interval still counts", 0, 150'000, 2, at60, at60, 60, 1.0,
         FrameDecision::drop},
        {"a slow encoder at 60 fps is fast enough at 30", 0, 60'000, 2, slow, 0.03, 30, 1.0, FrameDecision::drop},
        {"a full link drops even behind a slow encoder", 150'001, 150'000, 2, slow, at60, 60, 1.0,
         FrameDecision::drop},
        {"a slow encoder with room left encodes", 0, 150'000, 1, slow, at60, 60, 1.0, FrameDecision::encode},
    };
    for (const auto& c : cases) {
        FrameConditions f;
        f.bytesInFlight = c.inFlight;
        f.allowance = c.allowance;
        f.pending = c.pending;
        f.encoderTime = c.encoderTime;
        f.interval = c.interval;
        f.targetFPS = c.targetFPS;
        // Any fixed time would do, since the table gives only the distance back to the last
        // encode. The subtraction rounds, so the pacing rows stay at least 1 ms away from their
        // interval, as 29 and 31 ms do around 30.
        f.now = 100.0;
        f.lastEncodeTime = f.now - c.sinceLast;
        EXPECT_EQ(decideFrame(f), c.expected) << c.what;
    }
}
