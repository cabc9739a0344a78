#pragma once

#include "core/base/Geometry.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

// What a smart command selects.
enum class SmartTargetKind : std::uint8_t { current, phrases, lastSentence, lastParagraph, all, atPointer, nth };

inline constexpr SmartTargetKind allSmartTargetKinds[] = {
    SmartTargetKind::current, SmartTargetKind::phrases, SmartTargetKind::lastSentence,
    SmartTargetKind::lastParagraph, SmartTargetKind::all, SmartTargetKind::atPointer, SmartTargetKind::nth};

inline std::optional<SmartTargetKind> smartTargetKind(std::uint8_t raw) {
    if (raw > 6) return std::nullopt;
    return SmartTargetKind(raw);
}

// How far a located range is widened.
enum class SmartUnit : std::uint8_t { range, sentence, paragraph };

inline constexpr SmartUnit allSmartUnits[] = {SmartUnit::range, SmartUnit::sentence, SmartUnit::paragraph};

inline std::optional<SmartUnit> smartUnit(std::uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return SmartUnit(raw);
}

// What to do once the text is selected. The raw value is text ("copy", ...); `delete_` stands for
// the case named delete, a reserved word here.
enum class SmartAction : std::uint8_t { copy, cut, paste, delete_, undo };

inline constexpr SmartAction allSmartActions[] = {SmartAction::copy, SmartAction::cut, SmartAction::paste,
                                                  SmartAction::delete_, SmartAction::undo};

// "copy", "cut", "paste", "delete", "undo"; empty for a value outside the five.
std::string_view rawValue(SmartAction action);
// Exact, case-sensitive match of one of the five raw values.
std::optional<SmartAction> smartAction(std::string_view raw);
// "Copy", "Cut", "Paste", "Delete", "Undo".
std::string_view title(SmartAction action);
inline bool isDestructive(SmartAction action) { return action == SmartAction::cut || action == SmartAction::delete_; }

// One piece of a command's review line; isPhrase marks the user's own words (phrases, the app
// name, the unit meant) against the fixed wording around them.
struct SmartReviewSegment {
    std::string text;
    bool isPhrase = false;

    bool operator==(const SmartReviewSegment&) const = default;
};

// A parsed smart-selection command.
struct SmartVoiceCommand {
    SmartTargetKind target = SmartTargetKind::current;
    std::string startPhrase;
    std::string endPhrase;
    SmartUnit unit = SmartUnit::range;
    std::string appHint;
    std::vector<SmartAction> actions;
    std::int64_t ordinal = 0; // nth only: 1...10 from the start, -1 the last, -2 the second to last
    bool bullets = false;     // nth only: count list items

    bool isDestructive() const;
    // One line in words, for logs and the controller.
    std::string summary() const;
    // The tidied command, or nothing for one that cannot be carried out.
    std::optional<SmartVoiceCommand> normalized() const;
    // The command read back to the user before it is sent: short lowercase lines of segments.
    std::vector<std::vector<SmartReviewSegment>> reviewSegments() const;
    static std::string ordinalWord(std::int64_t n);

    // Texts compare by canonical equivalence.
    bool operator==(const SmartVoiceCommand& other) const;
};

// The outcome of a smart selection.
struct SmartSelectResult {
    enum class Method : std::uint8_t { none, accessibility, ocr };

    Method method = Method::none;
    std::string appName;
    std::string detail;
    Point startPoint;
    Point endPoint;

    bool found() const { return method != Method::none; }
    bool operator==(const SmartSelectResult& other) const;
};

inline std::optional<SmartSelectResult::Method> smartSelectResultMethod(std::uint8_t raw) {
    if (raw > 2) return std::nullopt;
    return SmartSelectResult::Method(raw);
}

// One recognised word of the screen image; rectangles in video pixels.
struct OCRWord {
    std::string text;
    Rect rect;
    std::optional<Rect> firstGlyph;
    std::optional<Rect> lastGlyph;

    // Where a drag selecting from this word begins, or up to it ends.
    Point startPoint() const;
    Point endPoint() const;
    // The glyph box when it is believable for a word of that many characters, else nothing.
    static std::optional<Rect> acceptGlyph(const std::optional<Rect>& glyph, std::int64_t characters,
                                           const Rect& wordRect);

    bool operator==(const OCRWord& other) const;
};

} // namespace veltrik

template <> struct std::hash<veltrik::SmartAction> {
    std::size_t operator()(veltrik::SmartAction action) const {
        return std::hash<std::string_view>{}(veltrik::rawValue(action));
    }
};
