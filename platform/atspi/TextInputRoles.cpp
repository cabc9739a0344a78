/*
 * Gives callers one shared set, matched by exact, case-sensitive name, to test roles against.
 */
#include "platform/atspi/TextInputRoles.hpp"

namespace veltrik {

const std::unordered_set<std::string>& textInputRoles() {
    static const std::unordered_set<std::string> roles{"AXTextArea", "AXTextField", "AXComboBox", "AXSearchField"};
    return roles;
}

} // namespace veltrik
