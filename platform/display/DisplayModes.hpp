#pragma once

#include "core/base/Geometry.hpp"
#include "core/control/BigUIMode.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace veltrik {

// The display modes of the machine's displays, and switching between them. A display is named by
// a number that stays the same while it is connected; a mode by an identifier unique on its display.
// Modes come as the Big UI planner sees them: sizes in points and in backing pixels.
class DisplayModes {
public:
    virtual ~DisplayModes() = default;

    // The main display; nothing when there is none (no display server, nothing connected).
    virtual std::optional<std::uint32_t> mainDisplay() = 0;
    // The mode the display shows now; nothing when it is gone or switched off.
    virtual std::optional<BigUIMode> currentMode(std::uint32_t display) = 0;
    // Every mode the display offers; empty when it cannot be read.
    virtual std::vector<BigUIMode> allModes(std::uint32_t display) = 0;
    // Switches the display to one of its modes; true when the display server accepted it.
    virtual bool setMode(const BigUIMode& mode, std::uint32_t display) = 0;
    // The display's size in points.
    virtual std::optional<Size> bounds(std::uint32_t display) = 0;

    // Calls `onChange` (on a thread of the backend's own) after any display configuration changed,
    // our own switches included; replaces an earlier watch. Nothing to watch is not an error.
    virtual void watch(std::function<void()> onChange) = 0;
};

} // namespace veltrik
