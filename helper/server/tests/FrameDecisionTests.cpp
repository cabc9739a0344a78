#include "helper/server/FrameDecision.hpp"

#include <gtest/gtest.h>

using namespace veltrik;

TEST(FrameDecision, AllowancePendingAndPacingDecideTogether) {
    struct Case {
        const char* what;
        std::int64_t inFlight, allowance;
        int pending;
        std::int64_t targetFPS;
        double sinceLast;
        FrameDecision expected;
    };
    const Case cases[] = {
        {"room everywhere at 60 fps", 0, 150'000, 0, 60, 0.001, FrameDecision::encode},
        {"exactly at the allowance still fits", 150'000, 150'000, 1, 60, 0.0, FrameDecision::encode},
        {"one byte over the allowance drops", 150'001, 150'000, 0, 60, 1.0, FrameDecision::drop},
        {"two pending drop even with room", 0, 150'000, 2, 60, 1.0, FrameDecision::drop},
        {"one pending is fine", 0, 150'000, 1, 60, 1.0, FrameDecision::encode},
        {"30 fps: 31 ms after the last encode passes", 0, 60'000, 0, 30, 0.031, FrameDecision::encode},
        {"30 fps: 29 ms is paced out, not dropped", 0, 60'000, 0, 30, 0.029, FrameDecision::skip},
        {"30 fps: 20 ms apart is paced out", 0, 60'000, 0, 30, 0.020, FrameDecision::skip},
        {"15 fps needs 60 ms", 0, 60'000, 0, 15, 0.061, FrameDecision::encode},
        {"15 fps at 50 ms is paced out", 0, 60'000, 0, 15, 0.050, FrameDecision::skip},
        {"full link counts as dropped even when pacing would skip", 70'000, 60'000, 0, 30, 0.001,
         FrameDecision::drop},
        {"full encoder counts as dropped even when pacing would skip", 0, 60'000, 2, 20, 0.001, FrameDecision::drop},
    };
    for (const auto& c : cases) {
        const double now = 100.0;
        EXPECT_EQ(decideFrame(c.inFlight, c.allowance, c.pending, c.targetFPS, now, now - c.sinceLast), c.expected)
            << c.what;
    }
}
