/*
 * Turns input events, window commands, codec lists and refused frames into one-line texts, and
 * tells whether the numbers inside an event or command are finite. The describe() overloads for
 * events and commands visit the variant in the value and hand pairs of label and text to call(),
 * which joins them; numbers pass through number() first, typed text through peerText(). The two
 * isFinite() overloads visit the same variants but are not called by describe(), so a caller has
 * to run that check itself before it uses the numbers.
 */
#include "helper/server/SessionText.hpp"

#include "core/base/Text.hpp"


#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace veltrik::SessionText {

namespace {

std::string boolean(bool b) { return b ? "true" : "false"; }

// An empty label leaves out the "label: " part: {"", "left"} under the name tile gives tile(left),
// while {"dx", "3"} and {"dy", "-4"} under moveTo give moveTo(dx: 3, dy: -4). Values go in as they
// are, so any quoting is done by the caller.
std::string call(std::string_view name, std::initializer_list<std::pair<std::string_view, std::string>> fields) {
    std::string out(name);
    out += '(';
    bool first = true;
    for (const auto& [label, value] : fields) {
        if (!first) out += ", ";
        first = false;
        if (!label.empty()) {
            out += label;
            out += ": ";
        }
        out += value;
    }
    out += ')';
    return out;
}

// Stops at the first NaN or infinity; an empty list counts as finite.
bool finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

} // namespace

// Without a format argument to_chars picks the shortest text that reads back as the same double,
// whatever the locale: 10.0 gives "10", 20.5 gives "20.5", and 1e30 turns to exponent form. NaN
// and infinities come out as words, so describe() also works on values that isFinite() refuses.
std::string number(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "?";
    return std::string(buffer, end);
}

std::string number(std::int64_t value) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room and its error needs no check.
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    // to_chars writes no terminating zero, so the string is built from the range up to `end`.
    return std::string(buffer, end);
}

std::string describe(const HelperInputEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, HelperInputEvent::MouseMove>) {
                return call("mouseMove", {{"x", number(e.x)}, {"y", number(e.y)}});
            } else if constexpr (std::is_same_v<T, HelperInputEvent::MouseButton>) {
                // Whatever is neither left nor right is shown as middle.
                const char* button = e.button == HelperMouseButton::left    ? "left"
                                     : e.button == HelperMouseButton::right ? "right"
                                                                            : "middle";
                return call("mouseButton",
                            {{"button", button}, {"isDown", boolean(e.isDown)}, {"x", number(e.x)}, {"y", number(e.y)}});
            } else if constexpr (std::is_same_v<T, HelperInputEvent::Scroll>) {
                return call("scroll",
                            {{"dx", number(e.dx)}, {"dy", number(e.dy)}, {"x", number(e.x)}, {"y", number(e.y)}});
            } else if constexpr (std::is_same_v<T, HelperInputEvent::Key>) {
                // The casts choose the whole-number overload; a narrower integer type would be
                // ambiguous between std::int64_t and double.
                return call("key", {{"code", number(std::int64_t(e.code))},
                                    {"isDown", boolean(e.isDown)},
                                    {"modifiers", number(std::int64_t(e.modifiers.rawValue))}});
            } else {
                // The text is cut to 200 characters before it is quoted, so the closing quote is
                // never cut off. This last branch reads e.text, so a new kind of event without
                // such a member fails to compile here.
                return call("text", {{"", quoted(peerText(e.text, 200))}});
            }
        },
        event.value);
}

std::string describe(const HelperWindowCommand& command) {
    return std::visit(
        [&](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, HelperWindowCommand::Tile>) {
                return call("tile", {{"", std::string(caseName(c.action))}});
            } else if constexpr (std::is_same_v<T, HelperWindowCommand::MoveTo>) {
                return call("moveTo", {{"dx", number(c.dx)}, {"dy", number(c.dy)}});
            } else if constexpr (std::is_same_v<T, HelperWindowCommand::SizeTo>) {
                return call("sizeTo", {{"dw", number(c.dw)}, {"dh", number(c.dh)}});
            } else if constexpr (std::is_same_v<T, HelperWindowCommand::TransformTo>) {
                return call("transformTo",
                            {{"dx", number(c.dx)}, {"dy", number(c.dy)}, {"dw", number(c.dw)}, {"dh", number(c.dh)}});
            } else if constexpr (std::is_same_v<T, HelperWindowCommand::SelectionSet>) {
                return call("selectionSet",
                            {{"end", std::string(caseName(c.end))}, {"x", number(c.x)}, {"y", number(c.y)}});
            } else if constexpr (std::is_same_v<T, HelperWindowCommand::SelectionAdjust>) {
                return call("selectionAdjust", {{"end", std::string(caseName(c.end))},
                                                {"word", boolean(c.word)},
                                                {"forward", boolean(c.forward)}});
            } else {
                // Commands without a branch above print their case name alone, with no
                // parentheses. A new command that carries fields would compile but lose them here.
                // caseName() takes the whole command, which is why the lambda captures it.
                return std::string(caseName(command));
            }
        },
        command.value);
}

std::string describe(const std::vector<HelperVideoCodec>& codecs) {
    std::string out = "[";
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        // A separator goes before each entry but the first, so an empty list gives "[]".
        if (i) out += ", ";
        out += caseName(codecs[i]);
    }
    out += ']';
    return out;
}

std::string peerText(std::string_view text, std::size_t maxCharacters) { return printableText(text, maxCharacters); }

// One bad number refuses the whole event: a scroll with sound deltas but a NaN x gives false.
// Kinds without a branch pass unchecked, so a new kind with floating-point fields needs its own.
bool isFinite(const HelperInputEvent& event) {
    return std::visit(
        [](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, HelperInputEvent::MouseMove>) return finite({e.x, e.y});
            else if constexpr (std::is_same_v<T, HelperInputEvent::MouseButton>) return finite({e.x, e.y});
            else if constexpr (std::is_same_v<T, HelperInputEvent::Scroll>) return finite({e.dx, e.dy, e.x, e.y});
            else return true;
        },
        event.value);
}

// The kinds checked are those whose numbers describe() prints: a sizeTo with dw 10 and an infinite
// dh gives false, a tile gives true.
bool isFinite(const HelperWindowCommand& command) {
    return std::visit(
        [](const auto& c) {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, HelperWindowCommand::MoveTo>) return finite({c.dx, c.dy});
            else if constexpr (std::is_same_v<T, HelperWindowCommand::SizeTo>) return finite({c.dw, c.dh});
            else if constexpr (std::is_same_v<T, HelperWindowCommand::TransformTo>)
                return finite({c.dx, c.dy, c.dw, c.dh});
            else if constexpr (std::is_same_v<T, HelperWindowCommand::SelectionSet>) return finite({c.x, c.y});
            else return true;
        },
        command.value);
}

std::string rejectedFrame(const HelperWireError& error, std::uint32_t frameLength) {
    // One overload for each kind of error and no catch-all, so a kind added to the variant stops
    // the build until it has a text.
    struct {
        std::string operator()(const HelperWireError::UnknownType&) const { return "unknown message type"; }
        std::string operator()(const HelperWireError::TooLarge&) const { return "frame over the size limit"; }
        std::string operator()(const HelperWireError::Invalid& e) const {
            // An empty frame is named by its reason alone; other reasons get the prefix, so "bad
            // field" becomes "invalid message: bad field".
            return e.reason == "empty frame" ? e.reason : "invalid message: " + e.reason;
        }
        std::string operator()(const HelperWireError::Truncated&) const { return "truncated message"; }
    } kind;
    // Only the text is made here; the closing it announces is left to the caller. Widening to 64
    // bits keeps each 32-bit length positive, up to 4294967295.
    return "rejected a frame (" + std::visit(kind, error.value()) + ", length " + number(std::int64_t(frameLength)) +
           "); closing";
}

} // namespace veltrik::SessionText
