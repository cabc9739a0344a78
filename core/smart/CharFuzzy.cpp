/*
 * Compares two words by the edits needed to turn one into the other. Each entry point composes
 * both words, splits them into characters and works on those lists, so an accented letter counts
 * as one character however it was encoded.
 */
#include "core/smart/CharFuzzy.hpp"

#include "core/smart/UnicodeText.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace veltrik::CharFuzzy {

namespace {

// The characters of a word in NFC, so equal characters are equal bytes.
struct Characters {
    // Must stay declared before list: members are initialised in this order, and list is built
    // from views into text.
    std::string text;
    std::vector<std::string_view> list;
    explicit Characters(std::string_view word) : text(unicode::composed(word)), list(unicode::characters(text)) {}
    Characters(const Characters&) = delete; // the views point into text
};

std::int64_t distanceOf(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    const std::size_t n = a.size(), m = b.size();
    if (n == 0) return std::int64_t(m);
    if (m == 0) return std::int64_t(n);
    std::vector<std::int64_t> prev(m + 1), cur(m + 1);
    for (std::size_t j = 0; j <= m; ++j) prev[j] = std::int64_t(j);
    for (std::size_t i = 1; i <= n; ++i) {
        cur[0] = std::int64_t(i);
        for (std::size_t j = 1; j <= m; ++j) {
            const std::int64_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            // The cheapest of replacing or keeping a character, inserting one, or deleting one.
            // "kitten" to "sitting" comes to 3.
            cur[j] = std::min({prev[j - 1] + cost, cur[j - 1] + 1, prev[j] + 1});
        }
        // The finished row becomes prev, which is why the result is read from there.
        std::swap(prev, cur);
    }
    return prev[m];
}

} // namespace

std::int64_t distance(std::string_view a, std::string_view b) {
    const Characters x(a), y(b);
    return distanceOf(x.list, y.list);
}

double similarity(std::string_view a, std::string_view b) {
    const Characters x(a), y(b);
    const std::size_t longest = std::max(x.list.size(), y.list.size());
    if (longest == 0) return 1.0;
    return 1.0 - double(distanceOf(x.list, y.list)) / double(longest);
}

bool similar(std::string_view a, std::string_view b) {
    const Characters x(a), y(b);
    if (x.text == y.text) return true;
    if (x.list.size() < 4 || y.list.size() < 4) return false;
    const std::size_t longest = std::max(x.list.size(), y.list.size());
    // One edit in four characters gives exactly 0.75 and passes; two in five give 0.6 and fail.
    return 1.0 - double(distanceOf(x.list, y.list)) / double(longest) >= 0.75;
}

} // namespace veltrik::CharFuzzy
