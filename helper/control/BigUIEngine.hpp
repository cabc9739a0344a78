#pragma once

#include "core/control/BigUIMode.hpp"
#include "helper/control/BigUI.hpp"
#include "helper/control/BigUIRecord.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace veltrik {

class BigUIWindowKeeper;
class DisplayModes;

// Big UI over a display-mode backend: debounced requests, the record of the original mode, the
// restore rules and the check for display changes made by other programs. Everything it queues
// runs on one serial queue; every variable field is guarded by `lock`.
class BigUIEngine final : public BigUI, public std::enable_shared_from_this<BigUIEngine> {
public:
    struct Environment {
        std::shared_ptr<DisplayModes> display;
        // Runs work on Big UI's serial queue `seconds` from now (0: next).
        std::function<void(double seconds, std::function<void()> work)> schedule;
        // The system's uptime in seconds; drives the pause between two switches.
        std::function<double()> uptime;
        // The folder of the record file, created when asked for.
        std::function<std::filesystem::path()> supportFolder;
        // Where Big UI's log lines go.
        std::function<void(std::string_view)> log;
        // Keeps the windows on screen across switches; none leaves them where they are.
        std::shared_ptr<BigUIWindowKeeper> windows;

        // The helper's own: the desktop session's display modes, the queue "quorvantel.bigui", the monotonic clock, the
        // support folder, the Big UI log and, on X, the windows of $DISPLAY.
        static Environment platform();
    };

    struct Result {
        std::uint8_t level = 0;
        std::string note;
        bool changed = false;
        bool operator==(const Result&) const = default;
    };

    static constexpr double debounce = 0.25;
    static constexpr double externalCheckDelay = 0.3;

    static std::shared_ptr<BigUIEngine> make(Environment environment);

    void request(std::uint8_t level, std::string source, Completion completion) override;
    bool restore() override;
    void restoreSoon() override;
    void scheduleRestore(double delay) override;
    void registerDisplayReconfiguration() override;
    void whenWindowsSettled(std::function<void()> done) override;

    // A display configuration notice; one carrying the begin flag (bit 0) is ignored, every other
    // one schedules its own check 0.3 s later.
    void displayReconfigured(std::uint32_t flags);

    // The mode of a level planned from `base` among `modes`, as the display lists it; nothing
    // when the planner finds none.
    static std::optional<BigUIMode> modeForLevel(std::uint8_t level, const BigUIMode& base,
                                                 const std::vector<BigUIMode>& modes);
    // "Looks like W × H" with the mode's size in points.
    static std::string looksLike(const BigUIMode& mode);

    // For tests: the level and applied mode now.
    std::uint8_t currentLevel();
    std::optional<std::int32_t> appliedMode();

    struct PrivateTag {};
    BigUIEngine(PrivateTag, Environment environment);

private:
    Result apply(std::uint8_t requested);
    void checkExternalChange();
    void saveRecord(const std::optional<BigUIRecord>& record);
    std::optional<BigUIRecord> readRecord();

    Environment env_;
    // Under lock:
    std::uint8_t level_ = 0;
    std::optional<std::int32_t> appliedModeID_;
    std::optional<double> lastChange_;
    std::int64_t requestToken_ = 0;
};

} // namespace veltrik
