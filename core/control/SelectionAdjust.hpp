#pragma once

#include "core/input/KeyEvent.hpp"
#include "core/model/HelperInputEvent.hpp"
#include "core/model/HelperWindowRecords.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

// Where the ends of a text selection go when one end is dragged to a caret index or nudged by a
// character or a word. Positions are UTF-16 code-unit offsets.
namespace veltrik::SelectionAdjust {

struct Range {
    std::int64_t location = 0;
    std::int64_t length = 0;
    bool operator==(const Range&) const = default;
};

struct KeyStroke {
    std::uint16_t code = 0;
    HelperModifiers modifiers;
    bool operator==(const KeyStroke&) const = default;
};

// Puts one end at `index`, keeping the other; the end never comes before start + 1, and the start
// of a non-empty selection never passes end - 1. The index is not limited to the text's length.
Range place(std::int64_t location, std::int64_t length, HelperSelectionEnd end, std::int64_t index);

// Moves one end of the selection within `text` (UTF-8) by one character or word.
Range adjust(std::string_view text, std::int64_t location, std::int64_t length, HelperSelectionEnd end, bool word,
             bool forward);

// One step from `position` over `units` (of which `count` are looked at): a character, or to the
// end of the next word / the start of the previous one.
std::int64_t step(std::int64_t position, bool word, std::int64_t count, bool forward,
                  std::span<const std::uint16_t> units);

// The arrow key that makes the same nudge: left or right with shift, plus option for a word.
KeyStroke keyStroke(bool backward, bool word);

// The same nudge as the controller's key events: Left or Right wrapped in shift (and option for
// a word), with the Meta and Hyper modifier keysyms.
std::vector<KeyEvent> keyEvents(bool backward, bool word);

} // namespace veltrik::SelectionAdjust
