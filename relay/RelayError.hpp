#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace veltrik {

// The one error type of the relay client.
class RelayError : public std::exception {
public:
    enum class Kind : std::uint8_t {
        unauthorized,  // text: the service's error text
        rateLimited,   // number: seconds to wait
        http,          // number: status code, text: error text
        relayRefused,  // text: the relay's reason
        relayProtocol, // text: what went wrong
        tls,           // text: the TLS failure's description
        macOffline,
        timeout,
    };

    static RelayError unauthorized(std::string text) { return {Kind::unauthorized, 0, std::move(text)}; }
    static RelayError rateLimited(std::int64_t retryAfter) { return {Kind::rateLimited, retryAfter, {}}; }
    static RelayError http(std::int64_t status, std::string text) { return {Kind::http, status, std::move(text)}; }
    static RelayError relayRefused(std::string reason) { return {Kind::relayRefused, 0, std::move(reason)}; }
    static RelayError relayProtocol(std::string what) { return {Kind::relayProtocol, 0, std::move(what)}; }
    static RelayError tls(std::string description) { return {Kind::tls, 0, std::move(description)}; }
    static RelayError macOffline() { return {Kind::macOffline, 0, {}}; }
    static RelayError timeout() { return {Kind::timeout, 0, {}}; }

    Kind kind() const { return kind_; }
    std::int64_t number() const { return number_; }
    const std::string& text() const { return text_; }

    // The case name with its payload, as log lines print it: timeout, relayRefused("busy"),
    // http(503, "down"), rateLimited(retryAfter: 5).
    const std::string& description() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const RelayError& other) const {
        return kind_ == other.kind_ && number_ == other.number_ && text_ == other.text_;
    }

private:
    RelayError(Kind kind, std::int64_t number, std::string text);

    Kind kind_;
    std::int64_t number_;
    std::string text_;
    std::string description_;
};

} // namespace veltrik
