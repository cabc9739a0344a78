#pragma once

#include <mutex>

namespace veltrik {

// libXau, which every X client library reads the authority file with (xcb_connect, XOpenDisplay
// inside other libraries such as libatspi), keeps the file's name in a static buffer: whatever
// opens an X connection takes this lock, so that threads take turns.
inline std::mutex& xAuthorityLock() {
    static std::mutex lock;
    return lock;
}

} // namespace veltrik
