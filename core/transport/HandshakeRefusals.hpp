#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace veltrik {

// Counts the handshakes a listener refused or saw fail, by kind and by peer address, so that a
// flood of them leaves one summary line per interval in the log instead of none or thousands.
class HandshakeRefusals {
public:
    enum class Kind : std::uint8_t {
        noHello,       // no bytes in time
        timedOut,      // the handshake did not finish in time
        overLimit,     // closed to make room for a newer connection
        wrongIdentity, // another pre-shared-key identity
        wrongKey,      // the identity matched and the key did not
        badHandshake,  // not TLS, or a protocol error
        abandoned,     // the peer left or reset the connection mid-handshake
        turnedAway,    // its key check waited for its turn and was reset unchecked: the owner's doing
    };
    static constexpr std::size_t kindCount = 8;
    // Peers tracked one by one; the rest are counted together.
    static constexpr std::size_t maxPeers = 1024;

    void add(Kind kind, std::string_view peer);
    std::int64_t total() const { return total_; }
    bool empty() const { return total_ == 0; }
    // "12 handshakes refused in the last 10 s: 7 without a hello, 5 over the limit; busiest
    // peer 192.0.2.7 (9)". Addresses and counts only: nothing the peers sent. The busiest peer is
    // counted by what the peers did: a check turned away is not its peer's doing.
    static bool peersDoing(Kind kind) { return kind != Kind::turnedAway; }
    std::string summary(double intervalSeconds) const;
    void reset();

    static const char* label(Kind kind);

private:
    std::array<std::int64_t, kindCount> counts_{};
    std::map<std::string, std::int64_t, std::less<>> peers_;
    std::int64_t total_ = 0;
};

} // namespace veltrik
