#pragma once

// A display-mode backend in memory: displays with their modes, a current mode each, sets that
// can be refused or land elsewhere, displays that sleep, and switches made "by another program".

#include "platform/display/DisplayModes.hpp"

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace veltrik::testing {

class FakeDisplayModes final : public DisplayModes {
public:
    struct Display {
        std::vector<BigUIMode> modes;
        std::optional<std::int32_t> current;
    };

    std::optional<std::uint32_t> main;
    std::map<std::uint32_t, Display> displays;
    bool refuseSets = false;
    // When set, a set that is accepted leaves the display in this mode (none: no mode at all).
    std::optional<std::optional<std::int32_t>> landsOn;
    // Every accepted or refused set: (mode id, display).
    std::vector<std::pair<std::int32_t, std::uint32_t>> sets;
    // Runs at every set, before it takes effect.
    std::function<void(const BigUIMode&)> onSet;

    std::optional<std::uint32_t> mainDisplay() override { return main; }
    std::optional<BigUIMode> currentMode(std::uint32_t display) override {
        auto it = displays.find(display);
        if (it == displays.end() || !it->second.current) return std::nullopt;
        for (const auto& m : it->second.modes)
            if (m.id == *it->second.current) return m;
        return std::nullopt;
    }
    std::vector<BigUIMode> allModes(std::uint32_t display) override {
        auto it = displays.find(display);
        return it == displays.end() ? std::vector<BigUIMode>{} : it->second.modes;
    }
    bool setMode(const BigUIMode& mode, std::uint32_t display) override {
        sets.emplace_back(mode.id, display);
        if (onSet) onSet(mode);
        if (refuseSets || !displays.count(display)) return false;
        displays[display].current = landsOn ? *landsOn : std::optional<std::int32_t>(mode.id);
        if (changed) changed();
        return true;
    }
    std::optional<Size> bounds(std::uint32_t display) override {
        auto mode = currentMode(display);
        if (!mode) return std::nullopt;
        return Size{double(mode->width), double(mode->height)};
    }
    void watch(std::function<void()> onChange) override { changed = std::move(onChange); }

    // Another program switches the display.
    void switchElsewhere(std::uint32_t display, std::int32_t id) {
        displays[display].current = id;
        if (changed) changed();
    }

    std::function<void()> changed;
};

// One display (id 1) as XRandR shows a 1920x1200 output: every mode is backed by the native size.
inline FakeDisplayModes::Display sixteenByTen() {
    auto mode = [](std::int32_t id, int w, int h, double hz = 60) { return BigUIMode{id, w, h, 1920, 1200, true, hz}; };
    return {{mode(10, 1920, 1200), mode(11, 1680, 1050), mode(12, 1440, 900), mode(13, 1280, 800)}, 10};
}

} // namespace veltrik::testing
