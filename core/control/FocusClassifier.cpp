/*
 * Looks the role and subrole up by exact, case-sensitive match; the editable flag matters only
 * when neither is in a text table.
 */
#include "core/control/FocusClassifier.hpp"

#include <algorithm>

namespace veltrik::FocusClassifier {

namespace {
template <std::size_t N> bool member(const std::array<std::string_view, N>& set, std::string_view value) {
    return std::find(set.begin(), set.end(), value) != set.end();
}
} // namespace

bool isTextInput(std::string_view role, std::string_view subrole, std::optional<bool> editable) {
    if (member(textRoles, role) || member(textSubroles, subrole)) return true;
    // A button that reports itself editable still gives false.
    return editable.value_or(false) && !member(nonTextRoles, role);
}

} // namespace veltrik::FocusClassifier
