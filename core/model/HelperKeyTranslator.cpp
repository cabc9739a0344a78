/*
 * Translates keysym presses and releases into helper input events, as key codes where possible and
 * otherwise as text. It remembers the held modifiers and the code and modifiers of each pressed
 * key, so a later release can match its press. releaseAll uses the same state to let go of
 * whatever is still held.
 */
#include "core/model/HelperKeyTranslator.hpp"

#include "core/model/MacKeyCode.hpp"

namespace veltrik {

namespace {

HelperInputEvent keyEvent(std::uint16_t code, bool isDown, HelperModifiers modifiers) {
    return {HelperInputEvent::Key{code, isDown, modifiers}};
}

const HelperModifiers shortcutModifiers{HelperModifiers::control, HelperModifiers::option, HelperModifiers::command};

} // namespace

std::optional<HelperModifiers> HelperKeyTranslator::modifier(std::uint32_t keysym) {
    switch (keysym) {
    case Keysym::shiftL:
    case Keysym::shiftR: return HelperModifiers::shift;
    case Keysym::controlL:
    case Keysym::controlR: return HelperModifiers::control;
    case Keysym::metaL:
    case Keysym::metaR:
    case Keysym::altL:
    case Keysym::altR: return HelperModifiers::option;
    case Keysym::superL:
    case Keysym::superR:
    case Keysym::hyperL:
    case Keysym::hyperR: return HelperModifiers::command;
    default: return std::nullopt;
    }
}

std::vector<HelperInputEvent> HelperKeyTranslator::translate(std::uint32_t keysym, bool isDown) {
    if (auto m = modifier(keysym)) {
        // A repeated press, or a release of a modifier that is not held, changes nothing and sends
        // nothing.
        if (isDown == modifiers.contains(*m)) return {};
        if (isDown)
            modifiers.insert(*m);
        else
            modifiers.remove(*m);
        // The set is updated first, so a Shift press already carries shift and its release no
        // longer does.
        return {keyEvent(MacKeyCode::modifierKeyCode(*m), isDown, modifiers)};
    }

    if (!isDown) {
        auto it = pressed.find(keysym);
        // Keys sent as text have no entry, so their release sends nothing.
        if (it == pressed.end()) return {};
        const PressedKey key = it->second;
        pressed.erase(it);
        // Uses the modifiers stored at the press, even if they have changed since.
        return {keyEvent(key.code, false, key.modifiers)};
    }

    if (auto code = MacKeyCode::specialKeyCode(keysym)) {
        pressed[keysym] = {*code, modifiers};
        return {keyEvent(*code, true, modifiers)};
    }
    auto c = MacKeyCode::character(keysym);
    if (!c) return {};
    if (!modifiers.isDisjoint(shortcutModifiers)) {
        if (auto key = MacKeyCode::keyCode(*c)) {
            HelperModifiers mods = modifiers;
            // A shortcut on a shifted character must carry Shift even when the user is not holding
            // it.
            if (key->needsShift) mods.insert(HelperModifiers::shift);
            pressed[keysym] = {key->code, mods};
            return {keyEvent(key->code, true, mods)};
        }
        // A character without a key of its own goes out as text.
    } else if (modifiers.contains(HelperModifiers::shift)) {
        c = MacKeyCode::shifted(*c);
    }
    return {HelperInputEvent{HelperInputEvent::Text{std::move(*c)}}};
}

std::vector<HelperInputEvent> HelperKeyTranslator::translate(const std::vector<KeyEvent>& events) {
    std::vector<HelperInputEvent> result;
    for (const auto& event : events)
        for (auto& e : translate(event.keysym, event.isDown)) result.push_back(std::move(e));
    return result;
}

// Keys go up before modifiers. Each modifier is removed before its event: with Shift and Control
// held, Shift goes up carrying control, then Control goes up carrying none.
std::vector<HelperInputEvent> HelperKeyTranslator::releaseAll() {
    std::vector<HelperInputEvent> result;
    for (const auto& [keysym, key] : pressed) result.push_back(keyEvent(key.code, false, key.modifiers));
    pressed.clear();
    for (auto m : {HelperModifiers::shift, HelperModifiers::control, HelperModifiers::option,
                   HelperModifiers::command}) {
        if (!modifiers.contains(m)) continue;
        modifiers.remove(m);
        result.push_back(keyEvent(MacKeyCode::modifierKeyCode(m), false, modifiers));
    }
    return result;
}

} // namespace veltrik
