#pragma once

#include "core/client/KeyMapping.hpp"
#include "core/client/SoftKey.hpp"
#include "core/input/KeyEvent.hpp"
#include "core/input/ShiftedKeyStyle.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrik {

// The on-screen keyboard's model: a compact US layout with letters and symbols layers, one-shot
// and locked shift, and modifier keys that latch for the next key. Its owner mutates it key by key.
struct SoftKeyboardState {
    enum class Layer : std::uint8_t { letters, symbols };
    enum class ShiftState : std::uint8_t { off, once, locked };
    using Rows = std::vector<std::vector<SoftKey>>;

    Layer layer = Layer::letters;
    ShiftState shift = ShiftState::off;
    KeyModifierSet latched;
    double doubleTapInterval = 0.35; // a second shift tap within it locks shift
    std::optional<double> lastShiftTap; // the tap that set shift to once

    static const Rows& letterRows();
    static const Rows& symbolRows();
    // Base characters and their shifted forms, as on a US keyboard.
    static const std::vector<std::pair<std::string_view, std::string_view>>& shiftedSymbols();

    const Rows& rows() const { return layer == Layer::letters ? letterRows() : symbolRows(); }
    bool isShifted() const { return shift != ShiftState::off; }

    // Letters upper-cased, symbols replaced by their shifted forms.
    static std::string shifted(std::string_view text);
    // What a character key types under the current shift; caps lock shifts letters only.
    std::string output(std::string_view text) const;

    std::string label(const SoftKey& key) const;
    // The small second symbol shown on a key.
    std::optional<std::string> hint(const SoftKey& key) const;
    // Whether the key is drawn as engaged.
    bool isActive(const SoftKey& key) const;

    std::vector<KeyEvent> press(const SoftKey& key, bool metaKeysyms, ShiftedKeyStyle style, double now);
    std::vector<KeyEvent> pressSpecial(const SpecialKey& key, bool metaKeysyms);

    bool operator==(const SoftKeyboardState&) const = default;

private:
    std::vector<KeyEvent> pressWrapped(std::uint32_t keysym, bool metaKeysyms);
    void consume();
};

} // namespace veltrik
