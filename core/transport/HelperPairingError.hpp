/*
 * Carries the reason a pairing failed as one of five cases, together with its finished
 * description. Code that must tell cases apart inspects value(), while description() and what()
 * give the same text for display.
 */
#pragma once

#include <exception>
#include <string>
#include <variant>

namespace veltrik {

// What pairing reports to the user; each case has its own description.
class HelperPairingError : public std::exception {
public:
    struct Refused {
        std::string reason;
        // Comparing two Value variants needs == on each alternative, so even the empty cases
        // define it.
        bool operator==(const Refused&) const = default;
    };
    struct Connection {
        std::string description;
        bool operator==(const Connection&) const = default;
    };
    struct WrongCode {
        bool operator==(const WrongCode&) const = default;
    };
    struct BadKey {
        bool operator==(const BadKey&) const = default;
    };
    struct Timeout {
        bool operator==(const Timeout&) const = default;
    };
    using Value = std::variant<Refused, Connection, WrongCode, BadKey, Timeout>;

    explicit HelperPairingError(Value v);

    static HelperPairingError refused(std::string reason) { return HelperPairingError(Refused{std::move(reason)}); }
    static HelperPairingError connection(std::string d) { return HelperPairingError(Connection{std::move(d)}); }
    static HelperPairingError wrongCode() { return HelperPairingError(WrongCode{}); }
    static HelperPairingError badKey() { return HelperPairingError(BadKey{}); }
    static HelperPairingError timeout() { return HelperPairingError(Timeout{}); }

    const Value& value() const { return value_; }
    const std::string& description() const { return description_; }
    // The pointer refers to this object's own string and is valid only while the error lives
    // unchanged.
    const char* what() const noexcept override { return description_.c_str(); }

    // The description is derived from the value, so comparing values is enough.
    bool operator==(const HelperPairingError& other) const { return value_ == other.value_; }

private:
    // Must stay declared before description_, whose initialiser reads it.
    Value value_;
    std::string description_;
};

} // namespace veltrik
