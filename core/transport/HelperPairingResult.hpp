#pragma once

#include "core/transport/SecretBytes.hpp"

#include <string>

namespace veltrik {

// What a successful pairing gives the controller.
struct HelperPairingResult {
    std::string helperID;
    std::string macName;
    SecretBytes key; // the helper key, unsealed

    bool operator==(const HelperPairingResult&) const = default;
};

} // namespace veltrik
