/*
 * Runs a small state machine, one step per tick, that pairs a delayed hit with the probe that
 * caused it. Probing sends the points in order; when they or the time run out, Tail waits for late
 * feedback. A hit in either phase leads to Resetting, which moves back to the origin, and then to
 * Trying, which repeats the likeliest probes one at a time. Finished is final and repeats its
 * answer on every later tick.
 */
#include "core/client/EdgeSnapper.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

namespace {
// Whether a span of time has reached a limit. A limit that is not a number counts as reached, so
// a bad configuration can never keep the snapper waiting for good.
bool reached(double elapsed, double limit) { return !(elapsed < limit); }
} // namespace

EdgeSnapper::EdgeSnapper(Point origin, std::optional<Size> bounds, EdgeSnapConfiguration configuration,
                         double startTime)
    : origin_(origin), configuration_(configuration), startTime_(startTime) {
    const bool clampToBounds = bounds && bounds->width > 0 && bounds->height > 0;
    for (const auto offset : configuration_.probeOffsets()) {
        Point p = origin_ + offset;
        if (clampToBounds) {
            p.x = std::clamp(p.x, 0.0, bounds->width - 1);
            p.y = std::clamp(p.y, 0.0, bounds->height - 1);
        }
        // Clamping can push several probes onto one spot or onto the origin, as with leftward
        // probes from x = 0; such repeats would only cost time.
        if (p == origin_ || std::find(points_.begin(), points_.end(), p) != points_.end()) continue;
        points_.push_back(p);
    }
}

EdgeSnapper::Action EdgeSnapper::step(double now, bool hit) {
    if (const auto* f = std::get_if<Finished>(&phase_)) return Action::finish(f->point, f->found);
    if (!std::isfinite(now)) return Action::wait();
    if (std::holds_alternative<Probing>(phase_)) return stepProbing(now, hit);
    if (const auto* t = std::get_if<Tail>(&phase_)) return stepTail(now, hit, t->since);
    if (const auto* r = std::get_if<Resetting>(&phase_)) return stepResetting(now, hit, *r);
    return stepTrying(now, hit, std::get<Trying>(phase_));
}

EdgeSnapper::Action EdgeSnapper::stepProbing(double now, bool hit) {
    const std::size_t n = sentTimes_.size();
    // A hit before the first probe was sent cannot come from a probe, so it does not count.
    if (hit && n > 0) {
        phase_ = Resetting{now, now};
        return Action::move(origin_);
    }
    if (n == points_.size() || reached(now - startTime_, configuration_.maxProbeDuration)) {
        phase_ = Tail{now};
        return Action::wait();
    }
    if (n == 0 || reached(now - sentTimes_.back(), configuration_.probeInterval)) {
        // sentTimes_[i] belongs to points_[i]; startTrying relies on the two sharing an index.
        sentTimes_.push_back(now);
        return Action::move(points_[n]);
    }
    return Action::wait();
}

EdgeSnapper::Action EdgeSnapper::stepTail(double now, bool hit, double since) {
    if (hit && !sentTimes_.empty()) {
        phase_ = Resetting{now, now};
        return Action::move(origin_);
    }
    const auto& c = configuration_;
    const double limit = c.assumedLatency > 0 ? c.settle + c.assumedLatency : c.settle;
    if (reached(now - since, limit)) return finish(origin_, false);
    return Action::wait();
}

EdgeSnapper::Action EdgeSnapper::stepResetting(double now, bool hit, Resetting r) {
    // The full wait lets feedback from earlier probes die away. A hit that is still there
    // afterwards belongs to the origin itself.
    if (!reached(now - r.since, configuration_.maxLatency)) return Action::wait();
    if (hit) return finish(origin_, true);
    return startTrying(now, r.flash);
}

EdgeSnapper::Action EdgeSnapper::stepTrying(double now, bool hit, Trying t) {
    const double elapsed = now - t.since;
    // A hit at the very moment of the move cannot be its feedback, so some time must have passed.
    if (hit && elapsed > 0) {
        measuredLatency_ = elapsed;
        return finish(points_[t.candidates[t.index]], true);
    }
    if (!reached(elapsed, configuration_.maxLatency)) return Action::wait();
    if (t.index + 1 >= t.candidates.size()) return finish(origin_, false);
    ++t.index;
    t.since = now;
    const Point next = points_[t.candidates[t.index]];
    phase_ = std::move(t);
    return Action::move(next);
}

// Ranks probes by how close their sending time is to one assumed latency before the hit. With a
// hit at 1.00, latency 0.05 and maxLatency 0.10, probes sent at 0.90, 0.93, 0.96 and 0.99 all
// qualify, the target is 0.95, and they are tried as 0.96, 0.93, 0.99, 0.90.
EdgeSnapper::Action EdgeSnapper::startTrying(double now, double flash) {
    const auto& c = configuration_;
    std::vector<std::size_t> candidates;
    for (std::size_t i = 0; i < sentTimes_.size(); ++i)
        if (sentTimes_[i] < flash && flash - sentTimes_[i] <= c.maxLatency + 0.01) candidates.push_back(i);
    // When no probe lies in the window, all sent ones compete. At least one exists, since
    // Resetting is entered only after a probe was sent, so front() below is valid.
    if (candidates.empty())
        for (std::size_t i = 0; i < sentTimes_.size(); ++i) candidates.push_back(i);
    const double target = flash - c.assumedLatency;
    std::stable_sort(candidates.begin(), candidates.end(), [&](std::size_t a, std::size_t b) {
        return std::abs(sentTimes_[a] - target) < std::abs(sentTimes_[b] - target);
    });
    const auto keep = std::size_t(std::max<std::int64_t>(c.maxConfirmAttempts, 1));
    if (candidates.size() > keep) candidates.resize(keep);
    const Point first = points_[candidates.front()];
    phase_ = Trying{std::move(candidates), 0, now};
    return Action::move(first);
}

EdgeSnapper::Action EdgeSnapper::finish(Point p, bool found) {
    phase_ = Finished{p, found};
    return Action::finish(p, found);
}

} // namespace veltrik
