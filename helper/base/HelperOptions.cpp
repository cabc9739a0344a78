#include "helper/base/HelperOptions.hpp"

#include "core/base/NumberParsing.hpp"
#include "core/transport/HelperPairing.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace veltrik {

double HelperOptions::usablePairMinutes(double requested) {
    if (!std::isfinite(requested) || requested <= 0 || requested > maxPairMinutes) return defaultPairMinutes;
    return requested;
}

HelperOptions HelperOptions::parse(const std::vector<std::string>& arguments) {
    HelperOptions options;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // The next argument is this option's value unless it is another option; a value is used
        // up whether or not it could be read.
        std::optional<std::string_view> value;
        const auto takeValue = [&] {
            if (i + 1 < arguments.size() && !std::string_view(arguments[i + 1]).starts_with("--"))
                value = arguments[++i];
        };

        if (argument == "--loopback-test") {
            takeValue();
            options.loopbackMode = value ? std::string(*value) : "synthetic";
        } else if (argument == "--synthetic") {
            options.forceSynthetic = true;
        } else if (argument == "--pair") {
            takeValue();
            // Not-a-number would make the record unequal to itself (the controller parses the
            // arguments again and must get an equal record); infinity is no span of time.
            const auto minutes = value ? parseDouble(*value) : std::nullopt;
            options.pairMinutes = minutes && std::isfinite(*minutes) ? *minutes : defaultPairMinutes;
        } else if (argument == "--pair-code") {
            takeValue();
            options.pairCode = value ? HelperPairing::normalizeCode(*value) : std::nullopt;
        } else if (argument == "--port") {
            takeValue();
            if (const auto port = value ? parseUInt16(*value) : std::nullopt) options.port = *port;
        } else if (argument == "--seconds") {
            takeValue();
            // Infinite or NaN would leave the measurement without an end.
            if (const auto seconds = value ? parseDouble(*value) : std::nullopt; seconds && std::isfinite(*seconds))
                options.seconds = *seconds;
        } else if (argument == "--codec") {
            takeValue();
            options.codec = value == "hevc" ? HelperVideoCodec::hevc : HelperVideoCodec::h264;
        } else if (argument == "--log") {
            options.log = true;
        } else if (argument == "--log-input") {
            options.log = true;
            options.logInput = true;
        }
    }
    return options;
}

HelperOptions HelperOptions::parse(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
    return parse(arguments);
}

} // namespace veltrik
