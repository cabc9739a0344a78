#pragma once

#include <string>
#include <unordered_set>

namespace veltrik {

// The roles that count as text input: "AXTextArea", "AXTextField", "AXComboBox", "AXSearchField".
// Built on first use and shared.
const std::unordered_set<std::string>& textInputRoles();

} // namespace veltrik
