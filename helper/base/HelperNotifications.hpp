#pragma once

#include <string>
#include <string_view>

namespace veltrik {

// Names of the notifications by which a front end reaches the running helper: the bundle
// identifier followed by a fixed suffix.

// Open pairing and show the window; carries the minutes under pairMinutesKey.
const std::string& pairNotification();
// Show the window.
const std::string& showNotification();
// Run the self-test; no payload.
const std::string& selfTestNotification();

inline constexpr std::string_view pairMinutesKey = "minutes";

} // namespace veltrik
