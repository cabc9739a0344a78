/*
 * Maps each shortcut to a name and to a character, and builds the key events from that character,
 * so changing a character here also changes what is sent.
 */
#include "core/client/EditShortcut.hpp"

#include "core/client/KeyMapping.hpp"

namespace veltrik {

std::string_view caseName(EditShortcut shortcut) {
    switch (shortcut) {
    case EditShortcut::copy: return "copy";
    case EditShortcut::cut: return "cut";
    case EditShortcut::paste: return "paste";
    case EditShortcut::selectAll: return "selectAll";
    case EditShortcut::undo: return "undo";
    case EditShortcut::zoomIn: return "zoomIn";
    case EditShortcut::zoomOut: return "zoomOut";
    }
    return "";
}

std::string_view character(EditShortcut shortcut) {
    switch (shortcut) {
    case EditShortcut::copy: return "c";
    case EditShortcut::cut: return "x";
    case EditShortcut::paste: return "v";
    case EditShortcut::selectAll: return "a";
    case EditShortcut::undo: return "z";
    // The key is wrapped with command alone, so zooming in uses "=" rather than a character that
    // needs shift.
    case EditShortcut::zoomIn: return "=";
    case EditShortcut::zoomOut: return "-";
    }
    return "";
}

std::vector<KeyEvent> keyEvents(EditShortcut shortcut, bool metaKeysyms) {
    const auto sym = KeyMapping::keysymForCharacter(character(shortcut));
    // A character without a keysym yields no events, so command is not pressed on its own.
    if (!sym) return {};
    return KeyMapping::wrap(*sym, {KeyModifier::command}, metaKeysyms);
}

} // namespace veltrik
