#pragma once

#include "helper/control/WindowServices.hpp"
#include "helper/control/WindowTracker.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace veltrik {

// The window tracker over the window system and the accessibility tree. Three things refresh it:
// a 0.2 s timer, a change of the active window, and focus and window events of the frontmost
// application; the last two only schedule a refresh 30 ms ahead, and one already scheduled absorbs
// them. Main thread only.
class DesktopWindowTracker final : public WindowTracker, public std::enable_shared_from_this<DesktopWindowTracker> {
public:
    static constexpr double refreshInterval = 0.2;
    static constexpr double coalesceDelay = 0.03;
    static constexpr std::size_t maxWindows = 60;

    static std::shared_ptr<DesktopWindowTracker> make(WindowServices services);
    explicit DesktopWindowTracker(WindowServices services);
    ~DesktopWindowTracker() override;

    void start() override;
    void stop() override;
    void scheduleRefresh() override;
    void scheduleReport() override;
    // Builds the report and hands it on when it differs from the last one.
    void refresh();

    bool observing() const { return observedPID_ != 0; }

private:
    void observe(std::int32_t pid);
    void removeObserver();
    std::optional<HelperFocusInfo> readFocus(std::int32_t pid);

    WindowServices services_;
    std::shared_ptr<void> timer_;
    std::shared_ptr<void> observer_;
    std::int32_t observedPID_ = 0;
    std::shared_ptr<void> activation_;
    std::shared_ptr<void> scheduledRun_;
    bool scheduled_ = false;
    std::optional<HelperWindowInfo> last_;
    std::optional<Element> lastFocus_;
    std::string lastFocusRole_;
    std::uint32_t focusSerial_ = 0;
};

} // namespace veltrik
