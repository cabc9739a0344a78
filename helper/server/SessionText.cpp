#include "helper/server/SessionText.hpp"

#include "core/base/Text.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace veltrik::SessionText {

namespace {

std::string boolean(bool b) { return b ? "true" : "false"; }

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

bool finite(std::initializer_list<double> values) {
    for (double v : values)
        if (!std::isfinite(v)) return false;
    return true;
}

bool isControl(char32_t cp) {
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || (cp >= 0x202A && cp <= 0x202E) ||
           (cp >= 0x2066 && cp <= 0x2069);
}

} // namespace

std::string number(double value) {
    char buffer[64];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    if (error != std::errc()) return "?";
    return std::string(buffer, end);
}

std::string number(std::int64_t value) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    return std::string(buffer, end);
}

std::string describe(const HelperInputEvent& event) {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, HelperInputEvent::MouseMove>) {
                return call("mouseMove", {{"x", number(e.x)}, {"y", number(e.y)}});
            } else if constexpr (std::is_same_v<T, HelperInputEvent::MouseButton>) {
                const char* button = e.button == HelperMouseButton::left    ? "left"
                                     : e.button == HelperMouseButton::right ? "right"
                                                                            : "middle";
                return call("mouseButton",
                            {{"button", button}, {"isDown", boolean(e.isDown)}, {"x", number(e.x)}, {"y", number(e.y)}});
            } else if constexpr (std::is_same_v<T, HelperInputEvent::Scroll>) {
                return call("scroll",
                            {{"dx", number(e.dx)}, {"dy", number(e.dy)}, {"x", number(e.x)}, {"y", number(e.y)}});
            } else if constexpr (std::is_same_v<T, HelperInputEvent::Key>) {
                return call("key", {{"code", number(std::int64_t(e.code))},
                                    {"isDown", boolean(e.isDown)},
                                    {"modifiers", number(std::int64_t(e.modifiers.rawValue))}});
            } else {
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
                return std::string(caseName(command));
            }
        },
        command.value);
}

std::string describe(const std::vector<HelperVideoCodec>& codecs) {
    std::string out = "[";
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        if (i) out += ", ";
        out += caseName(codecs[i]);
    }
    out += ']';
    return out;
}

std::string peerText(std::string_view text, std::size_t maxCharacters) {
    std::string out;
    out.reserve(std::min(text.size(), maxCharacters * 4));
    std::size_t characters = 0;
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = std::int32_t(std::min<std::size_t>(text.size(), INT32_MAX));
    for (std::int32_t i = 0; i < length && characters < maxCharacters;) {
        const std::int32_t start = i;
        UChar32 cp;
        U8_NEXT(p, i, length, cp);
        if (cp < 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD for a malformed sequence
            ++characters;
        } else if (!isControl(char32_t(cp))) {
            out.append(text.substr(std::size_t(start), std::size_t(i - start)));
            ++characters;
        }
    }
    return out;
}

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

} // namespace veltrik::SessionText
