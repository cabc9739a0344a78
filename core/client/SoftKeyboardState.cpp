/*
 * Turns taps on the on-screen keyboard into key events and works out what its keys show. A tap is
 * sorted by its variant case: characters and space go through KeyMapping::events, keys with a
 * fixed keysym go through pressWrapped, and modifier, shift and layer keys only change state and
 * yield no events. Labels, hints and typed text read the same shift state, so they stay in step.
 * Events are built before consume runs, because consume drops the latched modifiers and one-shot
 * shift they depend on.
 */
#include "core/client/SoftKeyboardState.hpp"

#include "core/client/Characters.hpp"
#include "core/smart/UnicodeText.hpp"

#include <cmath>

namespace veltrik {

namespace {

// Merges several lambdas into one callable for std::visit by inheriting their call operators. An
// exact lambda wins over a generic one, so a const auto& lambda acts as the default case.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;
using K = SoftKey;

// Makes one key per byte, so chars must be ASCII; a multi-byte UTF-8 character would be split into
// broken keys.
std::vector<SoftKey> keysOf(std::string_view chars) {
    std::vector<SoftKey> out;
    for (char c : chars) out.push_back(SoftKey::character(std::string(1, c)));
    return out;
}

// Shared by both layers, so escape, tab, the modifiers and the arrows keep their places when the
// layer changes.
std::vector<SoftKey> topRow() {
    return {K::escape(),           K::tab(),
            K::modifier(KeyModifier::control), K::modifier(KeyModifier::option),
            K::modifier(KeyModifier::command), K::arrow(ArrowKey::left),
            K::arrow(ArrowKey::up),            K::arrow(ArrowKey::down),
            K::arrow(ArrowKey::right)};
}

// Takes both rows by value, so the caller's rows are untouched; b's keys follow a's.
std::vector<SoftKey> joined(std::vector<SoftKey> a, std::vector<SoftKey> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Looks up the base column only: "1" gives "!", but "!" gives nothing. The returned view points at
// a string literal, so it stays valid after the call.
std::optional<std::string_view> shiftedForm(std::string_view c) {
    for (const auto& [base, shifted] : SoftKeyboardState::shiftedSymbols())
        if (base == c) return shifted;
    return std::nullopt;
}

// Only the first scalar counts, so a letter followed by combining marks is still a letter. Text
// that doesn't decode, or is empty, is not.
bool startsWithLetter(std::string_view character) {
    bool ok = false;
    const auto s = scalars(character, ok);
    return ok && !s.empty() && isLetter(s.front());
}

// Covers more than arrows: enter, backspace, tab and escape have fixed keysyms too. The generic
// lambda answers none for the remaining cases, which press handles itself.
std::optional<std::uint32_t> arrowKeysym(const SoftKey& key) {
    return std::visit(Overloaded{
                          [](const K::Arrow& a) -> std::optional<std::uint32_t> {
                              switch (a.key) {
                              case ArrowKey::left: return Keysym::left;
                              case ArrowKey::right: return Keysym::right;
                              case ArrowKey::up: return Keysym::up;
                              case ArrowKey::down: return Keysym::down;
                              }
                              return std::nullopt;
                          },
                          [](const K::Enter&) -> std::optional<std::uint32_t> { return Keysym::returnKey; },
                          [](const K::Backspace&) -> std::optional<std::uint32_t> { return Keysym::backSpace; },
                          [](const K::Tab&) -> std::optional<std::uint32_t> { return Keysym::tab; },
                          [](const K::Escape&) -> std::optional<std::uint32_t> { return Keysym::escape; },
                          [](const auto&) -> std::optional<std::uint32_t> { return std::nullopt; },
                      },
                      key.value);
}

} // namespace

// Built on first use and shared afterwards, so callers get a reference that stays valid for the
// life of the program.
const SoftKeyboardState::Rows& SoftKeyboardState::letterRows() {
    static const Rows rows{
        topRow(),
        joined(keysOf("qwertyuiop"), {K::backspace()}),
        joined(keysOf("asdfghjkl'"), {K::enter()}),
        joined({K::shift()}, keysOf("zxcvbnm,./")),
        {K::layerToggle(), K::character("-"), K::space(), K::character("?"), K::character("!")},
    };
    return rows;
}

const SoftKeyboardState::Rows& SoftKeyboardState::symbolRows() {
    static const Rows rows{
        topRow(),
        joined(keysOf("1234567890"), {K::backspace()}),
        joined(keysOf("-/:;()$&@\""), {K::enter()}),
        joined({K::shift()}, keysOf("[]{}#%^*+=")),
        joined(joined({K::layerToggle()}, keysOf("_\\|")), joined({K::space()}, keysOf("~<>`"))),
    };
    return rows;
}

const std::vector<std::pair<std::string_view, std::string_view>>& SoftKeyboardState::shiftedSymbols() {
    static const std::vector<std::pair<std::string_view, std::string_view>> table{
        {"`", "~"}, {"1", "!"}, {"2", "@"}, {"3", "#"}, {"4", "$"},  {"5", "%"}, {"6", "^"},
        {"7", "&"}, {"8", "*"}, {"9", "("}, {"0", ")"}, {"-", "_"},  {"=", "+"}, {"[", "{"},
        {"]", "}"}, {"\\", "|"}, {";", ":"}, {"'", "\""}, {",", "<"}, {".", ">"}, {"/", "?"},
    };
    return table;
}

// Works character by character, testing for a letter first, then the symbol table, and keeps what
// neither covers: "a1 " becomes "A! ".
std::string SoftKeyboardState::shifted(std::string_view text) {
    std::string out;
    for (auto c : unicode::characters(text)) {
        if (startsWithLetter(c))
            out += uppercased(c);
        else if (const auto s = shiftedForm(c))
            out += *s;
        else
            out += c;
    }
    return out;
}

// A single non-letter under caps lock leaves the whole text alone: "a1" stays "a1" when locked but
// becomes "A!" with shift once.
std::string SoftKeyboardState::output(std::string_view text) const {
    switch (shift) {
    case ShiftState::off: return std::string(text);
    case ShiftState::once: return shifted(text);
    case ShiftState::locked:
        // Caps lock: digits and symbols stay as they are.
        for (auto c : unicode::characters(text))
            if (!startsWithLetter(c)) return std::string(text);
        return uppercased(text);
    }
    return std::string(text);
}

// Character keys are labelled with output, so the label is the text a tap would type now. Shift
// and the layer key depend on state as well; the layer key names the layer it leads to, not the
// current one.
std::string SoftKeyboardState::label(const SoftKey& key) const {
    return std::visit(Overloaded{
                          [&](const K::Character& c) { return output(c.text); },
                          [](const K::Arrow& a) -> std::string {
                              switch (a.key) {
                              case ArrowKey::left: return "\u2190";
                              case ArrowKey::right: return "\u2192";
                              case ArrowKey::up: return "\u2191";
                              case ArrowKey::down: return "\u2193";
                              }
                              return "";
                          },
                          [](const K::Modifier& m) -> std::string {
                              switch (m.modifier) {
                              case KeyModifier::shift: return "shift";
                              case KeyModifier::control: return "ctrl";
                              case KeyModifier::option: return "opt";
                              case KeyModifier::command: return "cmd";
                              }
                              return "";
                          },
                          [](const K::Space&) -> std::string { return "space"; },
                          [](const K::Enter&) -> std::string { return "return"; },
                          [](const K::Backspace&) -> std::string { return "\u232B"; },
                          [](const K::Tab&) -> std::string { return "tab"; },
                          [](const K::Escape&) -> std::string { return "esc"; },
                          [&](const K::Shift&) -> std::string {
                              return shift == ShiftState::locked ? "\u21EA" : "\u21E7";
                          },
                          [&](const K::LayerToggle&) -> std::string {
                              return layer == Layer::letters ? "123" : "ABC";
                          },
                      },
                      key.value);
}

// Only single characters in the table's base column have a hint, so letters have none. For the "1"
// key the hint is "!" while shift is off or locked, and "1" while it is once.
std::optional<std::string> SoftKeyboardState::hint(const SoftKey& key) const {
    const auto* c = std::get_if<K::Character>(&key.value);
    if (!c || unicode::characters(c->text).size() != 1) return std::nullopt;
    const auto s = shiftedForm(c->text);
    if (!s) return std::nullopt;
    // While shift is once the label shows the shifted form, so the hint shows the base.
    return std::string(shift == ShiftState::once ? std::string_view(c->text) : *s);
}

bool SoftKeyboardState::isActive(const SoftKey& key) const {
    if (const auto* m = std::get_if<K::Modifier>(&key.value)) return latched.count(m->modifier) != 0;
    if (std::holds_alternative<K::Shift>(key.value)) return shift != ShiftState::off;
    return false;
}

std::vector<KeyEvent> SoftKeyboardState::press(const SoftKey& key, bool metaKeysyms, ShiftedKeyStyle style,
                                               double now) {
    if (const auto* c = std::get_if<K::Character>(&key.value)) {
        // Must come before consume, which would turn a one-shot shift off and lose the capital.
        const auto out = output(c->text);
        // The mapping below takes one character. Returning here skips consume, so latched
        // modifiers and shift stay for the next key.
        if (unicode::characters(out).size() != 1) return {};
        // Shift isn't added to the latched set, since out already holds the shifted character;
        // style is passed on for the mapping to apply.
        auto events = KeyMapping::events(out, latched, metaKeysyms, style);
        consume();
        return events;
    }
    if (std::holds_alternative<K::Space>(key.value)) {
        // Space never takes shift of its own, whatever the style.
        auto events = KeyMapping::events(" ", latched, metaKeysyms, ShiftedKeyStyle::shiftedKeysymWithShift);
        consume();
        return events;
    }
    if (const auto sym = arrowKeysym(key)) return pressWrapped(*sym, metaKeysyms);
    if (const auto* m = std::get_if<K::Modifier>(&key.value)) {
        // A toggle: erase returns 0 when the modifier wasn't latched, and only then is it
        // inserted. Without a call to consume, control and then option both stay latched for the
        // next key.
        if (!latched.erase(m->modifier)) latched.insert(m->modifier);
        return {};
    }
    // One tap arms shift for a single key, a second quick tap locks it, and a tap while locked
    // turns it off.
    if (std::holds_alternative<K::Shift>(key.value)) {
        switch (shift) {
        case ShiftState::off:
            shift = ShiftState::once;
            lastShiftTap = now;
            break;
        case ShiftState::once:
            // With the default interval of 0.35, taps at 10.0 and 10.3 lock shift, while taps at
            // 10.0 and 10.5 turn it off. A missing tap time also means off. The time now must use
            // the same unit as doubleTapInterval.
            shift = lastShiftTap && now - *lastShiftTap <= doubleTapInterval ? ShiftState::locked : ShiftState::off;
            lastShiftTap.reset();
            break;
        case ShiftState::locked:
            shift = ShiftState::off;
            lastShiftTap.reset();
            break;
        }
        return {};
    }
    // Latched modifiers and shift survive a layer change, so control can be latched on the letters
    // layer and used with a key on the symbols layer.
    if (std::holds_alternative<K::LayerToggle>(key.value))
        layer = layer == Layer::letters ? Layer::symbols : Layer::letters;
    return {};
}

// A key without a keysym, such as function key 30, sends nothing but still uses up the latched
// modifiers and one-shot shift.
std::vector<KeyEvent> SoftKeyboardState::pressSpecial(const SpecialKey& key, bool metaKeysyms) {
    const auto sym = key.keysym();
    if (!sym) {
        consume();
        return {};
    }
    return pressWrapped(*sym, metaKeysyms);
}

// These keys have no shifted character to send, so shift, once or locked, joins a copy of the
// latched modifiers. With control latched and shift once, the left arrow is wrapped in both, and
// then both are released.
std::vector<KeyEvent> SoftKeyboardState::pressWrapped(std::uint32_t keysym, bool metaKeysyms) {
    KeyModifierSet modifiers = latched;
    if (shift != ShiftState::off) modifiers.insert(KeyModifier::shift);
    auto events = KeyMapping::wrap(keysym, modifiers, metaKeysyms);
    consume();
    return events;
}

// Ends the effect of one-shot state after a key. Locked shift survives. Forgetting the tap time
// keeps a shift tap made before this key from pairing with one made after it.
void SoftKeyboardState::consume() {
    latched.clear();
    if (shift == ShiftState::once) shift = ShiftState::off;
    lastShiftTap.reset();
}

} // namespace veltrik
