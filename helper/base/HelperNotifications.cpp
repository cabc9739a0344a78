/*
 * Builds the three notification names from the bundle identifier and a fixed suffix, each once on
 * its first call, so the returned references stay valid until the statics are destroyed at exit.
 */
#include "helper/base/HelperNotifications.hpp"

#include "helper/base/HelperBundle.hpp"

namespace veltrik {
namespace {

std::string named(std::string_view suffix) { return std::string(bundleIdentifier) + std::string(suffix); }

} // namespace

const std::string& pairNotification() {
    static const std::string name = named(".pair");
    return name;
}

const std::string& showNotification() {
    static const std::string name = named(".show");
    return name;
}

const std::string& selfTestNotification() {
    static const std::string name = named(".selftest");
    return name;
}

} // namespace veltrik
