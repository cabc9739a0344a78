#pragma once

#include "platform/display/DisplayModes.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace veltrik {

class XcbConnection;

// Display modes through XRandR. A display is an RandR output, a mode an RandR mode; the main
// display is the primary output, else the first connected one. X has no points: a mode's size in
// points is its size, and its backing size is the output's preferred (native) mode, so the modes
// below the native one count as the larger-looking ones. A mode is usable unless it is interlaced
// or double-scanned.
//
// Keeps its own connections and opens them when first needed (again after the server went away),
// so it can be made before a display exists. Calls may come from any thread, one at a time.
class XRandRDisplayModes final : public DisplayModes {
public:
    // `display` as for XcbConnection::open; $DISPLAY when none is given.
    explicit XRandRDisplayModes(std::optional<std::string> display = std::nullopt);
    ~XRandRDisplayModes() override;
    XRandRDisplayModes(const XRandRDisplayModes&) = delete;
    XRandRDisplayModes& operator=(const XRandRDisplayModes&) = delete;

    std::optional<std::uint32_t> mainDisplay() override;
    std::optional<BigUIMode> currentMode(std::uint32_t display) override;
    std::vector<BigUIMode> allModes(std::uint32_t display) override;
    // Changes the CRTC that shows the output; the screen grows before a larger mode and shrinks
    // after a smaller one, inside one server grab so that no client sees a half-done change.
    bool setMode(const BigUIMode& mode, std::uint32_t display) override;
    std::optional<Size> bounds(std::uint32_t display) override;
    // Screen and CRTC change notices, read on a thread of its own with its own connection.
    void watch(std::function<void()> onChange) override;

private:
    struct Watch;

    XcbConnection* connection(); // under mutex_; nothing when no display can be opened
    void stopWatching();

    std::optional<std::string> display_;
    std::mutex mutex_;
    std::unique_ptr<XcbConnection> x_;
    // Shared with the watching thread, which may outlive this object when its callback let go of
    // the last owner.
    std::shared_ptr<Watch> watch_;
    std::thread watcher_;
};

} // namespace veltrik
