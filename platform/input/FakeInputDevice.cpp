/*
 * Turns actions into lines appended to `calls`, so their order and content can be compared
 * afterwards. The lost check comes before anything else, so a lost device throws and records
 * nothing.
 */
#include "platform/input/InputDevice.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace veltrik {

namespace {
std::string hex(std::uint32_t v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", v);
    return buffer;
}
void failIfLost(bool lost) {
    if (lost) throw std::runtime_error("Lost the fake input device");
}
} // namespace

void FakeInputDevice::movePointer(std::int32_t x, std::int32_t y) {
    failIfLost(lost);
    calls.push_back("move " + std::to_string(x) + " " + std::to_string(y));
}
void FakeInputDevice::button(std::uint8_t number, bool down) {
    failIfLost(lost);
    calls.push_back("button " + std::to_string(number) + (down ? " down" : " up"));
}
bool FakeInputDevice::key(std::uint32_t keysym, bool down) {
    failIfLost(lost);
    // A missing keysym gives false and leaves no line, but on a lost device it throws like the
    // rest.
    if (std::find(missing.begin(), missing.end(), keysym) != missing.end()) return false;
    calls.push_back("key " + hex(keysym) + (down ? " down" : " up"));
    return true;
}
bool FakeInputDevice::type(std::uint32_t keysym) {
    failIfLost(lost);
    if (std::find(missing.begin(), missing.end(), keysym) != missing.end()) return false;
    calls.push_back("type " + hex(keysym));
    return true;
}
void FakeInputDevice::restoreSpareKeys() {
    failIfLost(lost);
    // Recorded only while `spare` is set, so a second call in a row adds no line.
    if (spare) calls.push_back("restore");
    spare = false;
}

} // namespace veltrik
