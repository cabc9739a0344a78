#pragma once

// For tests: one run of a check on a fresh screen under each window manager that is installed.
#include "platform/x11/testing/TestDesktop.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <iostream>

namespace veltrik {

inline void onEachWindowManager(std::initializer_list<TestDesktop::Manager> managers,
                                const std::function<void(XvfbServer&, TestDesktop&)>& check) {
    for (const auto manager : managers) {
        SCOPED_TRACE(TestDesktop::name(manager));
        if (!TestDesktop::available(manager)) {
            std::cout << TestDesktop::name(manager) << " is not installed: its row is skipped\n";
            continue;
        }
        XvfbServer xvfb{1280, 800};
        TestDesktop desktop{xvfb, manager};
        check(xvfb, desktop);
    }
}

} // namespace veltrik
