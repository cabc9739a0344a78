#include "platform/wayland/PortalScreenGrabber.hpp"

#include "platform/wayland/PipeWireScreenGrabber.hpp"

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

private:
    std::shared_ptr<PortalSession> session_;
};

} // namespace

std::unique_ptr<ScreenGrabber> openPortalScreenGrabber(std::function<std::shared_ptr<PortalSession>()> session,
                                                       double firstFrameTimeout) {
    PipeWireGrabberOptions options;
    options.firstFrameTimeout = firstFrameTimeout;
    options.openCast = [session = std::move(session)] { return std::make_shared<PortalCast>(session()); };
    return openPipeWireScreenGrabber(options);
}

} // namespace veltrik
