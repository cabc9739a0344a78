#pragma once

#include "core/input/KeyEvent.hpp"

#include <cstdint>
#include <string_view>
#include <vector>

namespace veltrik {

// The controller's editing and zoom shortcuts, each a character pressed with command.
enum class EditShortcut : std::uint8_t { copy, cut, paste, selectAll, undo, zoomIn, zoomOut };

inline constexpr EditShortcut allEditShortcuts[] = {EditShortcut::copy,      EditShortcut::cut,  EditShortcut::paste,
                                                    EditShortcut::selectAll, EditShortcut::undo, EditShortcut::zoomIn,
                                                    EditShortcut::zoomOut};

std::string_view caseName(EditShortcut shortcut);
// The one character pressed with command.
std::string_view character(EditShortcut shortcut);
// Command down, the key down and up, command up.
std::vector<KeyEvent> keyEvents(EditShortcut shortcut, bool metaKeysyms);

} // namespace veltrik
