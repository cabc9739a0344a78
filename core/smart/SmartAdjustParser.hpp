#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace veltrik {

// Spoken moves of a previewed plan's ends ("two more words at the end", "start a word earlier"), in
// the form SmartPlan::adjust takes. Pure.
namespace SmartAdjustParser {

struct Adjustment {
    bool atEnd = false;     // the end of the selection, else its start
    std::int64_t words = 0; // positive takes in words, negative gives them up

    bool operator==(const Adjustment&) const = default;
};

// The adjustments in the order they were spoken; empty when the text holds none.
std::vector<Adjustment> parse(std::string_view text);

} // namespace SmartAdjustParser

} // namespace veltrik
