#pragma once

#include "core/base/Geometry.hpp"
#include "core/client/CoordinateTransform.hpp"
#include "core/input/GestureOutput.hpp"
#include "core/input/MouseButton.hpp"
#include "core/input/PointerAction.hpp"
#include "core/input/ScrollAccumulator.hpp"
#include "core/input/TouchConfiguration.hpp"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace veltrik {

// Turns the raw touches of the controller's screen view into pointer moves, clicks, drags, wheel
// steps with acceleration and coasting, a drag lock, haptic cues and zoom and pan of the view.
// Touch locations are view points; the pointer and every mouse event are framebuffer pixels. The
// caller serialises every call and passes the time (seconds) with each event; every handler
// returns what to apply, in order. Events with a location or time that is not finite are
// ignored, except that a lift or a cancel still lets go of its finger.
class TouchGestureEngine {
public:
    using Outputs = std::vector<GestureOutput>;

    // While the aiming finger stays this close to where a snap was applied, the pointer stays.
    static constexpr double snapReleaseDistance = 12.0;

    TouchConfiguration configuration;
    ScrollAccumulator scroll;

    // The pointer starts at the framebuffer's centre when the framebuffer has an area.
    TouchGestureEngine(TouchConfiguration configuration, ScrollAccumulator scroll, CoordinateTransform transform);

    const CoordinateTransform& transform() const { return transform_; }
    // A known pointer is clamped into the new framebuffer; an unknown one starts at its centre.
    void updateTransform(const CoordinateTransform& transform);

    std::optional<Point> pointer() const { return pointer_; }
    bool isDragLocked() const { return isDragLocked_; }
    bool hasMomentum() const { return momentum_.has_value(); }
    std::size_t touchCount() const { return touches_.size(); }

    Outputs touchBegan(std::int64_t id, Point location, double time);
    Outputs touchMoved(std::int64_t id, Point location, double time);
    Outputs touchEnded(std::int64_t id, Point location, double time);
    Outputs touchCancelled(std::int64_t id, double time);
    Outputs perform(const PointerAction& action, double time);
    // Advances the coasting scroll; call on each display refresh while hasMomentum().
    Outputs momentumTick(double time);
    // Abandons every gesture and finger, letting go of anything held.
    Outputs reset(double time);

    // Whether the caller may snap the pointer now: nothing held or coasting, and either no finger
    // down or one finger aiming.
    bool canSnap() const;
    std::optional<Point> aimingTouchLocation() const;
    // Puts the pointer on a framebuffer point; while the aiming finger stays within
    // snapReleaseDistance of holdAt (view points) the pointer does not follow it.
    Outputs applySnap(Point to, std::optional<Point> holdAt);
    // Where an aiming finger at this view location would put the pointer; nothing changes.
    std::optional<Point> pointerTarget(Point view) const;
    // The view point the pointer aims at for a finger at `view`: `offset` above it, the offset
    // fading to nothing within twice its length of the picture's bottom edge, kept inside `in`.
    static Point aimPoint(Point view, double offset, const Rect& in);

    bool operator==(const TouchGestureEngine&) const = default;

private:
    struct OneFinger {
        std::int64_t id = 0;
        Point downLocation;
        double downTime = 0;
        bool tapEligible = true;
        bool tapDragCandidate = false;
        bool aiming = false;
        bool operator==(const OneFinger&) const = default;
    };
    // A second finger came down too late or after the first had moved; a tap of it clicks.
    struct Secondary {
        std::int64_t primary = 0;
        std::int64_t secondary = 0;
        double downTime = 0;
        Point downLocation;
        bool moved = false;
        bool operator==(const Secondary&) const = default;
    };
    enum class TwoFingerKind : std::uint8_t { undecided, scroll, pinch };
    struct TwoFinger {
        std::int64_t a = 0;
        std::int64_t b = 0;
        double firstDownTime = 0;
        double secondDownTime = 0;
        Point startCentroid;
        double startSpread = 0;
        Point lastCentroid;
        double lastSpread = 0;
        TwoFingerKind kind = TwoFingerKind::undecided;
        double lastTime = 0;
        Point velocity; // view points per second
        bool tapEligible = true;
        bool operator==(const TwoFinger&) const = default;
    };
    struct Drag {
        std::int64_t id = 0;
        Point fingerStart; // view
        Point origin;      // the pointer when the drag began, framebuffer
        bool pressed = false;
        bool operator==(const Drag&) const = default;
    };
    struct Idle { bool operator==(const Idle&) const = default; };
    struct Ignoring { bool operator==(const Ignoring&) const = default; };
    using Mode = std::variant<OneFinger, Secondary, TwoFinger, Drag, Idle, Ignoring>;

    struct LastTap {
        Point viewLocation;
        Point point; // the framebuffer point it clicked
        double upTime = 0;
        bool operator==(const LastTap&) const = default;
    };
    struct Momentum {
        Point velocity; // view points per second
        Point anchor;   // framebuffer
        double lastTime = 0;
        double startTime = 0;
        bool operator==(const Momentum&) const = default;
    };

    bool transformUsable() const;
    std::optional<Point> framebufferPoint(Point view) const;
    void setLastClickTime(double time);
    TwoFinger twoFinger(std::int64_t a, std::int64_t b, double firstDownTime, double secondDownTime, double time,
                        bool tapEligible) const;

    void aimingMove(Point location, Outputs& out);
    void clickSequence(MouseButton button, double time, Outputs& out);
    void dragLockRelease(double time, Outputs& out);
    Point dragPoint(const Drag& drag, Point location) const;
    void dragMove(Drag& drag, Point location, double time, Outputs& out);
    void dragEnd(const Drag& drag, Point location, double time, Outputs& out);
    void twoFingerUpdate(TwoFinger& f, double time, Outputs& out);
    void oneFingerTap(Point location, double downTime, double upTime, Outputs& out);
    void startCoasting(const TwoFinger& f, double time);

    CoordinateTransform transform_;
    std::optional<Point> pointer_;
    bool isDragLocked_ = false;
    std::optional<Point> snapHold_;
    std::map<std::int64_t, Point> touches_;
    Mode mode_ = Idle{};
    std::optional<LastTap> lastTap_;
    std::optional<double> lastClickTime_;
    std::optional<Momentum> momentum_;
};

} // namespace veltrik
