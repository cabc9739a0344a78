// The small pieces of smart selection that the window controller and the selectors share.
#include "helper/smart/SmartSelector.hpp"

#include "core/base/Text.hpp"
#include "platform/desktop/DesktopSession.hpp"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <memory>
#include <unistd.h>

namespace veltrik {

namespace {

// Counts user-perceived characters. A text of 91 becomes 60 + 3 + 25 = 88 characters, so a
// shortened text is never longer than the limit.
constexpr std::size_t detailLimit = 90;
constexpr std::int32_t detailHead = 60;
constexpr std::int32_t detailTail = 25;

// Spaces and tabs (the space separators and U+0009), not line breaks.
bool isBlank(UChar32 c) { return c == '\t' || u_charType(c) == U_SPACE_SEPARATOR; }

// The result is a view into the argument, whose storage must outlive it. Malformed UTF-8 decodes
// to a negative value, which is not a blank, so trimming stops there.
std::string_view trimBlanks(std::string_view s) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
    std::int32_t start = 0, end = std::int32_t(s.size());
    while (start < end) {
        // The step is made on a copy of the position and taken over only for a blank, so the first
        // other character is kept.
        std::int32_t next = start;
        UChar32 c;
        U8_NEXT(p, next, end, c);
        if (!isBlank(c)) break;
        start = next;
    }
    while (end > start) {
        std::int32_t prev = end;
        UChar32 c;
        U8_PREV(p, start, prev, c);
        if (!isBlank(c)) break;
        end = prev;
    }
    return s.substr(std::size_t(start), std::size_t(end - start));
}

// Signal 0 delivers nothing and only tests for the process; EPERM means it exists but belongs to
// someone else. Zero and negative pids would address process groups, hence the first test.
bool processRuns(std::int32_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

} // namespace

std::vector<SmartSelector::App> SmartSelector::candidateApps(WindowSystem& windows, std::string_view hint,
                                                             std::int32_t ownPid) {
    std::vector<std::int32_t> pids;
    for (const auto& entry : windows.windows()) {
        if (entry.layer != 0 || !entry.pid || *entry.pid == ownPid) continue;
        // Keeps the first occurrence, so an application ranks by its frontmost window.
        if (std::find(pids.begin(), pids.end(), *entry.pid) == pids.end()) pids.push_back(*entry.pid);
    }
    std::vector<App> apps;
    for (auto pid : pids) {
        if (!processRuns(pid)) continue;
        auto name = windows.applicationName(pid);
        apps.push_back({pid, name.empty() ? std::nullopt : std::optional(name)});
    }
    // Copied into a string because the trimmed view points into a temporary that dies with this
    // statement.
    const std::string h(trimBlanks(lowercased(hint)));
    if (h.empty()) return apps;
    std::vector<App> matching;
    for (const auto& app : apps) {
        const std::string name = app.name ? lowercased(*app.name) : "";
        // An empty string is found in every hint, so a nameless application gets a placeholder
        // instead.
        const std::string contained = app.name ? name : "~";
        // Works both ways: the hint "editor" finds "text editor", and "the editor window" finds
        // "editor".
        if (name.find(h) != std::string::npos || h.find(contained) != std::string::npos) matching.push_back(app);
    }
    return matching.empty() ? apps : matching;
}

std::vector<SmartSelector::App> SmartSelector::candidateApps(std::string_view hint) {
    auto windows = openWindowSystem();
    return candidateApps(*windows, hint, std::int32_t(::getpid()));
}

std::string SmartSelector::detailText(std::string_view text) {
    std::string spaced(text);
    // Done before trimming, so that line feeds at either end are trimmed as well.
    std::replace(spaced.begin(), spaced.end(), '\n', ' ');
    const std::string_view trimmed = trimBlanks(spaced);
    const auto u = icu::UnicodeString::fromUTF8(icu::StringPiece(trimmed.data(), std::int32_t(trimmed.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(trimmed);
    it->setText(u);
    std::vector<std::int32_t> bounds;
    for (auto b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) bounds.push_back(b);
    // The boundaries include both the start and the end: three characters give four boundaries,
    // and an empty text gives one.
    const std::size_t count = bounds.empty() ? 0 : bounds.size() - 1;
    if (count <= detailLimit) return std::string(trimmed);
    std::string head, tail;
    u.tempSubStringBetween(0, bounds[std::size_t(detailHead)]).toUTF8String(head);
    // For 91 characters the tail starts at boundary 66, so characters 60 to 65 are dropped.
    u.tempSubStringBetween(bounds[count - std::size_t(detailTail)], u.length()).toUTF8String(tail);
    return head + " \u2026 " + tail;
}

} // namespace veltrik
