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

// On the session bus each notification is a signal from object notificationPath whose interface is
// the bundle identifier and whose member is the suffix: "pair" carries one a{sv} (the user info,
// "minutes" a double), the other two carry nothing. The running helper owns the bus name of the
// bundle identifier.
inline constexpr std::string_view notificationPath = "/";
inline constexpr std::string_view pairMember = "pair";
inline constexpr std::string_view showMember = "show";
inline constexpr std::string_view selfTestMember = "selftest";
// The helper's answer to the sender of "pair", when the pairing-code file could not say it.
inline constexpr std::string_view pairAnswerMember = "pairAnswer";

} // namespace veltrik
