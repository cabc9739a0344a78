#pragma once

#include "core/smart/SmartVoice.hpp"

#include <string>
#include <vector>

namespace veltrik::testing {

// A command written out in field order, with the fields a case does not need left at their defaults.
inline SmartVoiceCommand command(SmartTargetKind target, std::string start = "", std::string end = "",
                                 SmartUnit unit = SmartUnit::range, std::string hint = "",
                                 std::vector<SmartAction> actions = {}, std::int64_t ordinal = 0, bool bullets = false) {
    return {target, std::move(start), std::move(end), unit, std::move(hint), std::move(actions), ordinal, bullets};
}

} // namespace veltrik::testing
