#pragma once

#include "core/model/HelperProtocol.hpp"
#include "core/model/HelperVideoCodec.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

// The command-line options, parsed once and copied to whoever needs them.
struct HelperOptions {
    std::uint16_t port = HelperProtocol::defaultPort;
    bool forceSynthetic = false;
    std::optional<std::string> pairCode;     // six digits
    bool log = false;                        // console lines
    bool logInput = false;                   // print received input events
    std::optional<std::string> loopbackMode; // "--loopback-test [mode]"
    std::optional<double> pairMinutes;       // "--pair [minutes]"
    double seconds = 10;                     // the loopback test's measuring time
    HelperVideoCodec codec = HelperVideoCodec::h264;

    static constexpr double defaultPairMinutes = 15;
    // The longest pairing window: a day.
    static constexpr double maxPairMinutes = 24 * 60;

    // The process arguments, program path first. Unknown arguments and values no option took
    // are ignored; no side effects.
    static HelperOptions parse(const std::vector<std::string>& arguments);
    static HelperOptions parse(int argc, const char* const* argv);

    // Minutes a pairing window may stay open: a finite request in (0, maxPairMinutes]; anything
    // else gives the default. For whoever turns minutes (from the options or from a pair
    // notification sent by another process) into the pairing timer; the options record keeps the
    // minutes as given.
    static double usablePairMinutes(double requested);

    bool operator==(const HelperOptions&) const = default;
};

} // namespace veltrik
