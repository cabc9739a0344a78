/*
 * Describes a key as one variant value, built through the static factories and compared and hashed
 * by content. The variant's case says what kind of key it is, and only characters, arrows and
 * modifiers carry data. The keyboard state visits the variant to choose a key's label and events,
 * and the hash at the end lets keys serve in unordered containers.
 */
#pragma once

#include "core/base/Geometry.hpp"
#include "core/input/KeyModifier.hpp"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

namespace veltrik {

enum class ArrowKey : std::uint8_t { left, right, up, down };

// A key of the controller's on-screen keyboard.
struct SoftKey {
    struct Character {
        std::string text; // what the key types
        bool operator==(const Character&) const = default;
    };
    struct Arrow {
        ArrowKey key = ArrowKey::left;
        bool operator==(const Arrow&) const = default;
    };
    // A latching modifier key.
    struct Modifier {
        KeyModifier modifier = KeyModifier::shift;
        bool operator==(const Modifier&) const = default;
    };
    struct Space { bool operator==(const Space&) const = default; };
    struct Enter { bool operator==(const Enter&) const = default; };
    struct Backspace { bool operator==(const Backspace&) const = default; };
    struct Tab { bool operator==(const Tab&) const = default; };
    struct Escape { bool operator==(const Escape&) const = default; };
    // Separate from Modifier: this key steps the keyboard through off, once and locked, while a
    // Modifier only latches for the next key.
    struct Shift { bool operator==(const Shift&) const = default; };
    struct LayerToggle { bool operator==(const LayerToggle&) const = default; };

    std::variant<Character, Arrow, Modifier, Space, Enter, Backspace, Tab, Escape, Shift, LayerToggle> value;

    static SoftKey character(std::string text) { return {Character{std::move(text)}}; }
    static SoftKey arrow(ArrowKey key) { return {Arrow{key}}; }
    static SoftKey modifier(KeyModifier m) { return {Modifier{m}}; }
    static SoftKey space() { return {Space{}}; }
    static SoftKey enter() { return {Enter{}}; }
    static SoftKey backspace() { return {Backspace{}}; }
    static SoftKey tab() { return {Tab{}}; }
    static SoftKey escape() { return {Escape{}}; }
    static SoftKey shift() { return {Shift{}}; }
    static SoftKey layerToggle() { return {LayerToggle{}}; }

    bool operator==(const SoftKey&) const = default;
};

} // namespace veltrik

// Equal keys must hash alike, so the hash reads just what equality compares. The index is mixed in
// because payloads coincide: the left arrow and space both have payload 0 but differ in index, 1
// against 3.
template <> struct std::hash<veltrik::SoftKey> {
    std::size_t operator()(const veltrik::SoftKey& k) const {
        std::size_t payload = 0;
        if (const auto* c = std::get_if<veltrik::SoftKey::Character>(&k.value)) payload = std::hash<std::string>{}(c->text);
        if (const auto* a = std::get_if<veltrik::SoftKey::Arrow>(&k.value)) payload = std::size_t(a->key);
        if (const auto* m = std::get_if<veltrik::SoftKey::Modifier>(&k.value)) payload = std::size_t(m->modifier);
        return veltrik::hashCombine(k.value.index(), payload);
    }
};
