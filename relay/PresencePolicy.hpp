#pragma once

#include <algorithm>

namespace veltrik::PresencePolicy {

// Request and resource time-out of the check-in connection: a week, so it is never cut for age.
inline constexpr double sessionTimeout = 604800;
// First delay and period of the websocket pings.
inline constexpr double pingInterval = 20;
// A link whose pongs (and messages) stop for this long is lost: the websocket layer reports no
// failure of a single ping, and a half-open TCP link would otherwise look alive for hours. The
// same bound holds for opening a connection.
inline constexpr double silenceDeadline = 2 * pingInterval;
// How long a close waits for the service's answer before the socket is shut regardless.
inline constexpr double closeWait = 2;
// The close frame's reason: at most this many characters, and never more bytes than a close
// frame can carry.
inline constexpr int closeReasonCharacters = 120;
inline constexpr int closeReasonBytes = 123;

// The delay after `backoff`: 2 from 1 s or less, else twice as long, at most a minute.
constexpr double nextBackoff(double backoff) { return backoff <= 1 ? 2 : std::min(2 * backoff, 60.0); }

} // namespace veltrik::PresencePolicy
