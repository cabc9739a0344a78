/*
 * Builds dictated text from recogniser results that keep revising themselves. Each accepted text
 * goes from handle to update, which may commit the old live text, cuts off words already committed
 * and lets setLive work out the edit. The caller must apply the edits in order, since each one
 * counts back from the end of the text the previous one left. Committing moves text from live to
 * committed without changing their sum, so it needs no edit.
 */
#include "core/client/DictationTranscript.hpp"

#include "core/base/Text.hpp"
#include "core/client/Characters.hpp"
#include "core/client/TextTyping.hpp"
#include "core/smart/FuzzyWords.hpp"
#include "core/smart/UnicodeText.hpp"

#include <charconv>

namespace veltrik {

namespace {

char32_t firstScalar(std::string_view character) {
    bool wellFormed = true;
    const auto s = scalars(character, wellFormed);
    return s.empty() ? 0xFFFFFFFF : s.front();
}

} // namespace

std::string DictationRecognizerEvent::description() const {
    char number[64];
    // A time too long for the buffer in fixed notation is shown as "?".
    const auto [end, error] = std::to_chars(number, number + sizeof number, time, std::chars_format::fixed, 2);
    std::string out = error == std::errc() ? std::string(number, end) : std::string("?");
    out += " t" + std::to_string(taskID);
    if (isFinal) out += " FINAL";
    if (failed) out += " FAIL";
    out += ' ';
    out += text ? "\"" + *text + "\"" : std::string("-");
    return out;
}

DictationEdit DictationTranscript::handle(const DictationRecognizerEvent& event) {
    log.push_back(event);
    if (log.size() > logLimit) log.erase(log.begin(), log.end() - std::ptrdiff_t(logLimit));

    // A late result of an older task.
    if (event.taskID < liveTask) return {};
    if (event.taskID > liveTask) {
        // A newer task takes over only with something substantive.
        if (!(event.text && !event.text->empty()) && !event.isFinal && !event.failed) return {};
        // The old task's live text is committed first, so the new task's words are added after it
        // instead of replacing it.
        commit();
        lastResultTime.reset();
        liveTask = event.taskID;
    }
    DictationEdit edit = event.text ? update(*event.text, event.isFinal, event.time) : DictationEdit{};
    if (event.isFinal || event.failed) {
        commit();
        lastResultTime.reset();
    }
    return edit;
}

DictationEdit DictationTranscript::update(std::string_view text, bool isFinal, double time) {
    const std::string cleaned(trimmingWhitespaceAndNewlines(TextTyping::normalize(text)));
    DictationEdit edit;
    if (!cleaned.empty()) {
        // A final result skips this test, so it replaces the live text however much it differs.
        if (!liveSource.empty() && !isFinal && startsNewSegment(liveSource, cleaned, time)) commit();
        liveSource = cleaned;
        // This must follow the commit above, so that words which were live until now count as
        // committed in the overlap check.
        const std::string fresh = FuzzyWords::dropOverlap(cleaned, FuzzyWords::words(committed), segmentStarts);
        edit = setLive(fresh.empty() ? std::string() : separator(fresh) + fresh);
    }
    lastResultTime = time;
    return edit;
}

void DictationTranscript::finish() {
    commit();
    lastResultTime.reset();
}

void DictationTranscript::commit() {
    if (live.empty()) {
        liveSource.clear();
        return;
    }
    committed += live;
    live.clear();
    const auto words = std::int64_t(FuzzyWords::words(committed).size());
    // A commit that adds no words leaves the count as it was, and the same start is not stored
    // twice.
    if (segmentStarts.empty() || segmentStarts.back() != words) segmentStarts.push_back(words);
    liveSource.clear();
    ++segmentCount;
}

// With the old text "hello there friend", a quick "so" starts a segment (2 × 2 < 18 characters, no
// common first word), while a quick "hello" is a revision.
bool DictationTranscript::startsNewSegment(const std::string& old, const std::string& fresh, double time) const {
    const auto oldWords = FuzzyWords::words(old), newWords = FuzzyWords::words(fresh);
    std::size_t common = 0;
    while (common < oldWords.size() && common < newWords.size() && oldWords[common] == newWords[common]) ++common;
    // After a pause, anything that does not continue the old text starts a new segment.
    if (lastResultTime && time - *lastResultTime >= pauseGap) return common < oldWords.size();
    // Within the gap only a much shorter, unrelated result does: the recogniser started over.
    return unicode::graphemeCount(fresh) * 2 < unicode::graphemeCount(old) && common == 0;
}

std::string DictationTranscript::separator(std::string_view fresh) const {
    if (committed.empty() || fresh.empty()) return {};
    const auto last = unicode::characters(committed).back();
    const auto first = unicode::characters(fresh).front();
    if (unicode::isWhitespaceOrNewline(firstScalar(last)) || unicode::isWhitespaceOrNewline(firstScalar(first))) return {};
    if (first.size() == 1 && std::string_view(".,!?;:)]}").find(first[0]) != std::string_view::npos) return {};
    return " ";
}

// Keeps the common beginning and replaces the rest: " hello word" becoming " hello world" shares
// 10 characters, so 1 is deleted and "ld" inserted. Bytes are counted in the new text, as equal
// characters may be encoded differently.
DictationEdit DictationTranscript::setLive(std::string text) {
    const auto before = unicode::characters(live), after = unicode::characters(text);
    std::size_t common = 0, commonBytes = 0;
    while (common < before.size() && common < after.size() && unicode::canonicallyEqual(before[common], after[common])) {
        commonBytes += after[common].size();
        ++common;
    }
    DictationEdit edit{std::int64_t(before.size() - common), text.substr(commonBytes)};
    live = std::move(text);
    return edit;
}

} // namespace veltrik
