#pragma once

#include <gio/gio.h>

#include <string>

namespace veltrik {

// A connection of its own to a message bus: `address`, or this process's session bus as the
// environment names it now (GDBus's shared connection keeps the first one for good). nullptr,
// with the reason in `problem`, when it cannot be reached. Unreferenced by the caller.
GDBusConnection* connectSessionBus(const std::string& address, std::string& problem);

// The unique name that owns `name` on `bus`, or "" when none does.
std::string nameOwner(GDBusConnection* bus, const char* name, int timeoutMs = 2000);

// The unique name that owns one of mutter's `name`s on `bus` when it is this session's compositor:
// XDG_CURRENT_DESKTOP names GNOME and the owner is the process that listens on the session's
// Wayland socket. Any program of the user can own a free name, and mutter's services ask no
// consent, so an owner that is not the compositor gets "" and `problem` says why.
std::string compositorOwner(GDBusConnection* bus, const char* name, std::string& problem, int timeoutMs = 2000);

// The owner of one of mutter's `name`s on `bus`, reached at `address`: on the session bus as the
// environment names it (no address), only the compositor's (compositorOwner); on a bus the caller
// named, whoever owns it there, as the caller chose that bus.
std::string mutterOwner(GDBusConnection* bus, const std::string& address, const char* name, std::string& problem,
                        int timeoutMs = 2000);

} // namespace veltrik
