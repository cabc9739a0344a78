#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltrik {

// A fixed ICU regular expression over UTF-16 text, for a function-local static: compiled on first
// use, shared read-only by every thread. A pattern that does not compile is a programming error and
// aborts.
class FixedRegex {
public:
    // [start, end) of a match in UTF-16 units.
    using Span = std::pair<std::int64_t, std::int64_t>;

    // A match with its capture groups: groups[0] is the whole match, groups[i] group i, absent when
    // that group took no part in the match.
    struct Match {
        std::vector<std::optional<Span>> groups;
        Span span() const { return *groups[0]; }
        bool operator==(const Match&) const = default;
    };

    explicit FixedRegex(std::string_view utf8Pattern);
    ~FixedRegex();
    FixedRegex(const FixedRegex&) = delete;
    FixedRegex& operator=(const FixedRegex&) = delete;

    // Every match in text order.
    void forEachMatch(std::u16string_view text, const std::function<void(Span)>& visit) const;
    std::optional<Span> firstMatch(std::u16string_view text) const;
    void forEachMatchWithGroups(std::u16string_view text, const std::function<void(const Match&)>& visit) const;
    std::optional<Match> firstMatchWithGroups(std::u16string_view text) const;
    // The text with every match replaced by a literal text.
    std::u16string replacingMatches(std::u16string_view text, std::u16string_view replacement) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

} // namespace veltrik
