#pragma once

#include "helper/base/HelperOptions.hpp"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

struct ControllerServices;
class VeltrikHelperApp;

// The helper as a running program: a Qt application running the controller until it quits. It
// holds the lock of its support folder and owns the bus name; when another helper already runs for
// that folder, it asks that one to show its window where the bus reaches it, says so, and returns
// 0. SIGTERM, SIGINT and SIGHUP quit it the ordinary way (display mode restored first), and so does
// the loss of its X display, after which it ends with status 1.
struct HelperApplication {
    enum class Face {
        // Chosen by the environment: the desktop when there is a display to show it on.
        automatic,
        // The tray icon and the window (a QApplication).
        desktop,
        // No widgets (a QCoreApplication): for machines without a display.
        headless,
    };
    struct Settings {
        Face face = Face::automatic;
        // False shows the window instead of a tray icon.
        bool useTray = true;
        // Lets tests replace services before the controller is made.
        std::function<void(ControllerServices&)> adjustServices;
        // Called on the main thread once the desktop face exists.
        std::function<void(VeltrikHelperApp&)> onDesktop;
    };

    // `arguments` are the process's, program path first.
    static int run(const std::vector<std::string>& arguments, const HelperOptions& options, Settings settings);
    static int run(const std::vector<std::string>& arguments, const HelperOptions& options) {
        return run(arguments, options, Settings{});
    }
    // Whether Qt has a display to show widgets on.
    static bool displayAvailable();
    // Why the X display Qt would open cannot be opened (named by $DISPLAY but not there), as the
    // line to end with; nothing when it opens or Qt uses another platform.
    static std::optional<std::string> displayProblem();
};

} // namespace veltrik
