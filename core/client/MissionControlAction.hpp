#pragma once

#include "core/input/KeyEvent.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>
#include <vector>

namespace veltrik {

// Mission Control and desktop (Spaces) actions of the controller's strip, each a key chord.
struct MissionControlAction {
    struct Desktop {
        std::int64_t number = 1;
        bool operator==(const Desktop&) const = default;
    };
    struct MissionControl { bool operator==(const MissionControl&) const = default; };
    struct AppWindows { bool operator==(const AppWindows&) const = default; };
    struct PreviousDesktop { bool operator==(const PreviousDesktop&) const = default; };
    struct NextDesktop { bool operator==(const NextDesktop&) const = default; };
    struct ShowDesktop { bool operator==(const ShowDesktop&) const = default; };

    std::variant<Desktop, MissionControl, AppWindows, PreviousDesktop, NextDesktop, ShowDesktop> value;

    // Pause between the steps of a chord, for a sender that paces them.
    static constexpr double keyStepDelay = 0.025;

    static MissionControlAction desktop(std::int64_t n) { return {Desktop{n}}; }
    static MissionControlAction missionControl() { return {MissionControl{}}; }
    static MissionControlAction appWindows() { return {AppWindows{}}; }
    static MissionControlAction previousDesktop() { return {PreviousDesktop{}}; }
    static MissionControlAction nextDesktop() { return {NextDesktop{}}; }
    static MissionControlAction showDesktop() { return {ShowDesktop{}}; }

    // Desktops 1 to 6, Mission Control, app windows, previous, next and show desktop.
    static std::vector<MissionControlAction> allActions();

    // The chord; no events for a desktop outside 1 to 9.
    std::vector<KeyEvent> keyEvents(bool metaKeysyms) const;

    bool operator==(const MissionControlAction&) const = default;
};

} // namespace veltrik

template <> struct std::hash<veltrik::MissionControlAction> {
    std::size_t operator()(const veltrik::MissionControlAction& a) const {
        const std::size_t n =
            std::holds_alternative<veltrik::MissionControlAction::Desktop>(a.value)
                ? std::hash<std::int64_t>{}(std::get<veltrik::MissionControlAction::Desktop>(a.value).number)
                : 0;
        return a.value.index() * 0x9e3779b97f4a7c15ull ^ n;
    }
};
