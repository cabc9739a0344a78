/*
 * Holds one of three verdicts on a cursor in a variant, with an axis stored only in the resize
 * case. Equality and the hash both follow the alternative and its axis, so a kind can serve as a
 * key in unordered containers.
 */
#pragma once

#include "core/client/ResizeAxis.hpp"

#include <cstddef>
#include <functional>
#include <optional>
#include <variant>

namespace veltrik {

// What a cursor picture shows: a resize arrow with its axis, a text I-beam, or something else.
struct CursorKind {
    struct Resize {
        ResizeAxis axis = ResizeAxis::horizontal;
        bool operator==(const Resize&) const = default;
    };
    struct Other { bool operator==(const Other&) const = default; };
    struct Text { bool operator==(const Text&) const = default; };

    // Other is given explicitly because a variant would otherwise start as its first alternative,
    // Resize.
    std::variant<Resize, Other, Text> value = Other{};

    static CursorKind resize(ResizeAxis axis) { return {Resize{axis}}; }
    static CursorKind other() { return {Other{}}; }
    static CursorKind text() { return {Text{}}; }

    bool isResize() const { return std::holds_alternative<Resize>(value); }
    std::optional<ResizeAxis> resizeAxis() const {
        if (const auto* r = std::get_if<Resize>(&value)) return r->axis;
        return std::nullopt;
    }

    bool operator==(const CursorKind&) const = default;
};

} // namespace veltrik

template <> struct std::hash<veltrik::CursorKind> {
    std::size_t operator()(const veltrik::CursorKind& k) const {
        const auto axis = k.resizeAxis();
        // Other hashes to 31 and Text to 62; a resize has index 0 and so hashes as its axis alone.
        return k.value.index() * 31 + (axis ? std::hash<veltrik::ResizeAxis>{}(*axis) : 0);
    }
};
