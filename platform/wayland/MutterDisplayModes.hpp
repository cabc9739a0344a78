#pragma once

#include "platform/display/DisplayModes.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace veltrik {

// Display modes through mutter's org.gnome.Mutter.DisplayConfig, for a GNOME Wayland session,
// where XWayland's RandR changes nothing on the monitor. A display is a monitor (its number made
// from its connector, vendor, product and serial); its modes are each monitor mode at each scale
// mutter supports for it. A mode's size in points is its size divided by the scale, and its backing
// size is the monitor's preferred mode, as on X: the modes below the preferred one, and the
// preferred one at a scale above 1, are the larger-looking ones. A mode's identifier is made from
// mutter's mode name and the scale, so it stays the same across runs (the record file keeps it).
// Switches are temporary configurations, which mutter does not write to its monitors file.
//
// Opens its bus connection when first needed (again after it closed), so it can be made before
// mutter runs. Calls may come from any thread, one at a time; each D-Bus call gives up after a few
// seconds.
class MutterDisplayModes final : public DisplayModes {
public:
    // `busAddress` names the bus mutter is on; the session bus when none is given.
    explicit MutterDisplayModes(std::optional<std::string> busAddress = std::nullopt);
    ~MutterDisplayModes() override;
    MutterDisplayModes(const MutterDisplayModes&) = delete;
    MutterDisplayModes& operator=(const MutterDisplayModes&) = delete;

    std::optional<std::uint32_t> mainDisplay() override;
    std::optional<BigUIMode> currentMode(std::uint32_t display) override;
    std::vector<BigUIMode> allModes(std::uint32_t display) override;
    // Applies the layout as it is with the display's logical monitor in the new mode and scale.
    bool setMode(const BigUIMode& mode, std::uint32_t display) override;
    std::optional<Size> bounds(std::uint32_t display) override;
    // mutter's MonitorsChanged signal, received on a thread of its own.
    void watch(std::function<void()> onChange) override;

    // Whether mutter's display configuration service answers on the bus.
    bool available();

    // The bus connection, opened when first needed.
    struct Bus;

private:
    struct Watch;

    void stopWatching();

    std::optional<std::string> address_;
    std::mutex mutex_;
    std::unique_ptr<Bus> bus_;
    // Shared with the watching thread, which may outlive this object when its callback let go of
    // the last owner.
    std::shared_ptr<Watch> watch_;
    std::thread watcher_;
};

} // namespace veltrik
