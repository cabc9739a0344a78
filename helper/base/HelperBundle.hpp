#pragma once

#include <string_view>

namespace veltrik {

// The helper's bundle identifier: the syslog ident, the D-Bus name and the notification prefix.
inline constexpr std::string_view bundleIdentifier = "org.veltrik.helper";

} // namespace veltrik
