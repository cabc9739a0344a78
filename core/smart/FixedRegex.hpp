#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace veltrik {

// A fixed ICU regular expression over UTF-16 text, for a function-local static: compiled on first
// use, shared read-only by every thread. A pattern that does not compile is a programming error and
// aborts.
class FixedRegex {
public:
    // [start, end) of a match in UTF-16 units.
    using Span = std::pair<std::int64_t, std::int64_t>;

    explicit FixedRegex(std::string_view utf8Pattern);
    ~FixedRegex();
    FixedRegex(const FixedRegex&) = delete;
    FixedRegex& operator=(const FixedRegex&) = delete;

    // Every match in text order.
    void forEachMatch(std::u16string_view text, const std::function<void(Span)>& visit) const;
    std::optional<Span> firstMatch(std::u16string_view text) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

} // namespace veltrik
