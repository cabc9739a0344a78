/*
 * Tallies refused handshakes and renders them as one line of text. Each add feeds the kind and
 * overall counts and, where the peer is to blame, a count per address; summary only reads these,
 * so the caller starts a new interval with reset. Nothing here locks, so calls must not overlap.
 */
#include "core/transport/HandshakeRefusals.hpp"

#include <charconv>

namespace veltrik {

const char* HandshakeRefusals::label(Kind kind) {
    switch (kind) {
    case Kind::noHello: return "without a hello";
    case Kind::timedOut: return "timed out";
    case Kind::overLimit: return "over the limit";
    case Kind::wrongIdentity: return "with another identity";
    case Kind::wrongKey: return "with a wrong key";
    case Kind::badHandshake: return "not a valid handshake";
    case Kind::abandoned: return "abandoned by the peer";
    case Kind::turnedAway: return "turned away waiting their turn";
    }
    return "other";
}

void HandshakeRefusals::add(Kind kind, std::string_view peer) {
    // The kind is the array index, so kindCount must grow with the enum.
    ++counts_[static_cast<std::size_t>(kind)];
    ++total_;
    if (!peersDoing(kind)) return;
    // Once maxPeers addresses are stored, new ones are skipped while known ones keep counting,
    // which bounds memory.
    if (auto it = peers_.find(peer); it != peers_.end())
        ++it->second;
    else if (peers_.size() < maxPeers)
        peers_.emplace(std::string(peer), 1);
}

std::string HandshakeRefusals::summary(double intervalSeconds) const {
    char number[32];
    // to_chars writes no terminator, hence the string built from both pointers.
    const auto [end, error] = std::to_chars(number, number + sizeof number, intervalSeconds);
    std::string text = std::to_string(total_) + (total_ == 1 ? " handshake" : " handshakes") +
                       " refused in the last " + (error == std::errc() ? std::string(number, end) : "?") + " s:";
    const char* separator = " ";
    for (std::size_t i = 0; i < kindCount; ++i) {
        if (counts_[i] == 0) continue;
        text += separator + std::to_string(counts_[i]) + ' ' + label(static_cast<Kind>(i));
        separator = ", ";
    }
    // Ties keep the first address in map order.
    const std::pair<const std::string, std::int64_t>* busiest = nullptr;
    for (const auto& entry : peers_)
        if (!busiest || entry.second > busiest->second) busiest = &entry;
    if (busiest) text += "; busiest peer " + busiest->first + " (" + std::to_string(busiest->second) + ")";
    return text;
}

void HandshakeRefusals::reset() {
    counts_.fill(0);
    peers_.clear();
    total_ = 0;
}

} // namespace veltrik
