#include "helper/server/SessionText.hpp"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <type_traits>
#include <utility>

namespace veltrik::SessionText {

namespace {

std::string boolean(bool b) { return b ? "true" : "false"; }

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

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

// Length of the UTF-8 sequence starting at s[i], or 0 when it is not a valid one.
std::size_t sequenceLength(std::string_view s, std::size_t i, char32_t& codePoint) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    std::size_t n;
    char32_t cp;
    if (b0 < 0x80) {
        codePoint = b0;
        return 1;
    } else if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        cp = b0 & 0x0F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    codePoint = cp;
    return n;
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
    for (std::size_t i = 0; i < text.size() && characters < maxCharacters;) {
        char32_t cp = 0;
        const std::size_t n = sequenceLength(text, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            ++characters;
            ++i;
            continue;
        }
        if (!isControl(cp)) {
            out.append(text.substr(i, n));
            ++characters;
        }
        i += n;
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
