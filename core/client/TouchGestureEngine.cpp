/*
 * Runs touch input as a state machine held in mode_, with the current finger positions in
 * touches_. A first finger starts as OneFinger; travel turns it into aiming or a Drag, and a
 * second finger turns it into TwoFinger or Secondary. A broken or finished gesture waits in
 * Ignoring while other fingers remain, and mode_ returns to Idle once touches_ is empty. pointer_,
 * the drag lock and the last tap and click outlive a single gesture, which is how taps pair up and
 * a held button spans several touches. A quick scroll leaves momentum_ behind for momentumTick to
 * play out.
 */
#include "core/client/TouchGestureEngine.hpp"

#include "core/input/HapticKind.hpp"

#include <algorithm>
#include <cmath>

namespace veltrik {

namespace {

bool isFinite(Point p) { return std::isfinite(p.x) && std::isfinite(p.y); }
// A framebuffer of infinite size has no pixel to put the pointer on.
bool hasArea(Size s) { return s.width > 0 && s.height > 0 && std::isfinite(s.width) && std::isfinite(s.height); }
double length(Point p) { return std::hypot(p.x, p.y); }
Point minus(Point a, Point b) { return {a.x - b.x, a.y - b.y}; }
Point midpoint(Point a, Point b) { return {(a.x + b.x) * 0.5, (a.y + b.y) * 0.5}; }

GestureOutput mouse(MouseEvent::Move e) { return {GestureOutput::Mouse{{e}}}; }
GestureOutput mouse(MouseEvent::ButtonDown e) { return {GestureOutput::Mouse{{e}}}; }
GestureOutput mouse(MouseEvent::ButtonUp e) { return {GestureOutput::Mouse{{e}}}; }
GestureOutput mouse(MouseEvent::Scroll e) { return {GestureOutput::Mouse{{e}}}; }
GestureOutput move(Point p) { return mouse(MouseEvent::Move{p.x, p.y}); }
GestureOutput down(MouseButton b, Point p) { return mouse(MouseEvent::ButtonDown{b, p.x, p.y}); }
GestureOutput up(MouseButton b, Point p) { return mouse(MouseEvent::ButtonUp{b, p.x, p.y}); }
GestureOutput wheel(Point steps, Point at) { return mouse(MouseEvent::Scroll{steps.x, steps.y, at.x, at.y}); }
GestureOutput haptic(HapticKind kind) { return {GestureOutput::Haptic{kind}}; }
GestureOutput dragLockChanged(bool on) { return {GestureOutput::DragLockChanged{on}}; }

} // namespace

TouchGestureEngine::TouchGestureEngine(TouchConfiguration configuration, ScrollAccumulator scroll,
                                       CoordinateTransform transform)
    : configuration(configuration), scroll(scroll), transform_(transform) {
    const Size fb = transform_.framebufferSize;
    // Flooring puts the start on a whole pixel: a width of 1921 gives 960, not 960.5.
    if (hasArea(fb)) pointer_ = Point{std::floor(fb.width * 0.5), std::floor(fb.height * 0.5)};
}

// The new transform is stored even when its framebuffer has no area. The pointer then keeps its
// old value, and view points map to nothing until a usable transform arrives.
void TouchGestureEngine::updateTransform(const CoordinateTransform& transform) {
    transform_ = transform;
    const Size fb = transform_.framebufferSize;
    if (!hasArea(fb)) return;
    if (!pointer_)
        pointer_ = Point{std::floor(fb.width * 0.5), std::floor(fb.height * 0.5)};
    else
        pointer_ = CoordinateTransform::clamp(*pointer_, fb);
}

bool TouchGestureEngine::transformUsable() const {
    // A scale that is zero, negative or not a number fails this comparison.
    return transform_.displayScale > 0 && hasArea(transform_.framebufferSize);
}

// Maps a view point directly, without the aiming offset. Taps and scroll anchors use this, so they
// land under the fingers, while aiming goes through pointerTarget.
std::optional<Point> TouchGestureEngine::framebufferPoint(Point view) const {
    if (!transformUsable()) return std::nullopt;
    return transform_.clampedFramebufferPoint(view);
}

void TouchGestureEngine::setLastClickTime(double time) {
    // A bad time would disable the drag guard for good.
    if (std::isfinite(time)) lastClickTime_ = time;
}

// Both ids must already be in touches_, since at() throws for a missing one. The start values come
// from where the fingers are now, not from where they came down.
TouchGestureEngine::TwoFinger TouchGestureEngine::twoFinger(std::int64_t a, std::int64_t b, double firstDownTime,
                                                            double secondDownTime, double time,
                                                            bool tapEligible) const {
    const Point pa = touches_.at(a), pb = touches_.at(b);
    TwoFinger f;
    f.a = a;
    f.b = b;
    f.firstDownTime = firstDownTime;
    f.secondDownTime = secondDownTime;
    f.startCentroid = f.lastCentroid = midpoint(pa, pb);
    f.startSpread = f.lastSpread = pa.distance(pb);
    f.kind = TwoFingerKind::undecided;
    f.lastTime = time;
    f.velocity = Point::zero();
    f.tapEligible = tapEligible;
    return f;
}

Point TouchGestureEngine::aimPoint(Point view, double offset, const Rect& in) {
    const double bottom = in.origin.y + in.size.height;
    double y = view.y;
    // The shift shrinks near the bottom so that the lowest rows can still be reached. With an
    // offset of 40 and a bottom at 800, y = 700 moves up the full 40 to 660, y = 760 moves up 20
    // to 740, and y = 800 stays put.
    if (offset > 0 && std::isfinite(offset)) y -= offset * std::min(std::max(bottom - y, 0.0) / (2 * offset), 1.0);
    return {std::min(std::max(view.x, in.origin.x), in.origin.x + in.size.width), std::min(std::max(y, in.origin.y), bottom)};
}

std::optional<Point> TouchGestureEngine::pointerTarget(Point view) const {
    if (!transformUsable()) return std::nullopt;
    const double scale = transform_.displayScale;
    const Point o = transform_.contentOrigin;
    double left = o.x, top = o.y;
    double right = o.x + transform_.framebufferSize.width * scale;
    double bottom = o.y + transform_.framebufferSize.height * scale;
    const Size v = transform_.viewSize;
    // Only the part of the picture inside the view can be aimed at. A picture from -100 to 1900 in
    // a view 800 wide leaves 0 to 800. A view without a size sets no such limit.
    if (v.width > 0 && v.height > 0) {
        left = std::max(left, 0.0);
        top = std::max(top, 0.0);
        right = std::min(right, v.width);
        bottom = std::min(bottom, v.height);
    }
    // The picture lies wholly outside the view, so there is nothing to aim at.
    if (left > right || top > bottom) return std::nullopt;
    const Rect visible{{left, top}, {right - left, bottom - top}};
    return transform_.clampedFramebufferPoint(aimPoint(view, configuration.pointerOffset, visible));
}

void TouchGestureEngine::aimingMove(Point location, Outputs& out) {
    if (snapHold_) {
        // The distance is taken from the hold point, not from the last move, so slow drift adds up
        // and does break free. The pointer then goes straight to the finger's own target.
        if (location.distance(*snapHold_) <= snapReleaseDistance) return;
        snapHold_.reset();
    }
    const auto p = pointerTarget(location);
    // Finger moves that leave the target unchanged, for instance against the picture's edge, send
    // nothing.
    if (!p || p == pointer_) return;
    pointer_ = p;
    out.push_back(move(*p));
}

void TouchGestureEngine::clickSequence(MouseButton button, double time, Outputs& out) {
    if (!pointer_) return;
    const Point p = *pointer_;
    // The lock is holding the left button down, so it must be let go before another press. A right
    // click goes on from here to its own press and release.
    if (isDragLocked_) {
        isDragLocked_ = false;
        setLastClickTime(time);
        out.push_back(up(MouseButton::left, p));
        out.push_back(haptic(HapticKind::dragEnd));
        out.push_back(dragLockChanged(false));
        // A left click only ends the lock.
        if (button == MouseButton::left) return;
    }
    // This click happens at the pointer, so a later tap must not pair with an older tap elsewhere
    // and reuse its point.
    lastTap_.reset();
    setLastClickTime(time);
    out.push_back(move(p));
    out.push_back(down(button, p));
    out.push_back(up(button, p));
    out.push_back(haptic(button == MouseButton::left ? HapticKind::click : HapticKind::rightClick));
}

// Does nothing without a lock, so callers need not check first. The lock change is reported even
// when there is no pointer to release at.
void TouchGestureEngine::dragLockRelease(double time, Outputs& out) {
    if (!isDragLocked_) return;
    isDragLocked_ = false;
    setLastClickTime(time);
    if (pointer_) {
        out.push_back(up(MouseButton::left, *pointer_));
        out.push_back(haptic(HapticKind::dragEnd));
    }
    out.push_back(dragLockChanged(false));
}

// Drags are relative: the pointer moves by the finger's travel, not to the finger. At a scale of
// 0.5, 30 view points of travel make 60 pixels. Measuring from the start each time means that
// travel held back by the press guard or the framebuffer's edge does not build up an error.
Point TouchGestureEngine::dragPoint(const Drag& drag, Point location) const {
    const double scale = transform_.displayScale;
    if (!(scale > 0)) return drag.origin;
    const Point travel = minus(location, drag.fingerStart);
    return CoordinateTransform::clamp({drag.origin.x + travel.x / scale, drag.origin.y + travel.y / scale},
                                      transform_.framebufferSize);
}

void TouchGestureEngine::dragMove(Drag& drag, Point location, double time, Outputs& out) {
    if (!drag.pressed) {
        // Too soon after a click the press would turn it into a double click.
        if (lastClickTime_ && time - *lastClickTime_ < configuration.dragPressGuard) return;
        // The press goes out at the origin and before any travel, so the drag grabs what was under
        // the pointer when it began. The move below then catches up with the finger.
        drag.pressed = true;
        pointer_ = drag.origin;
        out.push_back(move(drag.origin));
        out.push_back(down(MouseButton::left, drag.origin));
        out.push_back(haptic(HapticKind::dragStart));
    }
    const Point p = dragPoint(drag, location);
    if (pointer_ != p) {
        pointer_ = p;
        out.push_back(move(p));
    }
}

void TouchGestureEngine::dragEnd(const Drag& drag, Point location, double time, Outputs& out) {
    // A drag that ended within the press guard has sent no press, so it must send no release.
    if (!drag.pressed) return;
    const Point p = dragPoint(drag, location);
    // The release has to happen where the finger lifted, so any remaining travel is sent first.
    if (pointer_ != p) out.push_back(move(p));
    pointer_ = p;
    setLastClickTime(time);
    out.push_back(up(MouseButton::left, p));
    out.push_back(haptic(HapticKind::dragEnd));
}

// Reads both positions from touches_, so the caller must store the new location before calling.
// Once the kind is decided it stays for the rest of the gesture.
void TouchGestureEngine::twoFingerUpdate(TwoFinger& f, double time, Outputs& out) {
    const auto ia = touches_.find(f.a), ib = touches_.find(f.b);
    if (ia == touches_.end() || ib == touches_.end()) return;
    const Point m = midpoint(ia->second, ib->second);
    const double s = ia->second.distance(ib->second);

    if (f.kind == TwoFingerKind::undecided) {
        // Pinch is tested first and wins when one step passes both thresholds.
        if (std::abs(s - f.startSpread) > configuration.pinchThreshold) {
            f.kind = TwoFingerKind::pinch;
            lastTap_.reset();
        } else if (m.distance(f.startCentroid) > configuration.scrollThreshold) {
            f.kind = TwoFingerKind::scroll;
            scroll.reset();
            lastTap_.reset();
            // With a start time of zero or less this makes dt 0, so the first step scrolls without
            // touching the velocity.
            if (!(f.lastTime > 0)) f.lastTime = time;
        } else {
            // Undecided fingers keep their start values, so the first step covers all travel.
            return;
        }
    }

    if (f.kind == TwoFingerKind::scroll) {
        const Point d = minus(m, f.lastCentroid);
        const double dt = time - f.lastTime;
        // Dividing by a tiny or zero dt would give a huge or undefined speed. Such a step keeps
        // the old velocity, but its travel still scrolls below.
        if (dt > 0.0005) {
            // Blends the new speed in by its share of 50 ms, which evens out jitter. After 10 ms
            // the weight is 0.2, so a velocity of 100 and a sample of 600 give 200; from 50 ms on
            // the sample replaces the old value.
            const double w = std::min(dt / 0.05, 1.0);
            f.velocity = {f.velocity.x + (d.x / dt - f.velocity.x) * w, f.velocity.y + (d.y / dt - f.velocity.y) * w};
            f.lastTime = time;
        }
        const double g = configuration.scrollGain(length(f.velocity));
        // During a drag lock the wheel stays at the pointer, since moving it would drag what is
        // held. Otherwise the wheel acts under the midpoint of the fingers.
        const std::optional<Point> anchor = isDragLocked_ ? pointer_ : framebufferPoint(m);
        if (anchor) {
            if (const auto steps = scroll.add(d.x * g, d.y * g)) {
                // The wheel event carries a position, so the known pointer has to follow it.
                pointer_ = anchor;
                out.push_back(wheel(*steps, *anchor));
            }
        }
    } else {
        if (f.lastSpread > 0 && s > 0) {
            // The zoom is a ratio to the previous step, about the current midpoint: a spread going
            // from 100 to 110 gives 1.1. A spread of 0 has no usable ratio, so that step and the
            // next can only pan.
            const double r = s / f.lastSpread;
            if (std::isfinite(r) && r != 1) out.push_back({GestureOutput::ViewZoom{r, m}});
        }
        const Point d = minus(m, f.lastCentroid);
        if (d != Point::zero()) out.push_back({GestureOutput::ViewPan{d}});
    }
    f.lastCentroid = m;
    f.lastSpread = s;
}

// The tap is placed where the finger came down; small slips before the lift do not shift the
// click. During a drag lock a tap anywhere just releases the lock.
void TouchGestureEngine::oneFingerTap(Point location, double downTime, double upTime, Outputs& out) {
    if (isDragLocked_) {
        lastTap_.reset();
        dragLockRelease(upTime, out);
        return;
    }
    Point p;
    // The interval runs from the first lift to the second touch, so how long the second tap is
    // held does not count here.
    if (lastTap_ && downTime - lastTap_->upTime <= configuration.doubleTapInterval &&
        location.distance(lastTap_->viewLocation) <= configuration.doubleTapRadius) {
        // The second tap of a double tap clicks exactly where the first did.
        p = lastTap_->point;
    } else if (const auto target = framebufferPoint(location)) {
        p = *target;
    } else {
        return;
    }
    pointer_ = p;
    // Each tap replaces the stored one but passes the clicked point on, so a third quick tap
    // clicks the same pixel again. touchBegan also uses this record to recognise a tap followed by
    // a drag.
    lastTap_ = LastTap{location, p, upTime};
    setLastClickTime(upTime);
    out.push_back(move(p));
    out.push_back(down(MouseButton::left, p));
    out.push_back(up(MouseButton::left, p));
    out.push_back(haptic(HapticKind::click));
}

// Must follow the final twoFingerUpdate. Fingers that rested for 50 ms or more and lift without
// travel have their velocity replaced with zero there, which fails any positive minimum speed.
void TouchGestureEngine::startCoasting(const TwoFinger& f, double time) {
    if (!configuration.momentumEnabled || !(time - f.lastTime < 0.08) ||
        !(length(f.velocity) >= configuration.momentumMinSpeed))
        return;
    const std::optional<Point> anchor = isDragLocked_ ? pointer_ : framebufferPoint(f.lastCentroid);
    if (!anchor) return;
    momentum_ = Momentum{f.velocity, *anchor, time, time};
}

TouchGestureEngine::Outputs TouchGestureEngine::touchBegan(std::int64_t id, Point location, double time) {
    if (!isFinite(location) || !std::isfinite(time)) return {};
    snapHold_.reset();
    // A repeated id must not count as a second finger, nor move the stored position of the first.
    if (touches_.contains(id)) return {};
    touches_[id] = location;
    // Touching the screen stops a coasting scroll.
    momentum_.reset();

    if (std::holds_alternative<Idle>(mode_)) {
        OneFinger o;
        o.id = id;
        o.downLocation = location;
        o.downTime = time;
        // A touch soon after a tap and close to it drags when it moves, where another touch would
        // aim.
        o.tapDragCandidate = lastTap_ && time - lastTap_->upTime <= configuration.tapDragWindow &&
                             location.distance(lastTap_->viewLocation) <= configuration.tapDragRadius;
        mode_ = o;
    } else if (const auto* o = std::get_if<OneFinger>(&mode_)) {
        if (!touches_.contains(o->id)) {
            mode_ = Ignoring{};
        } else if (o->aiming || !o->tapEligible || time - o->downTime > configuration.simultaneousTouchWindow) {
            // The first finger is already placing the pointer or has rested too long for a joint
            // tap. It keeps its place while the second finger may click. The new state is built in
            // full before the assignment destroys the one o points into.
            mode_ = Secondary{o->id, id, time, location, false};
        } else {
            // The fingers landed almost together, so a two-finger tap is still possible.
            mode_ = twoFinger(o->id, id, o->downTime, time, time, true);
        }
    } else if (std::holds_alternative<Secondary>(mode_) || std::holds_alternative<TwoFinger>(mode_)) {
        // A third finger cancels the gesture.
        mode_ = Ignoring{};
    }
    // A finger added during a Drag or while Ignoring changes no mode; it is merely tracked, so
    // that Idle waits for its lift too.
    return {};
}

TouchGestureEngine::Outputs TouchGestureEngine::touchMoved(std::int64_t id, Point location, double time) {
    if (!isFinite(location) || !std::isfinite(time)) return {};
    const auto touch = touches_.find(id);
    if (touch == touches_.end()) return {};
    // Stored before the mode is looked at, because twoFinger and twoFingerUpdate read positions
    // from touches_.
    touch->second = location;

    Outputs out;
    if (auto* o = std::get_if<OneFinger>(&mode_); o && o->id == id) {
        if (o->aiming) {
            aimingMove(location, out);
        } else if (location.distance(o->downLocation) > configuration.tapMovementTolerance) {
            lastTap_.reset();
            if (!o->tapDragCandidate || !pointer_) {
                o->tapEligible = false;
                o->aiming = true;
                aimingMove(location, out);
            } else {
                // The drag starts at the touch-down point, so the travel spent on passing the
                // tolerance counts as well. The local copy is updated first, so that mode_
                // receives it with its pressed flag set.
                Drag drag{id, o->downLocation, *pointer_, false};
                dragMove(drag, location, time, out);
                mode_ = drag;
            }
        }
    } else if (auto* s = std::get_if<Secondary>(&mode_)) {
        // Only the second finger counts; the first one holds.
        if (id == s->secondary && location.distance(s->downLocation) > configuration.tapMovementTolerance) {
            // Scrolling or pinching starts from the current positions, so the travel that passed
            // the tolerance is not scrolled. The false rules out a two-finger tap.
            if (touches_.contains(s->primary))
                mode_ = twoFinger(s->primary, s->secondary, s->downTime, s->downTime, time, false);
            else
                s->moved = true;
        }
    } else if (auto* f = std::get_if<TwoFinger>(&mode_)) {
        twoFingerUpdate(*f, time, out);
    } else if (auto* d = std::get_if<Drag>(&mode_); d && d->id == id) {
        dragMove(*d, location, time, out);
    }
    return out;
}

TouchGestureEngine::Outputs TouchGestureEngine::touchEnded(std::int64_t id, Point location, double time) {
    const auto touch = touches_.find(id);
    if (touch == touches_.end()) return {};
    // Without a usable time nothing can be judged; the finger is let go as if cancelled.
    if (!std::isfinite(time)) return touchCancelled(id, time);
    // A lift without a usable location counts as happening at the last known one.
    if (!isFinite(location)) location = touch->second;
    snapHold_.reset();
    touch->second = location;

    Outputs out;
    if (const auto* o = std::get_if<OneFinger>(&mode_); o && o->id == id) {
        // The state is copied because assigning mode_ destroys what o points to.
        const OneFinger finger = *o;
        mode_ = Idle{};
        // The final distance alone would accept a finger that wandered off and came back. The two
        // flags remember such travel.
        if (finger.tapEligible && !finger.aiming && time - finger.downTime <= configuration.tapMaxDuration &&
            location.distance(finger.downLocation) <= configuration.tapMovementTolerance)
            oneFingerTap(finger.downLocation, finger.downTime, time, out);
        else
            lastTap_.reset();
    } else if (const auto* s = std::get_if<Secondary>(&mode_)) {
        if (id == s->secondary) {
            const Secondary second = *s;
            // A quick tap of the second finger clicks at the pointer, not under the tap, so the
            // first finger can aim while the second clicks.
            if (!second.moved && time - second.downTime <= configuration.tapMaxDuration &&
                location.distance(second.downLocation) <= configuration.tapMovementTolerance)
                clickSequence(MouseButton::left, time, out);
            if (const auto primary = touches_.find(second.primary); primary != touches_.end()) {
                // The first finger goes on as a fresh touch that must travel before it aims.
                OneFinger o;
                o.id = second.primary;
                o.downLocation = primary->second;
                o.downTime = time;
                o.tapEligible = false;
                mode_ = o;
            } else {
                mode_ = Ignoring{};
            }
        } else {
            // The holding finger lifted first, so the remaining one has nothing to click for and
            // its lift does nothing.
            mode_ = Ignoring{};
        }
    } else if (const auto* f = std::get_if<TwoFinger>(&mode_)) {
        TwoFinger finger = *f;
        // The lift can bring the last bit of travel, and may itself decide between scroll and
        // pinch, so it is counted before the kind is judged.
        twoFingerUpdate(finger, time, out);
        mode_ = Ignoring{};
        if (finger.kind == TwoFingerKind::scroll) {
            startCoasting(finger, time);
        } else if (finger.kind == TwoFingerKind::undecided && finger.tapEligible &&
                   time - finger.secondDownTime <= configuration.twoFingerTapMaxDuration &&
                   time - finger.firstDownTime <=
                       configuration.twoFingerTapMaxDuration + configuration.simultaneousTouchWindow) {
            // The first finger gets the extra touch window because it may have landed that much
            // earlier. With limits of 0.3 and 0.1 s, touches at 0 and 0.08 and a lift at 0.36
            // count as a tap. The first lift clicks; the second finds Ignoring.
            clickSequence(MouseButton::right, time, out);
        }
    } else if (const auto* d = std::get_if<Drag>(&mode_); d && d->id == id) {
        const Drag drag = *d;
        mode_ = Ignoring{};
        dragEnd(drag, location, time, out);
    }

    // Erased last, since the two-finger update above needs both positions.
    touches_.erase(id);
    if (touches_.empty()) mode_ = Idle{};
    return out;
}

TouchGestureEngine::Outputs TouchGestureEngine::touchCancelled(std::int64_t id, double time) {
    if (touches_.erase(id) == 0) return {};
    Outputs out;
    if (const auto* d = std::get_if<Drag>(&mode_)) {
        // Losing another finger does not disturb the drag.
        if (d->id != id) return out;
        // The button is let go at the last known pointer, without a final move. A drag lock is
        // left as it is, since no finger holds it.
        if (d->pressed && pointer_) {
            out.push_back(up(MouseButton::left, *pointer_));
            out.push_back(haptic(HapticKind::dragEnd));
            setLastClickTime(time);
        }
    }
    lastTap_.reset();
    if (touches_.empty())
        mode_ = Idle{};
    else
        mode_ = Ignoring{};
    return out;
}

TouchGestureEngine::Outputs TouchGestureEngine::perform(const PointerAction& action, double time) {
    if (!std::isfinite(time)) return {};
    momentum_.reset();
    Outputs out;
    std::visit(
        [&](const auto& a) {
            using A = std::decay_t<decltype(a)>;
            if constexpr (std::is_same_v<A, PointerAction::Click>) {
                clickSequence(MouseButton::left, time, out);
            } else if constexpr (std::is_same_v<A, PointerAction::RightClick>) {
                clickSequence(MouseButton::right, time, out);
            } else if constexpr (std::is_same_v<A, PointerAction::ToggleDrag>) {
                if (isDragLocked_) {
                    dragLockRelease(time, out);
                    return;
                }
                const auto* drag = std::get_if<Drag>(&mode_);
                // A pressed drag already holds the left button, so locking now would press it
                // twice.
                if (!pointer_ || (drag && drag->pressed)) return;
                isDragLocked_ = true;
                // Without a stored tap, a touch that begins during the lock cannot become a drag
                // that presses the button again.
                lastTap_.reset();
                out.push_back(move(*pointer_));
                out.push_back(down(MouseButton::left, *pointer_));
                out.push_back(haptic(HapticKind::dragStart));
                out.push_back(dragLockChanged(true));
            } else if constexpr (std::is_same_v<A, PointerAction::ReleaseDrag>) {
                dragLockRelease(time, out);
            } else {
                if (a.steps == 0 || !pointer_) return;
                lastTap_.reset();
                // These steps go out as given, bypassing the accumulator and the speed gain.
                out.push_back(wheel({0, double(a.steps)}, *pointer_));
            }
        },
        action.value);
    return out;
}

TouchGestureEngine::Outputs TouchGestureEngine::momentumTick(double time) {
    if (!momentum_ || !std::isfinite(time)) return {};
    const double dt = time - momentum_->lastTime;
    // A repeated or earlier time moves nothing and leaves the coasting as it was.
    if (!(dt > 0)) return {};
    const double tc = configuration.momentumTimeConstant;
    Point travel, v;
    // The formula below would multiply infinity by zero here and give no number.
    if (std::isinf(tc) && tc > 0) {
        // No slow-down at all: the velocity carries on unchanged.
        travel = {momentum_->velocity.x * dt, momentum_->velocity.y * dt};
        v = momentum_->velocity;
    } else {
        const double t = tc >= 0.05 ? tc : 0.05; // also for a time constant that is not a number
        // Speed decays exponentially, and the travel is its exact integral, so the total does not
        // depend on the refresh rate. At 1000 points per second with a time constant of 0.3, a
        // tick of 0.1 s gives k of about 0.717, a travel of about 85 points and a new speed of
        // about 717.
        const double k = std::exp(-dt / t);
        travel = {momentum_->velocity.x * t * (1 - k), momentum_->velocity.y * t * (1 - k)};
        v = {momentum_->velocity.x * k, momentum_->velocity.y * k};
    }
    // Copied because the reset below destroys momentum_.
    const Point anchor = momentum_->anchor;
    if (length(v) < configuration.momentumStopSpeed ||
        time - momentum_->startTime > configuration.momentumMaxDuration) {
        momentum_.reset();
    } else {
        momentum_->velocity = v;
        momentum_->lastTime = time;
    }
    // The tick that ends the coasting still sends its travel.
    const double g = configuration.scrollGain(length(v));
    Outputs out;
    if (const auto steps = scroll.add(travel.x * g, travel.y * g)) out.push_back(wheel(*steps, anchor));
    return out;
}

TouchGestureEngine::Outputs TouchGestureEngine::reset(double time) {
    Outputs out;
    if (const auto* d = std::get_if<Drag>(&mode_); d && d->pressed && pointer_)
        out.push_back(up(MouseButton::left, *pointer_));
    // Covers the button held by a drag lock; the lines above cover one held by a finger. pointer_
    // stays, so the next gesture continues from there.
    dragLockRelease(time, out);
    touches_.clear();
    mode_ = Idle{};
    lastTap_.reset();
    momentum_.reset();
    return out;
}

bool TouchGestureEngine::canSnap() const {
    if (isDragLocked_ || momentum_ || !pointer_) return false;
    if (const auto* o = std::get_if<OneFinger>(&mode_)) return o->aiming;
    return std::holds_alternative<Idle>(mode_) && touches_.empty();
}

// Gives the raw finger position without the aiming offset, which is what aimingMove compares with
// the hold point.
std::optional<Point> TouchGestureEngine::aimingTouchLocation() const {
    const auto* o = std::get_if<OneFinger>(&mode_);
    if (!o || !o->aiming) return std::nullopt;
    const auto touch = touches_.find(o->id);
    if (touch == touches_.end()) return std::nullopt;
    return touch->second;
}

// The point is taken as it is, without clamping, so the caller must pass one inside the
// framebuffer. An empty holdAt clears an earlier hold, and input that is not finite changes
// nothing.
TouchGestureEngine::Outputs TouchGestureEngine::applySnap(Point to, std::optional<Point> holdAt) {
    if (!isFinite(to) || (holdAt && !isFinite(*holdAt))) return {};
    pointer_ = to;
    snapHold_ = holdAt;
    return {move(to)};
}

} // namespace veltrik
