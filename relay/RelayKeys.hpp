#pragma once

#include "core/base/Bytes.hpp"
#include "core/transport/SecretBytes.hpp"
#include "relay/RelayRole.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace veltrik {

// The keys of every rendezvous request, derived from one long-term secret (the helper key): the
// authentication key that signs, and the rendezvous id. A value, fixed when made.
class RelayKeys {
public:
    // Accepts a secret of any length.
    explicit RelayKeys(std::span<const std::uint8_t> secret);

    const SecretBytes& authKey() const { return authKey_; }
    const std::string& rid() const { return rid_; }

    // The authentication key in hexadecimal (64 characters): the registration value. A secret:
    // it is never logged, and it travels only over TLS.
    std::string registrationHex() const;

    // HMAC-SHA256 under the authentication key of "role|op|rid|ts", in hexadecimal.
    std::string sign(RelayRole role, std::string_view op, std::int64_t ts) const;

    // Every byte as two lowercase hexadecimal digits, in order, without separators.
    static std::string hex(std::span<const std::uint8_t> bytes);

    bool operator==(const RelayKeys&) const = default;

private:
    SecretBytes authKey_;
    std::string rid_;
};

} // namespace veltrik
