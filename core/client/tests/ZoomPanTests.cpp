/*
 * Checks how a framebuffer picture is fitted, zoomed and panned inside a view, and how points map
 * between the two. A ZoomPanState takes the sizes, zoom, limits and pan, and its transform() gives
 * a CoordinateTransform with the resulting origin and scale, through which the tests observe each
 * change. The fixed cases use round numbers so that results can be compared exactly, with a
 * tolerance where rounding enters. The last test drives both types through random sequences and
 * checks rules instead of exact values.
 */
#include "core/client/CoordinateTransform.hpp"
#include "core/client/ZoomPanState.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

using namespace veltrik;

namespace {

// NaN compares unequal even to itself, so the equality checks after a refused call would also fail
// if a NaN had slipped into the state.
constexpr double notNumber = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// The fit scale is the smaller of 1000/2000 and 800/1000, so 0.5. At zoom z the picture therefore
// measures 1000z by 500z view points: it fits at zoom 1 and overflows both axes at zoom 2. The
// expected values in the tests that use this helper follow from those sizes.
ZoomPanState fitted(double zoom = 1) { return ZoomPanState({1000, 800}, {2000, 1000}, zoom); }

} // namespace

TEST(ZoomPanState, FitsAndCentres) {
    const auto s = fitted();
    EXPECT_EQ(s.fitScale(), 0.5);
    EXPECT_EQ(s.contentSize(), (Size{1000, 500}));
    EXPECT_EQ(s.pan(), Point::zero());
    EXPECT_EQ(s.contentOrigin(), (Point{0, 150}));
    // The last two values are the content origin and the display scale. The picture is 500 high in
    // a view of 800, which leaves (800 - 500) / 2 = 150 above it.
    EXPECT_EQ(s.transform(), (CoordinateTransform{{1000, 800}, {2000, 1000}, {0, 150}, 0.5}));
    EXPECT_EQ(s.minZoom(), ZoomPanState::defaultMinZoom);
    EXPECT_EQ(s.maxZoom(), ZoomPanState::defaultMaxZoom);
    EXPECT_EQ(ZoomPanState::defaultMinZoom, 1.0);
    EXPECT_EQ(ZoomPanState::defaultMaxZoom, 8.0);
}

TEST(ZoomPanState, PanLimits) {
    // At zoom 2 the picture is 2000 x 1000 in a 1000 x 800 view. Half the excess may be panned
    // each way, so the limits are 500 across and 100 down, clamped per axis. A value that is not
    // finite on one axis drops the whole pan: {notNumber, 10} does not move y either.
    struct Case {
        Point by, pan;
    } cases[] = {
        {{1000, -1000}, {500, -100}}, {{-600, 150}, {-500, 100}}, {{499, -99}, {499, -99}}, {{0, 0}, {0, 0}},
        {{notNumber, 10}, {0, 0}},    {{inf, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        auto s = fitted(2);
        s.pan(c.by);
        EXPECT_EQ(s.pan(), c.pan) << c.by.x << ", " << c.by.y;
    }
    auto s = fitted(2);
    s.pan({400, 0});
    s.pan({400, 0});
    EXPECT_EQ(s.pan(), (Point{500, 0})) << "pans add up to the limit";
}

TEST(ZoomPanState, ZoomAboutAnAnchor) {
    auto s = fitted();
    // The top left of the view lies in the empty band above the picture: (0 - 150) / 0.5 = -300.
    EXPECT_EQ(s.transform().framebufferPoint({0, 0}), (Point{0, -300}));
    // Holding framebuffer point (0, -300) under the anchor at scale 1 would put the origin at y =
    // 300 and leave a gap above the picture. The vertical pan of 400 which that needs is cut to
    // the limit of 100, so the origin ends at 0.
    s.zoom(2, {0, 0});
    EXPECT_EQ(s.zoom(), 2);
    EXPECT_EQ(s.pan(), (Point{500, 100}));
    EXPECT_EQ(s.contentOrigin(), (Point{0, 0}));

    // Away from the edges the anchor's framebuffer point stays put.
    auto c = fitted(2);
    // The anchor lies over framebuffer point (1100, 520). At zoom 3 the scale is 1.5 and the
    // origin must be (-1050, -360), a pan of (-50, -10) from the centred position, well inside the
    // limits of 1000 and 350.
    const Point anchor{600, 420};
    const Point f = c.transform().framebufferPoint(anchor);
    c.zoom(1.5, anchor);
    EXPECT_EQ(c.zoom(), 3);
    const Point back = c.transform().viewPoint(f);
    EXPECT_NEAR(back.x, anchor.x, 1e-9);
    EXPECT_NEAR(back.y, anchor.y, 1e-9);

    // The argument is a factor on the current zoom, and the product is clamped: 4 x 10 stops at 8,
    // then 8 x 0.001 stops at 1.
    auto limited = fitted(4);
    limited.zoom(10, anchor);
    EXPECT_EQ(limited.zoom(), 8);
    limited.zoom(0.001, anchor);
    EXPECT_EQ(limited.zoom(), 1);
    EXPECT_EQ(limited.pan(), Point::zero()) << "a fitting picture is centred";

    // A factor must be finite and above zero. Otherwise the call changes nothing, and the earlier
    // pan survives as well.
    for (double bad : {0.0, -2.0, notNumber, inf, -inf}) {
        auto z = fitted(2);
        z.pan({100, 50});
        const auto before = z;
        z.zoom(bad, {10, 10});
        EXPECT_EQ(z, before) << bad;
    }
    auto z = fitted(2);
    const auto before = z;
    z.zoom(2, {notNumber, 0});
    EXPECT_EQ(z, before) << "an anchor that is no number";
}

TEST(ZoomPanState, HalfPointCountsAsFitting) {
    // Framebuffer 1000 x 500 in a 1000 x 800 view: fit scale 1, so the zoom sets the excess width.
    struct Case {
        // The width is 1000 times the zoom. An excess of up to half a point counts as fitting and
        // allows no pan; at 1.0006 the excess of 0.6 gives a limit of 0.3. The height stays below
        // 800 throughout, so y never pans.
        double zoom;
        double maxPan; // the largest horizontal pan allowed
    } cases[] = {{1.0004, 0}, {1.0005, 0}, {1.0006, 0.3}, {1.1, 50}};
    for (const auto& c : cases) {
        ZoomPanState s({1000, 800}, {1000, 500}, c.zoom);
        s.pan({100, 100});
        EXPECT_NEAR(s.pan().x, c.maxPan, 1e-6) << c.zoom;
        EXPECT_EQ(s.pan().y, 0) << c.zoom;
    }
}

TEST(ZoomPanState, EmptyAndBadSizes) {
    struct Case {
        Size view, framebuffer;
    } cases[] = {
        {{1000, 800}, {0, 0}},   {{1000, 800}, {0, 1000}},   {{0, 800}, {2000, 1000}}, {{-10, 800}, {2000, 1000}},
        {{1000, 800}, {notNumber, 1000}}, {{inf, 800}, {2000, 1000}}, {{1000, 800}, {2000, -1}},
    };
    for (const auto& c : cases) {
        // One unusable side in either size makes the fit scale 0. The starting pan is dropped, but
        // the zoom of 3 is kept through the calls below.
        ZoomPanState s(c.view, c.framebuffer, 3, {40, 40});
        EXPECT_EQ(s.fitScale(), 0);
        EXPECT_EQ(s.pan(), Point::zero());
        EXPECT_EQ(s.transform().framebufferPoint({123, 456}), Point::zero());
        EXPECT_EQ(s.transform().clampedFramebufferPoint({123, 456}), Point::zero());
        s.zoom(2, {1, 1});
        s.center({5, 5}, 2);
        EXPECT_EQ(s.zoom(), 3) << "nothing to zoom";
        EXPECT_EQ(s.pan(), Point::zero());
    }
    // Assigning a size re-applies the rules.
    auto s = fitted(2);
    s.pan({500, 100});
    s.setFramebufferSize({0, 0});
    EXPECT_EQ(s.pan(), Point::zero());
    s.setFramebufferSize({2000, 1000});
    s.pan({500, 100});
    // The fit scale becomes 1 and the picture 4000 x 2000, so the limits grow to 1000 and 200 and
    // the pan is left alone.
    s.setViewSize({2000, 1600});
    EXPECT_EQ(s.pan(), (Point{500, 100})) << "still within the limits";
    // The height now decides the fit: 700/1000 = 0.7, so the picture is 2800 x 1400. It is
    // narrower than the view, which resets x to 0, while y = 100 is within its limit of 350.
    s.setViewSize({3000, 700});
    EXPECT_EQ(s.pan(), (Point{0, 100})) << "the picture now fits across, not down";
}

TEST(ZoomPanState, ZoomLimits) {
    // A maximum below the minimum is raised to it, and limits that are not numbers fall back to
    // the defaults. A zoom that is not finite counts as 1 and is then clamped, so infinity with
    // limits 2 to 8 gives 2, not 8.
    struct Case {
        double zoom, minZoom, maxZoom;
        double storedZoom, storedMin, storedMax;
    } cases[] = {
        {1, 2, 1, 2, 2, 2},           {5, 1, 8, 5, 1, 8},          {20, 1, 8, 8, 1, 8},
        {0.5, 1, 8, 1, 1, 8},         {notNumber, 1, 8, 1, 1, 8},  {inf, 2, 8, 2, 2, 8},
        {notNumber, 0.25, 8, 1, 0.25, 8}, {3, notNumber, notNumber, 3, 1, 8},
    };
    for (const auto& c : cases) {
        const ZoomPanState s({1000, 800}, {2000, 1000}, c.zoom, {}, c.minZoom, c.maxZoom);
        EXPECT_EQ(s.zoom(), c.storedZoom) << c.zoom << " in " << c.minZoom << "..." << c.maxZoom;
        EXPECT_EQ(s.minZoom(), c.storedMin);
        EXPECT_EQ(s.maxZoom(), c.storedMax);
    }
    ZoomPanState r({1000, 800}, {2000, 1000}, 4, {200, 50}, 2, 8);
    r.reset();
    EXPECT_EQ(r.zoom(), 2);
    EXPECT_EQ(r.pan(), Point::zero());
}

TEST(ZoomPanState, CenterOnAFramebufferPoint) {
    auto s = fitted();
    // At scale 2 the origin must be (500 - 3000, 400 - 1200) = (-2500, -800). The limits reach to
    // (-3000, -1200), so the point can sit exactly in the middle.
    s.center({1500, 600}, 4);
    EXPECT_EQ(s.zoom(), 4);
    const Point mid = s.transform().viewPoint({1500, 600});
    EXPECT_NEAR(mid.x, 500, 1e-9);
    EXPECT_NEAR(mid.y, 400, 1e-9);
    // A corner cannot come to the middle: the picture keeps covering the view.
    s.center({0, 0}, 4);
    EXPECT_EQ(s.contentOrigin(), Point::zero());
    const auto before = s;
    // A bad zoom refuses the whole call, including the move to the valid point.
    s.center({10, 10}, notNumber);
    EXPECT_EQ(s, before);
}

TEST(CoordinateTransform, MappingAndClamping) {
    const CoordinateTransform t{{1000, 800}, {2000, 1000}, {0, 150}, 0.5};
    EXPECT_EQ(t.contentSize(), (Size{1000, 500}));
    EXPECT_EQ(t.viewPoint({200, 100}), (Point{100, 200}));
    EXPECT_EQ(t.framebufferPoint({100, 200}), (Point{200, 100}));
    EXPECT_EQ(t.framebufferPoint({-10, 0}), (Point{-20, -300})) << "not clamped";
    EXPECT_EQ(t.clampedFramebufferPoint({-10, 0}), (Point{0, 0}));
    // Clamping ends at size - 1, the last pixel index, not at the size itself.
    EXPECT_EQ(t.clampedFramebufferPoint({2000, 2000}), (Point{1999, 999}));

    // Fractions inside the range are kept. Each axis is handled alone: NaN becomes 0, infinity
    // goes to the nearer end, and a size of 1 or less, or NaN, leaves only 0.
    struct Case {
        Point p;
        Size size;
        Point out;
    } cases[] = {
        {{-5, 3000}, {1920, 1080}, {0, 1079}}, {{5.5, 7.25}, {1920, 1080}, {5.5, 7.25}},
        {{5, 5}, {1, 1}, {0, 0}},              {{5, 5}, {0.5, -3}, {0, 0}},
        {{notNumber, inf}, {100, 100}, {0, 99}}, {{-inf, 5}, {100, notNumber}, {0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(CoordinateTransform::clamp(c.p, c.size), c.out) << c.p.x << ", " << c.p.y;

    // Mapping to the framebuffer divides by the scale, so a scale that is not positive yields the
    // zero point instead of infinities or NaN.
    for (double scale : {0.0, -1.0, notNumber}) {
        CoordinateTransform bad = t;
        bad.displayScale = scale;
        EXPECT_EQ(bad.framebufferPoint({100, 200}), Point::zero()) << scale;
    }

    // The picture spans (0, 150) to (1000, 650), and both far edges count as inside.
    struct Hit {
        Point p;
        bool inside;
    } hits[] = {{{0, 150}, true},   {{1000, 650}, true}, {{1000.001, 650}, false}, {{500, 650.01}, false},
                {{-0.01, 400}, false}, {{500, 149.9}, false}, {{500, 400}, true}};
    for (const auto& h : hits) EXPECT_EQ(t.contains(h.p), h.inside) << h.p.x << ", " << h.p.y;
}

// Over many random sizes and operations the picture always covers the view or is centred on each
// axis, the zoom stays in range, and view points survive the trip to the framebuffer and back.
TEST(ZoomPanState, InvariantsOverRandomOperations) {
    // The fixed seed lets a failure be repeated with the same build. Other standard libraries may
    // draw different values, since the algorithm of uniform_real_distribution is not specified.
    std::mt19937_64 random(26);
    const auto uniform = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
    const auto size = [&]() { return Size{uniform(1, 3000), uniform(1, 3000)}; };
    const auto checkAxis = [](double view, double picture, double origin, double pan) {
        // This must match the half point allowance of ZoomPanState, or pictures that overflow by
        // less than that would be judged by the wrong branch.
        if (picture <= view + 0.5) {
            EXPECT_EQ(pan, 0) << "a fitting picture is centred";
        } else {
            const double eps = 1e-9 * picture;
            EXPECT_LE(origin, eps) << "the picture starts at or before the view";
            EXPECT_GE(origin + picture, view - eps) << "and ends at or after it";
        }
    };

    for (int run = 0; run < 200; ++run) {
        // The ranges overlap, so the minimum sometimes exceeds the maximum, as with 1.8 and 1.2,
        // and the constructor has to reconcile them.
        const double minZoom = uniform(0.5, 2), maxZoom = uniform(1, 10);
        ZoomPanState s(size(), size(), uniform(0, 12), {uniform(-500, 500), uniform(-500, 500)}, minZoom, maxZoom);
        for (int op = 0; op < 50; ++op) {
            // Anchors may lie up to 100 points outside the view.
            const Point anchor{uniform(-100, s.viewSize().width + 100), uniform(-100, s.viewSize().height + 100)};
            const auto before = s;
            switch (random() % 7) {
            case 0: {
                // Taken before the zoom, because afterwards the same anchor may lie over another
                // point.
                const Point f = s.transform().framebufferPoint(anchor);
                s.zoom(uniform(0.2, 5), anchor);
                // Leaves only the switch; the checks shared by all operations still run.
                if (!(s.fitScale() > 0)) break;
                // The anchor's framebuffer point stays under it unless the rules moved the picture
                // against an edge of the view or centred it.
                const auto t = s.transform();
                const Point moved = t.viewPoint(f);
                const auto atLimit = [](double view, double picture, double origin, double pan) {
                    const double eps = 1e-6 * (1 + picture);
                    // The three terms are a centred picture, a near edge on the view's near edge,
                    // and a far edge on its far edge. Any of them explains why the anchor's point
                    // moved.
                    return pan == 0 || std::abs(origin) < eps || std::abs(origin - (view - picture)) < eps;
                };
                if (std::abs(moved.x - anchor.x) > 1e-6 * (1 + t.contentSize().width)) {
                    EXPECT_TRUE(atLimit(s.viewSize().width, t.contentSize().width, t.contentOrigin.x, s.pan().x));
                }
                if (std::abs(moved.y - anchor.y) > 1e-6 * (1 + t.contentSize().height)) {
                    EXPECT_TRUE(atLimit(s.viewSize().height, t.contentSize().height, t.contentOrigin.y, s.pan().y));
                }
                break;
            }
            case 1: s.pan({uniform(-2000, 2000), uniform(-2000, 2000)}); break;
            case 2: s.center({uniform(0, s.framebufferSize().width), uniform(0, s.framebufferSize().height)},
                             uniform(0, 12));
                break;
            case 3: s.setViewSize(size()); break;
            case 4: s.setFramebufferSize(size()); break;
            case 5: s.reset(); break;
            // These factors are all negative, so the state must stay exactly as it was.
            case 6: s.zoom(uniform(-1, 0), anchor); EXPECT_EQ(s, before); break;
            }
            ASSERT_GE(s.zoom(), s.minZoom());
            ASSERT_LE(s.zoom(), s.maxZoom());
            const auto t = s.transform();
            const auto content = t.contentSize();
            checkAxis(s.viewSize().width, content.width, t.contentOrigin.x, s.pan().x);
            checkAxis(s.viewSize().height, content.height, t.contentOrigin.y, s.pan().y);

            const Point p{uniform(0, s.viewSize().width), uniform(0, s.viewSize().height)};
            const Point back = t.viewPoint(t.framebufferPoint(p));
            // The tolerance grows with the picture, because the origin added and subtracted on the
            // way can be about as large as the picture and brings its rounding error along.
            ASSERT_NEAR(back.x, p.x, 1e-9 * (1 + std::abs(p.x) + content.width));
            ASSERT_NEAR(back.y, p.y, 1e-9 * (1 + std::abs(p.y) + content.height));
            const Point clamped = t.clampedFramebufferPoint(p);
            ASSERT_TRUE(clamped.x >= 0 && clamped.x <= std::max(s.framebufferSize().width - 1, 0.0));
            ASSERT_TRUE(clamped.y >= 0 && clamped.y <= std::max(s.framebufferSize().height - 1, 0.0));
            if (t.contains(p)) {
                const Point f = t.framebufferPoint(p);
                // The upper bound is the full width rather than width - 1, since contains()
                // accepts the far edge.
                ASSERT_TRUE(f.x >= -1e-9 && f.x <= s.framebufferSize().width * (1 + 1e-12));
            }
        }
    }
}
