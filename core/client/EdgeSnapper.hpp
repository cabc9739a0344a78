#pragma once

#include "core/base/Geometry.hpp"
#include "core/client/EdgeSnapConfiguration.hpp"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace veltrik {

// Finds by trial a pointer position near an origin where the remote side reports a hit, although
// each position's result arrives only after the link's latency: it probes a pattern of points,
// notices a hit, returns to the origin to let the feedback settle, then retries the probes sent
// about one latency before the hit, best guess first. The caller passes the time and the current
// hit signal on every tick and carries out the answer.
class EdgeSnapper {
public:
    struct Action {
        struct Move {
            Point point;
            bool operator==(const Move&) const = default;
        };
        // Put the pointer there and stop; found tells whether a hit was confirmed.
        struct Finish {
            Point point;
            bool found = false;
            bool operator==(const Finish&) const = default;
        };
        struct Wait { bool operator==(const Wait&) const = default; };

        std::variant<Move, Finish, Wait> value;

        static Action move(Point p) { return {Move{p}}; }
        static Action finish(Point p, bool found) { return {Finish{p, found}}; }
        static Action wait() { return {Wait{}}; }

        bool operator==(const Action&) const = default;
    };

    // Probe points are kept within bounds when a bounds size with positive sides is given.
    EdgeSnapper(Point origin, std::optional<Size> bounds, EdgeSnapConfiguration configuration, double startTime);

    // One tick. A time that is not a finite number is ignored (the answer is wait, or the
    // finish once finished).
    Action step(double now, bool hit);
    bool isFinished() const { return std::holds_alternative<Finished>(phase_); }

    Point origin() const { return origin_; }
    const EdgeSnapConfiguration& configuration() const { return configuration_; }
    double startTime() const { return startTime_; }
    const std::vector<Point>& points() const { return points_; }
    const std::vector<double>& sentTimes() const { return sentTimes_; }
    std::optional<double> measuredLatency() const { return measuredLatency_; }

    bool operator==(const EdgeSnapper&) const = default;

private:
    struct Probing { bool operator==(const Probing&) const = default; };
    struct Tail {
        double since = 0;
        bool operator==(const Tail&) const = default;
    };
    struct Resetting {
        double flash = 0, since = 0;
        bool operator==(const Resetting&) const = default;
    };
    struct Trying {
        std::vector<std::size_t> candidates;
        std::size_t index = 0;
        double since = 0;
        bool operator==(const Trying&) const = default;
    };
    struct Finished {
        Point point;
        bool found = false;
        bool operator==(const Finished&) const = default;
    };
    using Phase = std::variant<Probing, Tail, Resetting, Trying, Finished>;

    Action stepProbing(double now, bool hit);
    Action stepTail(double now, bool hit, double since);
    Action stepResetting(double now, bool hit, Resetting r);
    Action stepTrying(double now, bool hit, Trying t);
    Action startTrying(double now, double flash);
    Action finish(Point p, bool found);

    Point origin_;
    EdgeSnapConfiguration configuration_;
    double startTime_;
    std::vector<Point> points_;
    std::vector<double> sentTimes_;
    std::optional<double> measuredLatency_;
    Phase phase_ = Probing{};
};

} // namespace veltrik
