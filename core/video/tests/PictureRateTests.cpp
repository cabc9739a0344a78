/*
 * Feeds picture times to a fresh PictureRate and checks the factor it gives for an encoder's frame
 * rate, which is that rate times the recent mean interval, within bounds.
 */
#include "core/video/PictureRate.hpp"

#include <gtest/gtest.h>

#include <vector>

using namespace veltrik;

TEST(PictureRate, TheBudgetFollowsTheRecentIntervalsWithinTheirBounds) {
    struct Case {
        const char* name;
        std::vector<double> times; // seconds
        int fps;
        double factor;
    };
    // The small margin keeps rounding errors in the running sum from adding one more picture at
    // the end time itself.
    auto steady = [](double rate, double from, double to) {
        std::vector<double> t;
        for (double x = from; x < to - 1e-9; x += 1 / rate) t.push_back(x);
        return t;
    };
    auto joined = [](std::vector<double> a, const std::vector<double>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A 10 s pause counts as 0.1 s, so 60 × 0.1 = 6; microsecond intervals stop at the lower bound
    // of 0.25.
    const std::vector<Case> cases = {
        {"no picture yet", {}, 60, 1},
        {"one picture", {5}, 60, 1},
        {"15 on a 60 encoder", steady(15, 0, 3), 60, 4},
        {"30 on a 60 encoder", steady(30, 0, 3), 60, 2},
        {"60 on a 30 encoder", steady(60, 0, 3), 30, 0.5},
        {"a pause counts 0.1 s at most", {0, 10}, 60, 6},
        {"older than a second is forgotten", joined(steady(15, 0, 5), steady(60, 5, 7)), 60, 1},
        {"re-sent pictures a microsecond apart", {1, 1.000001, 1.000002}, 60, 0.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PictureRate rate;
        for (double t : c.times) rate.add(std::int64_t(t * 1e6));
        EXPECT_NEAR(rate.budgetFactor(c.fps), c.factor, 0.01);
    }
}
