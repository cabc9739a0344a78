#pragma once

#include <cstdint>
#include <string_view>

namespace veltrik {

// How a client session ended; a session starts as dropped.
enum class SessionEndKind : std::uint8_t {
    userEnded, // the controller said bye, or the helper ended the session itself
    replaced,  // another controller connected
    dropped,   // the link went away
};

inline constexpr std::string_view caseName(SessionEndKind kind) {
    switch (kind) {
    case SessionEndKind::userEnded: return "userEnded";
    case SessionEndKind::replaced: return "replaced";
    case SessionEndKind::dropped: return "dropped";
    }
    return "dropped";
}

} // namespace veltrik
