#pragma once

#include "core/model/TailscaleInfo.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrik {

// Asks the Tailscale command-line tool for its status ("status --json").
struct TailscaleProbe {
    // Where the tool is looked for, in this order; the first executable file is used.
    std::vector<std::string> toolPaths{"/usr/bin/tailscale", "/usr/sbin/tailscale", "/usr/local/bin/tailscale"};
    // From the tool's start; a tool still running then is killed.
    double deadline = 5;
    // More output than this is no status of ours: the tool is killed and the output dropped.
    std::size_t outputLimit = 1 << 20;

    // Nothing when no tool is found, it cannot be started, it misses the deadline, prints too much,
    // or prints something that is not its status.
    std::optional<TailscaleInfo> probe() const;

    // (interface name, IPv4 address) for each IPv4 address of each interface, as the system lists
    // them; empty when the list cannot be read.
    static std::vector<std::pair<std::string, std::string>> localIPv4Addresses();
};

} // namespace veltrik
