#include "platform/wayland/PortalScreenGrabber.hpp"

#include "platform/wayland/PipeWireScreenGrabber.hpp"

#include <utility>

namespace veltrik {

namespace {

class PortalCast final : public ScreenCast {
public:
    explicit PortalCast(std::shared_ptr<PortalSession> session) : session_(std::move(session)) {}
    std::uint32_t pipeWireNode() const override { return session_->stream().node; }
    int pipeWireRemote() override { return session_->openPipeWireRemote(); }
    bool closed() const override { return session_->closed(); }
    // The portal says nothing of the monitor; a new size comes as the stream's new format.
    bool monitorChanged() const override { return false; }
    // A session the portal closes ends its stream, which wakes the grabber by itself.
    void setChangedHandler(std::function<void()>) override {}
    // The compositor behind a portal never pauses a cast it records; its node went with the backend.
    bool pauseEndsStream() const override { return true; }

private:
    std::shared_ptr<PortalSession> session_;
};

} // namespace

std::unique_ptr<ScreenGrabber> openPortalScreenGrabber(std::function<std::shared_ptr<PortalSession>()> session,
                                                       double firstFrameTimeout) {
    PipeWireGrabberOptions options;
    options.firstFrameTimeout = firstFrameTimeout;
    auto used = std::make_shared<std::shared_ptr<PortalSession>>();
    options.openCast = [session = std::move(session), used] {
        *used = session();
        return std::make_shared<PortalCast>(*used);
    };
    try {
        return openPipeWireScreenGrabber(options);
    } catch (const WaylandSessionError& e) {
        // The stream of a session the portal still holds open failed (its node is gone): the
        // backend behind the portal went away with it, and the portal does not say so. A new
        // session is asked for, once (with the token, where there is one, without a dialog).
        const auto dead = std::exchange(*used, nullptr);
        if (e.kind() != WaylandSessionError::Kind::closed || !dead || dead->closed()) throw;
        dead->abandon();
    }
    return openPipeWireScreenGrabber(options);
}

} // namespace veltrik
