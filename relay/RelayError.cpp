/*
 * Builds an error's printable text once, in the constructor that the factories share, so that
 * what() only has to hand out a pointer into a stored string.
 */
#include "relay/RelayError.hpp"

#include "core/base/Text.hpp"

#include <charconv>

namespace veltrik {

namespace {

// The longest value, the lowest 64-bit number, takes 20 characters. No terminator is written, so
// the returned end bounds the text.
std::string decimal(std::int64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    return std::string(digits, end);
}

} // namespace

RelayError::RelayError(Kind kind, std::int64_t number, std::string text)
    : kind_(kind), number_(number), text_(std::move(text)) {
    // The cases read text_ and not the parameter, which has been moved from.
    switch (kind_) {
    case Kind::unauthorized: description_ = "unauthorized(" + quoted(text_) + ")"; break;
    case Kind::rateLimited: description_ = "rateLimited(retryAfter: " + decimal(number_) + ")"; break;
    case Kind::http: description_ = "http(" + decimal(number_) + ", " + quoted(text_) + ")"; break;
    case Kind::relayRefused: description_ = "relayRefused(" + quoted(text_) + ")"; break;
    case Kind::relayProtocol: description_ = "relayProtocol(" + quoted(text_) + ")"; break;
    case Kind::tls: description_ = "tls(" + quoted(text_) + ")"; break;
    case Kind::macOffline: description_ = "macOffline"; break;
    case Kind::timeout: description_ = "timeout"; break;
    }
}

} // namespace veltrik
