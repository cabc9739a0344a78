/*
 * Adapts a portal session to the RemoteDesktopCalls interface, so that the shared remote-desktop
 * input device can post through it. openPortalInputDevice() passes that device a function that
 * fetches a session and wraps it in a PortalCalls; each wrapper stays with the session it was made
 * for, and a new session needs a new wrapper.
 */
#include "platform/wayland/PortalInputDevice.hpp"

#include "platform/wayland/RemoteDesktopInputDevice.hpp"

namespace veltrik {

namespace {

class PortalCalls final : public RemoteDesktopCalls {
public:
    explicit PortalCalls(std::shared_ptr<PortalSession> session) : session_(std::move(session)) {}
    void pointerMotionAbsolute(double x, double y) override { session_->pointerMotionAbsolute(x, y); }
    void pointerMotionRelative(double dx, double dy) override { session_->pointerMotion(dx, dy); }
    void pointerButton(std::int32_t evdevButton, bool down) override { session_->pointerButton(evdevButton, down); }
    void pointerAxisDiscrete(std::uint32_t axis, std::int32_t steps) override { session_->pointerAxisDiscrete(axis, steps); }
    // The portal has no axis source: its backend chooses.
    void pointerAxis(double dx, double dy, bool finish) override { session_->pointerAxis(dx, dy, finish); }
    void keyboardKeycode(std::uint32_t evdevKey, bool down) override { session_->keyboardKeycode(std::int32_t(evdevKey), down); }
    void keyboardKeysym(std::uint32_t keysym, bool down) override { session_->keyboardKeysym(keysym, down); }
    bool closed() const override { return session_->closed(); }
    // The error may carry another kind although the session has ended since, so the session itself
    // is asked as well.
    bool endedBy(const std::runtime_error& error) const override {
        auto* e = dynamic_cast<const PortalError*>(&error);
        return (e && e->kind == PortalError::Kind::closed) || session_->closed();
    }
    // The stream's position as Start reported it, the monitor's offset on the desktop.
    int left() const override { return session_->stream().x; }
    int top() const override { return session_->stream().y; }

private:
    std::shared_ptr<PortalSession> session_;
};

} // namespace

std::unique_ptr<InputDevice> openPortalInputDevice(PortalSessions sessions, double settle) {
    return openRemoteDesktopInputDevice(
        [sessions = std::move(sessions)]() -> std::unique_ptr<RemoteDesktopCalls> {
            auto session = sessions ? sessions() : nullptr;
            if (!session || session->closed())
                throw PortalError(PortalError::Kind::closed, "No desktop portal session to post input through.");
            // A session of a screen cast alone is turned down here, before a device is built on
            // it, with the same text inputProblem() gives elsewhere.
            if (auto problem = session->inputProblem()) throw PortalError(PortalError::Kind::noRemoteDesktop, *problem);
            return std::make_unique<PortalCalls>(std::move(session));
        },
        settle);
}

} // namespace veltrik
