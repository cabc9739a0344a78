#pragma once

#include <cstdint>
#include <exception>
#include <iosfwd>
#include <string>
#include <variant>

namespace veltrik {

// A failure of framing or decoding (and of encoding something the peer would have to reject).
// Thrown; two errors are equal when they are the same case with equal payloads.
class HelperWireError : public std::exception {
public:
    struct UnknownType {
        std::uint8_t byte = 0;
        bool operator==(const UnknownType&) const = default;
    };
    struct TooLarge {
        std::int64_t length = 0;
        bool operator==(const TooLarge&) const = default;
    };
    struct Invalid {
        std::string reason;
        bool operator==(const Invalid&) const = default;
    };
    struct Truncated {
        bool operator==(const Truncated&) const = default;
    };
    using Value = std::variant<UnknownType, TooLarge, Invalid, Truncated>;

    explicit HelperWireError(Value value);

    static HelperWireError unknownType(std::uint8_t byte) { return HelperWireError(UnknownType{byte}); }
    static HelperWireError tooLarge(std::int64_t length) { return HelperWireError(TooLarge{length}); }
    static HelperWireError invalid(std::string reason) { return HelperWireError(Invalid{std::move(reason)}); }
    static HelperWireError truncated() { return HelperWireError(Truncated{}); }

    const Value& value() const { return value_; }
    // The case as written in code: unknownType(18), tooLarge(67108865), invalid("empty frame"), truncated.
    const char* what() const noexcept override { return text_.c_str(); }

    bool operator==(const HelperWireError& other) const { return value_ == other.value_; }

private:
    Value value_;
    std::string text_;
};

std::ostream& operator<<(std::ostream& out, const HelperWireError& error);

} // namespace veltrik
