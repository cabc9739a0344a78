/*
 * Compiles one ICU pattern at construction and runs it over UTF-16 text. Every search goes through
 * a single loop that makes a new matcher for the call, because a matcher holds the search position
 * while the compiled pattern stays unchanged and can be shared. A callback tells the loop after
 * each hit whether to go on. An ICU error during a search ends it quietly, as if there were no
 * further matches.
 */
#include "core/smart/FixedRegex.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace veltrik {

struct FixedRegex::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// Runs the pattern over the caller's text (a read-only alias, no copy), handing each match's
// matcher to visit until it returns false or the matches run out.
template <class Visit> void eachMatcherHit(const icu::RegexPattern& pattern, std::u16string_view text, Visit visit) {
    // The false says that the text need not end in a NUL. The matcher refers to this alias, so
    // input has to outlive it.
    const icu::UnicodeString input(false, text.data(), std::int32_t(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
    if (U_FAILURE(status)) return;
    while (matcher->find(status) && U_SUCCESS(status))
        if (!visit(*matcher)) return;
}

// ICU reports -1 as the start of a group that took no part in the match, which becomes an absent
// span here.
std::optional<FixedRegex::Span> groupSpan(icu::RegexMatcher& matcher, std::int32_t group) {
    UErrorCode status = U_ZERO_ERROR;
    const std::int64_t start = matcher.start(group, status);
    const std::int64_t end = matcher.end(group, status);
    if (U_FAILURE(status) || start < 0 || end < start) return std::nullopt;
    return FixedRegex::Span{start, end};
}

FixedRegex::Match matchOf(icu::RegexMatcher& matcher) {
    FixedRegex::Match match;
    const std::int32_t count = matcher.groupCount();
    match.groups.reserve(std::size_t(count) + 1);
    // Runs up to and including count, since ICU's group count leaves out group 0, the whole match.
    for (std::int32_t group = 0; group <= count; ++group) match.groups.push_back(groupSpan(matcher, group));
    return match;
}

} // namespace

FixedRegex::FixedRegex(std::string_view utf8Pattern) : compiled_(std::make_unique<Compiled>()) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    const auto source = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8Pattern.data(), std::int32_t(utf8Pattern.size())));
    compiled_->pattern.reset(icu::RegexPattern::compile(source, 0, where, status));
    if (U_FAILURE(status) || !compiled_->pattern) {
        std::fprintf(stderr, "fixed regular expression %s does not compile: %s\n", std::string(utf8Pattern).c_str(),
                     u_errorName(status));
        std::abort();
    }
}

// Defined here, where Compiled is complete, because the unique_ptr needs the full type to delete
// it.
FixedRegex::~FixedRegex() = default;

void FixedRegex::forEachMatch(std::u16string_view text, const std::function<void(Span)>& visit) const {
    eachMatcherHit(*compiled_->pattern, text, [&](icu::RegexMatcher& matcher) {
        const auto span = groupSpan(matcher, 0);
        if (!span) return false;
        visit(*span);
        return true;
    });
}

std::optional<FixedRegex::Span> FixedRegex::firstMatch(std::u16string_view text) const {
    std::optional<Span> first;
    eachMatcherHit(*compiled_->pattern, text, [&](icu::RegexMatcher& matcher) {
        first = groupSpan(matcher, 0);
        // Ends the loop after the first hit, whether or not it gave a span.
        return false;
    });
    return first;
}

void FixedRegex::forEachMatchWithGroups(std::u16string_view text, const std::function<void(const Match&)>& visit) const {
    eachMatcherHit(*compiled_->pattern, text, [&](icu::RegexMatcher& matcher) {
        const auto match = matchOf(matcher);
        // Visitors may call span(), which dereferences groups[0], so a match without it is never
        // handed out.
        if (!match.groups[0]) return false;
        visit(match);
        return true;
    });
}

std::optional<FixedRegex::Match> FixedRegex::firstMatchWithGroups(std::u16string_view text) const {
    std::optional<Match> first;
    eachMatcherHit(*compiled_->pattern, text, [&](icu::RegexMatcher& matcher) {
        auto match = matchOf(matcher);
        if (match.groups[0]) first = std::move(match);
        return false;
    });
    return first;
}

// Copies the gap before each match, then the replacement, and last the remaining tail. With a
// pattern for runs of digits and "#" as replacement, "a1b22c" matches at [1, 2) and [3, 5) and
// gives "a#b#c". The replacement goes in as it stands, so "$1" is not expanded to a group.
std::u16string FixedRegex::replacingMatches(std::u16string_view text, std::u16string_view replacement) const {
    std::u16string out;
    std::int64_t copied = 0;
    forEachMatch(text, [&](Span span) {
        out.append(text.substr(std::size_t(copied), std::size_t(span.first - copied)));
        out.append(replacement);
        copied = span.second;
    });
    out.append(text.substr(std::size_t(copied)));
    return out;
}

} // namespace veltrik
