/*
 * Maps modifiers to names and keysyms with switches, and reads a name back by searching those same
 * names, so the two directions cannot drift apart.
 */
#include "core/input/KeyModifier.hpp"

#include "core/input/KeyEvent.hpp"

namespace veltrik {

std::string_view rawValue(KeyModifier modifier) {
    switch (modifier) {
    case KeyModifier::shift: return "shift";
    case KeyModifier::control: return "control";
    case KeyModifier::option: return "option";
    case KeyModifier::command: return "command";
    }
    // Reached only by a value outside the enum, such as one cast from an integer.
    return "";
}

std::optional<KeyModifier> keyModifier(std::string_view raw) {
    for (auto m : allKeyModifiers)
        if (rawValue(m) == raw) return m;
    return std::nullopt;
}

std::uint32_t keysym(KeyModifier modifier, bool metaKeysyms) {
    switch (modifier) {
    case KeyModifier::shift: return Keysym::shiftL;
    case KeyModifier::control: return Keysym::controlL;
    case KeyModifier::option: return metaKeysyms ? Keysym::metaL : Keysym::altL;
    case KeyModifier::command: return metaKeysyms ? Keysym::hyperL : Keysym::superL;
    }
    // As above: 0 stands for a value that is none of the four cases.
    return 0;
}

} // namespace veltrik
