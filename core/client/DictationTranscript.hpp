#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

// One result of the controller's speech recogniser.
struct DictationRecognizerEvent {
    double time = 0;          // seconds on the caller's monotonic clock
    std::int64_t taskID = 0;  // a newer recognition task has a larger number
    std::optional<std::string> text; // the task's text so far; absent when the result carries none
    bool isFinal = false;
    bool failed = false;

    // For the log view: 12.50 t3 FINAL "hello world", or "-" in place of a missing text.
    std::string description() const;

    bool operator==(const DictationRecognizerEvent&) const = default;
};

// Brings the text produced so far up to date: delete that many user-perceived characters at its
// end, then append insert.
struct DictationEdit {
    std::int64_t deleteCount = 0;
    std::string insert;

    bool isEmpty() const { return deleteCount == 0 && insert.empty(); }
    bool operator==(const DictationEdit&) const = default;
};

// The dictated text: a committed part that no longer changes and a live part that the latest
// partial result may still revise. Words a restarted recogniser repeats are cut off. A value owned
// by one caller.
struct DictationTranscript {
    static constexpr std::size_t logLimit = 400;

    double pauseGap = 0;  // seconds of silence after which a differing result starts a new segment
    std::string committed;
    std::string live;       // separating space included
    std::string liveSource; // the cleaned text of the latest result that fed live
    std::optional<double> lastResultTime;
    std::int64_t segmentCount = 0;
    std::vector<DictationRecognizerEvent> log; // the latest events
    std::int64_t liveTask = 0;
    std::vector<std::int64_t> segmentStarts{0}; // committed word counts at which segments began

    explicit DictationTranscript(double pauseGap) : pauseGap(pauseGap) {}

    std::string text() const { return committed + live; }
    // One call per recogniser callback.
    DictationEdit handle(const DictationRecognizerEvent& event);
    // Feeds one result of the current task.
    DictationEdit update(std::string_view text, bool isFinal, double time);
    // Commits the live text; for when dictation stops.
    void finish();

    bool operator==(const DictationTranscript&) const = default;

private:
    void commit();
    bool startsNewSegment(const std::string& old, const std::string& fresh, double time) const;
    std::string separator(std::string_view fresh) const;
    DictationEdit setLive(std::string text);
};

} // namespace veltrik
