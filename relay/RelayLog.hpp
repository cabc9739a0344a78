#pragma once

#include <functional>
#include <string_view>

namespace veltrik {

enum class RelayLogLevel { standard, error };

// Where the relay client writes its diagnostics; the owner routes them to the system log.
using RelayLog = std::function<void(RelayLogLevel, std::string_view message)>;

} // namespace veltrik
