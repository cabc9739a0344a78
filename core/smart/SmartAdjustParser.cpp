/*
 * Reads spoken corrections to a selection's ends and returns them as signed word counts. parse
 * first reduces the speech to lowercase letters, digits and spaces, then scans it once with each
 * of two patterns, one for more or fewer words and one for an end moved earlier or later. Both
 * scans add to one list of notes with their positions, which is sorted before the positions are
 * dropped.
 */
#include "core/smart/SmartAdjustParser.hpp"

#include "core/base/Text.hpp"
#include "core/smart/FixedRegex.hpp"
#include "core/smart/UnicodeText.hpp"

#include <algorithm>
#include <string>

namespace veltrik::SmartAdjustParser {

namespace {

// Only one to five are numbers here; a missing number means one.
std::int64_t count(std::u16string_view text, const std::optional<FixedRegex::Span>& group) {
    // An optional group that took no part in the match has no span, as in "more words at the end".
    if (!group) return 1;
    const auto word = text.substr(std::size_t(group->first), std::size_t(group->second - group->first));
    static constexpr std::pair<std::u16string_view, std::int64_t> numbers[] = {
        {u"a", 1},   {u"one", 1}, {u"1", 1},    {u"two", 2},  {u"2", 2}, {u"three", 3},
        {u"3", 3},   {u"four", 4}, {u"4", 4},   {u"five", 5}, {u"5", 5},
    };
    for (const auto& [name, value] : numbers)
        if (name == word) return value;
    return 1;
}

bool groupIs(std::u16string_view text, const std::optional<FixedRegex::Span>& group, std::u16string_view word) {
    return group && text.substr(std::size_t(group->first), std::size_t(group->second - group->first)) == word;
}

} // namespace

std::vector<Adjustment> parse(std::string_view spoken) {
    // Static, so each pattern is built on the first call and reused.
    static const FixedRegex other("[^a-z0-9 ]");
    // More or fewer words at one end.
    static const FixedRegex moreOrFewer(
        " (a|one|two|three|four|five|[1-5])? ?(more|less|fewer) words? (?:at|from|to|on|off)? ?(?:the )?"
        "(start|beginning|front|end) ");
    // An end moved earlier or later.
    static const FixedRegex earlierOrLater(
        " (start|end) (a|one|two|three|four|five|[1-5])? ?(?:words? )?(earlier|later|sooner|before|after) ");

    // Both patterns begin and end with a space, so the padding lets them match at either edge of
    // the speech.
    const std::u16string text = u" " + other.replacingMatches(unicode::toUtf16(lowercased(spoken)), u" ") + u" ";

    struct Note {
        std::int64_t location;
        Adjustment adjustment;
    };
    std::vector<Note> notes;
    moreOrFewer.forEachMatchWithGroups(text, [&](const FixedRegex::Match& m) {
        // "Two more words at the end" gives {true, 2}; with "fewer" or "less" it gives {true, -2}.
        const std::int64_t sign = groupIs(text, m.groups[2], u"more") ? 1 : -1;
        notes.push_back({m.span().first, {groupIs(text, m.groups[3], u"end"), count(text, m.groups[1]) * sign}});
    });
    earlierOrLater.forEachMatchWithGroups(text, [&](const FixedRegex::Match& m) {
        const bool atEnd = groupIs(text, m.groups[1], u"end");
        // The words not tested here, "later" and "after", mean the opposite direction. "Start a
        // word earlier" has atEnd false and early true, which differ, so it gives {false, 1}; "end
        // a word earlier" gives {true, -1}.
        const bool early = groupIs(text, m.groups[3], u"earlier") || groupIs(text, m.groups[3], u"sooner") ||
                           groupIs(text, m.groups[3], u"before");
        const std::int64_t n = count(text, m.groups[2]);
        // An earlier end gives words up; an earlier start takes them in.
        notes.push_back({m.span().first, {atEnd, atEnd == early ? -n : n}});
    });
    // The notes are grouped by pattern until here; sorting by position restores the spoken order.
    std::stable_sort(notes.begin(), notes.end(), [](const Note& a, const Note& b) { return a.location < b.location; });

    std::vector<Adjustment> out;
    out.reserve(notes.size());
    for (const auto& note : notes) out.push_back(note.adjustment);
    return out;
}

} // namespace veltrik::SmartAdjustParser
