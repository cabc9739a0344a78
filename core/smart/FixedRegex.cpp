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

FixedRegex::~FixedRegex() = default;

void FixedRegex::forEachMatch(std::u16string_view text, const std::function<void(Span)>& visit) const {
    // A read-only alias: the matcher reads the caller's text without a copy.
    const icu::UnicodeString input(false, text.data(), std::int32_t(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
    if (U_FAILURE(status)) return;
    while (matcher->find(status) && U_SUCCESS(status)) {
        const std::int64_t start = matcher->start(status);
        const std::int64_t end = matcher->end(status);
        if (U_FAILURE(status)) return;
        visit({start, end});
    }
}

std::optional<FixedRegex::Span> FixedRegex::firstMatch(std::u16string_view text) const {
    std::optional<Span> first;
    const icu::UnicodeString input(false, text.data(), std::int32_t(text.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(compiled_->pattern->matcher(input, status));
    if (U_FAILURE(status)) return first;
    if (matcher->find(status) && U_SUCCESS(status)) first = Span{matcher->start(status), matcher->end(status)};
    return U_SUCCESS(status) ? first : std::nullopt;
}

} // namespace veltrik
