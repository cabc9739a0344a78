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

} // namespace veltrik
