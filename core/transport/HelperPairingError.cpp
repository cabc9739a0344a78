/*
 * Builds the user-facing text of a pairing error once, at construction, by visiting the stored
 * case with Describe. The visitor needs an overload for every alternative of Value, or the visit
 * does not compile.
 */
#include "core/transport/HelperPairingError.hpp"

namespace veltrik {

namespace {

struct Describe {
    std::string operator()(const HelperPairingError::Refused& c) const {
        return "The Mac refused pairing: " + c.reason;
    }
    std::string operator()(const HelperPairingError::Connection& c) const {
        return "Could not reach the Mac: " + c.description;
    }
    std::string operator()(const HelperPairingError::WrongCode&) const {
        return "Wrong pairing code, or pairing is not open on the Mac. Open the Quorvantel Helper menu, click "
               "Pair an iPhone or iPad\u2026, and enter the code shown.";
    }
    std::string operator()(const HelperPairingError::BadKey&) const { return "Pairing answer was not valid."; }
    std::string operator()(const HelperPairingError::Timeout&) const {
        return "The Mac did not answer. Is Veltrik Helper running and pairing open?";
    }
};

} // namespace

// The visit reads value_, not the moved-from v; this works because value_ is declared, and so
// initialised, before description_.
HelperPairingError::HelperPairingError(Value v) : value_(std::move(v)), description_(std::visit(Describe{}, value_)) {}

} // namespace veltrik
