#pragma once

#include <array>
#include <optional>
#include <string_view>

// Whether a focused accessibility element takes text, from its role, subrole and editability.
namespace veltrik::FocusClassifier {

inline constexpr std::array<std::string_view, 5> textRoles{"AXTextField", "AXTextArea", "AXComboBox",
                                                           "AXSearchField", "AXSecureTextField"};
inline constexpr std::array<std::string_view, 3> textSubroles{"AXSearchField", "AXSecureTextField", "AXTextInput"};
// Controls that may report themselves editable but never take typed text.
inline constexpr std::array<std::string_view, 13> nonTextRoles{
    "AXButton", "AXCheckBox", "AXRadioButton", "AXPopUpButton",        "AXMenuButton", "AXMenuItem", "AXSlider",
    "AXLink",   "AXImage",    "AXTabGroup",    "AXDisclosureTriangle", "AXToolbar",    "AXScrollBar"};

// An unknown editability counts as not editable.
bool isTextInput(std::string_view role, std::string_view subrole, std::optional<bool> editable);

} // namespace veltrik::FocusClassifier
