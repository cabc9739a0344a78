/*
 * Builds the text of an error once, when the error is constructed, by visiting its case; what()
 * and the stream operator then return or print that stored text.
 */
#include "core/wire/HelperWireError.hpp"

#include <ostream>

namespace veltrik {

namespace {

std::string describe(const HelperWireError::Value& value) {
    struct {
        std::string operator()(const HelperWireError::UnknownType& e) const {
            return "unknownType(" + std::to_string(e.byte) + ")";
        }
        std::string operator()(const HelperWireError::TooLarge& e) const {
            return "tooLarge(" + std::to_string(e.length) + ")";
        }
        std::string operator()(const HelperWireError::Invalid& e) const { return "invalid(\"" + e.reason + "\")"; }
        std::string operator()(const HelperWireError::Truncated&) const { return "truncated"; }
    } visitor;
    return std::visit(visitor, value);
}

} // namespace

// value_ is declared before text_ and so is initialised first. Swapping the two members in the
// class would make describe read value_ before it exists.
HelperWireError::HelperWireError(Value value) : value_(std::move(value)), text_(describe(value_)) {}

std::ostream& operator<<(std::ostream& out, const HelperWireError& error) { return out << error.what(); }

} // namespace veltrik
