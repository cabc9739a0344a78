/*
 * Checks the yes-or-no answer of FocusClassifier::isTextInput for a role, a subrole and an
 * optional editable flag. A table covers which input outranks which, then two loops run the
 * classifier's own role lists with the flag set against the expected answer.
 */
#include "core/control/FocusClassifier.hpp"

#include <gtest/gtest.h>

using namespace veltrik;

TEST(FocusClassifier, TextRolesSubrolesAndEditableControls) {
    struct Case {
        const char* role;
        const char* subrole;
        std::optional<bool> editable;
        bool text;
    };
    // A text subrole makes even an AXButton text, which editable = true does not. For AXWebArea a
    // missing flag counts like false.
    const Case cases[] = {
        {"AXTextField", "", false, true},      {"AXSecureTextField", "", std::nullopt, true},
        {"AXGroup", "AXTextInput", false, true}, {"AXButton", "AXSearchField", false, true},
        {"AXButton", "", true, false},         {"AXScrollBar", "", true, false},
        {"AXWebArea", "", true, true},         {"AXWebArea", "", std::nullopt, false},
        {"AXWebArea", "", false, false},       {"axtextfield", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.role << "/" << c.subrole);
        EXPECT_EQ(FocusClassifier::isTextInput(c.role, c.subrole, c.editable), c.text);
    }
    for (auto role : FocusClassifier::textRoles) EXPECT_TRUE(FocusClassifier::isTextInput(role, "", false));
    for (auto role : FocusClassifier::nonTextRoles) EXPECT_FALSE(FocusClassifier::isTextInput(role, "", true));
}
