/*
 * Translates AT-SPI role constants into the AX-style role names of macOS accessibility, so that
 * code reading the names need not know which platform an element came from. Both functions are
 * pure lookups with no shared state. The mapping is many-to-one, so a name cannot be turned back
 * into the role it came from.
 */
#include "platform/atspi/AtspiRoles.hpp"

namespace veltrik {

std::string axRoleName(AtspiRole role, bool singleLine) {
    switch (role) {
    // These two roles give a text field whatever singleLine says; the flag matters only to the
    // next group.
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
        return "AXTextField";
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_DOCUMENT_TEXT:
    case ATSPI_ROLE_EDITBAR:
        return singleLine ? "AXTextField" : "AXTextArea";
    case ATSPI_ROLE_COMBO_BOX: return "AXComboBox";
    case ATSPI_ROLE_SPIN_BUTTON: return "AXIncrementor";
    case ATSPI_ROLE_PUSH_BUTTON: return "AXButton";
    case ATSPI_ROLE_TOGGLE_BUTTON:
    case ATSPI_ROLE_CHECK_BOX: return "AXCheckBox";
    case ATSPI_ROLE_RADIO_BUTTON: return "AXRadioButton";
    case ATSPI_ROLE_PUSH_BUTTON_MENU: return "AXMenuButton";
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_CHECK_MENU_ITEM:
    case ATSPI_ROLE_RADIO_MENU_ITEM:
    case ATSPI_ROLE_TEAROFF_MENU_ITEM: return "AXMenuItem";
    case ATSPI_ROLE_MENU: return "AXMenu";
    case ATSPI_ROLE_MENU_BAR: return "AXMenuBar";
    case ATSPI_ROLE_SLIDER: return "AXSlider";
    case ATSPI_ROLE_LINK: return "AXLink";
    case ATSPI_ROLE_IMAGE:
    case ATSPI_ROLE_ICON: return "AXImage";
    case ATSPI_ROLE_PAGE_TAB_LIST: return "AXTabGroup";
    // A tab shares its name with a real radio button, so only its place under an AXTabGroup tells
    // the two apart.
    case ATSPI_ROLE_PAGE_TAB: return "AXRadioButton";
    case ATSPI_ROLE_TOOL_BAR: return "AXToolbar";
    case ATSPI_ROLE_SCROLL_BAR: return "AXScrollBar";
    case ATSPI_ROLE_SCROLL_PANE: return "AXScrollArea";
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_CAPTION: return "AXStaticText";
    case ATSPI_ROLE_HEADING: return "AXHeading";
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_LIST_BOX: return "AXList";
    // List items come out as plain text, the same as labels, and not as rows.
    case ATSPI_ROLE_LIST_ITEM: return "AXStaticText";
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE: return "AXTable";
    case ATSPI_ROLE_TREE: return "AXOutline";
    case ATSPI_ROLE_TABLE_ROW: return "AXRow";
    case ATSPI_ROLE_TABLE_CELL: return "AXCell";
    case ATSPI_ROLE_PROGRESS_BAR: return "AXProgressIndicator";
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME: return "AXWebArea";
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_FILE_CHOOSER: return "AXWindow";
    case ATSPI_ROLE_APPLICATION: return "AXApplication";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_PARAGRAPH:
    case ATSPI_ROLE_FORM: return "AXGroup";
    case ATSPI_ROLE_SPLIT_PANE: return "AXSplitGroup";
    // Roles not listed above still get a name, so callers never receive an empty string.
    default: return "AXUnknown";
    }
}

// Tells a password field from an ordinary entry, since axRoleName gives AXTextField for both.
// Every other role yields nullopt, which means no subrole and not a failure.
std::optional<std::string> axSubroleName(AtspiRole role) {
    if (role == ATSPI_ROLE_PASSWORD_TEXT) return "AXSecureTextField";
    return std::nullopt;
}

} // namespace veltrik
