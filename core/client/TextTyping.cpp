/*
 * Turns text into key strokes: normalize first replaces typographic characters, then each
 * resulting character is offered to KeyMapping and, failing that, sent by its Unicode keysym.
 * flatKeyEvents joins the same strokes into one list.
 */
#include "core/client/TextTyping.hpp"

#include "core/client/Characters.hpp"
#include "core/smart/UnicodeText.hpp"

namespace veltrik::TextTyping {

namespace {

std::string_view replacement(std::string_view c) {
    if (c.size() == 1) return c == "\r" ? "\n" : c;
    // A CR LF pair arrives as one character and becomes one line feed, so it types a single line
    // break.
    if (c == "\r\n") return "\n";
    switch (singleScalar(c)) {
    case 0x2028: case 0x2029: return "\n";
    case 0x2018: case 0x2019: case 0x201A: case 0x2032: return "'";
    case 0x201C: case 0x201D: case 0x201E: case 0x2033: return "\"";
    case 0x2013: case 0x2014: case 0x2212: return "-";
    // One character becomes three, and so three strokes, because keyEvents splits the text again
    // after normalising.
    case 0x2026: return "...";
    case 0x00A0: case 0x2007: case 0x202F: return " ";
    default: return c;
    }
}

} // namespace

std::string normalize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (auto c : unicode::characters(text)) out += replacement(c);
    return out;
}

std::optional<std::uint32_t> unicodeKeysym(std::string_view character) {
    const char32_t v = singleScalar(character);
    // 0xFFFFFFFF is what singleScalar gives when there isn't exactly one scalar.
    if (v == 0xFFFFFFFF || v < 0x20 || v == 0x7F) return std::nullopt;
    if (v < 0x100) return std::uint32_t(v);
    // The euro sign, U+20AC, gives 0x010020AC; é, U+00E9, returns above as 0xE9.
    return 0x01000000u + std::uint32_t(v);
}

std::vector<std::vector<KeyEvent>> keyEvents(std::string_view text, const KeyModifierSet& modifiers,
                                             bool metaKeysyms, ShiftedKeyStyle style) {
    std::vector<std::vector<KeyEvent>> out;
    const auto normalized = normalize(text);
    // The characters are views into normalized, which must therefore outlive the loop.
    for (auto c : unicode::characters(normalized)) {
        auto stroke = KeyMapping::events(c, modifiers, metaKeysyms, style);
        if (stroke.empty()) {
            const auto sym = unicodeKeysym(c);
            if (!sym) continue;
            // Press, then release, with no modifiers around them.
            stroke = {{*sym, true}, {*sym, false}};
        }
        out.push_back(std::move(stroke));
    }
    return out;
}

std::vector<KeyEvent> flatKeyEvents(std::string_view text, const KeyModifierSet& modifiers, bool metaKeysyms,
                                    ShiftedKeyStyle style) {
    std::vector<KeyEvent> out;
    for (auto& stroke : keyEvents(text, modifiers, metaKeysyms, style)) out.insert(out.end(), stroke.begin(), stroke.end());
    return out;
}

} // namespace veltrik::TextTyping
