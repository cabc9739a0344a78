#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

namespace veltrik {

class DisplayModes;

// The Big UI self-test: shows the main display's mode and the modes of levels 1 and 2, switches to
// level 1 and back, and says whether the original mode came back. It keeps the record of the
// original mode while it switches (unless one is there already), so that a helper started after a
// self-test that was killed half-way puts the mode back.
struct BigUISelfTest {
    DisplayModes& display;
    std::function<std::filesystem::path()> supportFolder;
    // One line of the report, without its line feed.
    std::function<void(std::string_view)> print;
    std::function<void(double seconds)> wait;

    // 0 passed (or no level-1 mode to try), 1 no display mode, 2 the original mode did not come back.
    int run() const;
};

} // namespace veltrik
