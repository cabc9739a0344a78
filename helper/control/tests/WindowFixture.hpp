#pragma once

#include "helper/control/WindowServices.hpp"
#include "helper/control/tests/ManualMain.hpp"
#include "platform/atspi/MemoryAccessibility.hpp"
#include "platform/windows/MemoryWindowSystem.hpp"

#include <unistd.h>

namespace veltrik::testing {

// A desktop of fakes on a manual clock: one screen of 1440 × 900 points with a 25-point panel on
// top, and helpers to put windows and a focused element on it.
struct WindowFixture {
    std::shared_ptr<ManualMain> main = std::make_shared<ManualMain>();
    std::shared_ptr<MemoryAccessibility> ax = std::make_shared<MemoryAccessibility>();
    std::shared_ptr<MemoryWindowSystem> desktop = std::make_shared<MemoryWindowSystem>();
    bool trusted = true;
    const std::int32_t own = std::int32_t(::getpid());

    WindowFixture() {
        desktop->screenList = {{{{0, 0}, {1440, 900}}, {{0, 25}, {1440, 875}}}};
    }

    WindowServices services() {
        WindowServices s;
        s.main = main;
        s.timers = main;
        s.accessibility = ax;
        s.windows = desktop;
        s.trusted = [this] { return trusted; };
        s.ownPid = own;
        return s;
    }

    // A normal window of a process, with the same list bounds and frame; the first added is in front.
    MemoryWindowSystem::Window& addWindow(std::uint32_t id, std::int32_t pid, Rect frame) {
        MemoryWindowSystem::Window w;
        w.entry = {id, pid, 0, std::nullopt, frame};
        w.frame = frame;
        desktop->stack.push_back(w);
        return desktop->stack.back();
    }

    // Makes the process frontmost with that window active.
    void activate(std::int32_t pid, std::uint32_t window) {
        desktop->frontmost = pid;
        desktop->focused[pid] = window;
    }

    // A focused text element of the process.
    std::int64_t focusText(std::int32_t pid, const std::string& role = "AXTextField") {
        MemoryAccessibility::Node node;
        node.pid = pid;
        node.role = role;
        node.editable = true;
        node.frame = Rect{{100, 200}, {300, 24}};
        const auto id = ax->add(node);
        ax->setFocus(pid, id);
        return id;
    }
};

} // namespace veltrik::testing
