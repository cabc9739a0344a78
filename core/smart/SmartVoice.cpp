/*
 * Gives smart commands their text forms, tidies them and defines equality for the voice and
 * recognition types. normalized() is the gate: it returns a cleaned copy or nothing, and leaves
 * the command itself unchanged. summary() and reviewSegments() put the same fields into words, the
 * first as one line and the second as lines of marked segments. The action names come from two
 * tables, rawValue() for lowercase identifiers and title() for display.
 */
#include "core/smart/SmartVoice.hpp"

#include "core/smart/UnicodeText.hpp"

#include <algorithm>
#include <charconv>

namespace veltrik {

// smartAction(), the hash of SmartAction and the review text all build on these strings, so
// changing one also changes what smartAction() accepts. The final return covers a value cast from
// a number outside the enum.
std::string_view rawValue(SmartAction action) {
    switch (action) {
    case SmartAction::copy: return "copy";
    case SmartAction::cut: return "cut";
    case SmartAction::paste: return "paste";
    case SmartAction::delete_: return "delete";
    case SmartAction::undo: return "undo";
    }
    return {};
}

// Searches the list of actions instead of keeping a second table, so a new action must be added to
// allSmartActions as well as to rawValue() to be recognised.
std::optional<SmartAction> smartAction(std::string_view raw) {
    for (auto action : allSmartActions)
        if (rawValue(action) == raw) return action;
    return std::nullopt;
}

std::string_view title(SmartAction action) {
    switch (action) {
    case SmartAction::copy: return "Copy";
    case SmartAction::cut: return "Cut";
    case SmartAction::paste: return "Paste";
    case SmartAction::delete_: return "Delete";
    case SmartAction::undo: return "Undo";
    }
    return {};
}

// The namespace is spelled out because inside this class the plain name finds the member function,
// which hides the free one.
bool SmartVoiceCommand::isDestructive() const {
    return std::any_of(actions.begin(), actions.end(), [](SmartAction a) { return veltrik::isDestructive(a); });
}

// Gives "third" for 3, "last" for -1 and "#12" for 12; 0 and values below -2 also take the number
// form. The buffer's 24 characters hold any 64-bit value, whose longest form has 20, so the
// conversion cannot run out of room.
std::string SmartVoiceCommand::ordinalWord(std::int64_t n) {
    static constexpr const char* words[] = {"first",  "second",  "third",  "fourth", "fifth",
                                            "sixth",  "seventh", "eighth", "ninth",  "tenth"};
    if (n == -2) return "second to last";
    if (n == -1) return "last";
    if (n >= 1 && n <= 10) return words[n - 1];
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return "#" + std::string(digits, end);
}

// Collects one part for the target and one per action, then joins them: the last sentence with
// copy and paste reads "Select the last sentence, then Copy, then Paste". The current selection
// adds no part, so a lone copy reads just "Copy".
std::string SmartVoiceCommand::summary() const {
    std::vector<std::string> parts;
    // A range unit also reads as "paragraph" here; the phrases case replaces it with "text".
    const char* unitWord = unit == SmartUnit::sentence ? "sentence" : "paragraph";
    switch (target) {
    case SmartTargetKind::current: break;
    case SmartTargetKind::phrases: {
        const char* u = unit == SmartUnit::range ? "text" : unitWord;
        std::string part = std::string("Select the ") + u + " from \u201C" + startPhrase + "\u201D";
        if (!endPhrase.empty()) part += " to \u201C" + endPhrase + "\u201D";
        if (!appHint.empty()) part += " in " + appHint;
        parts.push_back(std::move(part));
        break;
    }
    case SmartTargetKind::lastSentence: parts.emplace_back("Select the last sentence"); break;
    case SmartTargetKind::lastParagraph: parts.emplace_back("Select the last paragraph"); break;
    case SmartTargetKind::all: parts.emplace_back("Select all"); break;
    case SmartTargetKind::atPointer:
        parts.push_back(std::string("Select this ") + unitWord + " (at the pointer)");
        break;
    case SmartTargetKind::nth: {
        std::string part = "Select the " + ordinalWord(ordinal) + " " + (bullets ? "bullet" : unitWord);
        if (!appHint.empty()) part += " in " + appHint;
        parts.push_back(std::move(part));
        break;
    }
    }
    for (auto action : actions) parts.emplace_back(title(action));
    if (parts.empty()) return "Nothing to do";
    std::string joined = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) joined += ", then " + parts[i];
    return joined;
}

// Rejects an ordinal of 0, phrases without a start, and a current selection with no action. Fields
// the target does not use are reset, so two commands with the same meaning do not differ by
// leftovers. The start phrase is tested after trimming, which makes one of nothing but whitespace
// count as missing.
std::optional<SmartVoiceCommand> SmartVoiceCommand::normalized() const {
    SmartVoiceCommand result = *this;
    result.startPhrase = std::string(unicode::trimmed(startPhrase, true));
    result.endPhrase = std::string(unicode::trimmed(endPhrase, true));
    result.appHint = std::string(unicode::trimmed(appHint, false));
    if (target == SmartTargetKind::nth && ordinal == 0) return std::nullopt;
    if (target == SmartTargetKind::atPointer && unit == SmartUnit::range) result.unit = SmartUnit::paragraph;
    if (target == SmartTargetKind::phrases && result.startPhrase.empty()) return std::nullopt;
    if (target != SmartTargetKind::nth) {
        result.ordinal = 0;
        result.bullets = false;
    }
    if (target != SmartTargetKind::phrases) {
        result.startPhrase.clear();
        result.endPhrase.clear();
    }
    result.actions.clear();
    // Drops only direct repeats, and does so before the cut to four so that they take up no place.
    // Copy, copy, paste, copy, cut, undo becomes copy, paste, copy, cut, undo, of which the first
    // four remain.
    for (auto action : actions)
        if (result.actions.empty() || result.actions.back() != action) result.actions.push_back(action);
    if (result.actions.size() > 4) result.actions.resize(4);
    if (target == SmartTargetKind::current && result.actions.empty()) return std::nullopt;
    return result;
}

// The user's words are stored as segments of their own so that a view can set them apart from the
// wording around them. Unlike summary(), this adds the app name whatever the target is, and joins
// the actions into one closing line.
std::vector<std::vector<SmartReviewSegment>> SmartVoiceCommand::reviewSegments() const {
    using Line = std::vector<SmartReviewSegment>;
    std::vector<Line> lines;
    auto fixed = [](std::string text) { return SmartReviewSegment{std::move(text), false}; };
    auto phrase = [](std::string text) { return SmartReviewSegment{std::move(text), true}; };
    const char* unitWord = unit == SmartUnit::sentence ? "sentence" : "paragraph";
    switch (target) {
    case SmartTargetKind::current:
        if (!actions.empty()) lines.push_back({fixed("with the current selection")});
        break;
    case SmartTargetKind::phrases:
        lines.push_back({fixed(std::string("select the ") + (unit == SmartUnit::range ? "text" : unitWord) +
                               " that begins with")});
        lines.push_back({phrase(startPhrase)});
        if (!endPhrase.empty()) {
            lines.push_back({fixed("and ends with")});
            lines.push_back({phrase(endPhrase)});
        }
        break;
    case SmartTargetKind::lastSentence: lines.push_back({fixed("select the last sentence")}); break;
    case SmartTargetKind::lastParagraph: lines.push_back({fixed("select the last paragraph")}); break;
    case SmartTargetKind::all: lines.push_back({fixed("select all")}); break;
    case SmartTargetKind::atPointer:
        lines.push_back({fixed("select "), phrase(std::string("this ") + unitWord), fixed(" (at the pointer)")});
        break;
    case SmartTargetKind::nth:
        lines.push_back({fixed("select the "), phrase(ordinalWord(ordinal) + " " + (bullets ? "bullet" : unitWord))});
        break;
    }
    if (!appHint.empty()) lines.push_back({fixed("in "), phrase(appHint)});
    if (!actions.empty()) {
        // Commas separate the names, with "and" before the last: copy, cut and paste give "then
        // copy, cut and paste it".
        std::string names(rawValue(actions.front()));
        for (std::size_t i = 1; i < actions.size(); ++i)
            names += std::string(i + 1 == actions.size() ? " and " : ", ") + std::string(rawValue(actions[i]));
        lines.push_back({fixed("then " + names + " it")});
    } else if (lines.empty()) {
        lines.push_back({fixed("nothing to do")});
    }
    return lines;
}

// Written by hand because the texts need canonical comparison, so a field added to the command
// must be added here too or differences in it go unnoticed.
bool SmartVoiceCommand::operator==(const SmartVoiceCommand& o) const {
    return target == o.target && unicode::canonicallyEqual(startPhrase, o.startPhrase) &&
           unicode::canonicallyEqual(endPhrase, o.endPhrase) && unit == o.unit &&
           unicode::canonicallyEqual(appHint, o.appHint) && actions == o.actions && ordinal == o.ordinal &&
           bullets == o.bullets;
}

bool SmartSelectResult::operator==(const SmartSelectResult& o) const {
    return method == o.method && unicode::canonicallyEqual(appName, o.appName) &&
           unicode::canonicallyEqual(detail, o.detail) && startPoint == o.startPoint && endPoint == o.endPoint;
}

bool OCRWord::operator==(const OCRWord& o) const {
    return unicode::canonicallyEqual(text, o.text) && rect == o.rect && firstGlyph == o.firstGlyph &&
           lastGlyph == o.lastGlyph;
}

} // namespace veltrik
