/*
 * Reads the two variables anew on each call, and takes an empty WAYLAND_DISPLAY for unset.
 */
#include "platform/wayland/WaylandSession.hpp"

#include <cstdlib>
#include <string_view>

namespace veltrik {

bool waylandSession() {
    const char* type = std::getenv("XDG_SESSION_TYPE");
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return (type && std::string_view(type) == "wayland") || (display && *display);
}

} // namespace veltrik
