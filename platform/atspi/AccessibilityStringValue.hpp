#pragma once

#include "platform/atspi/Accessibility.hpp"

#include <cstddef>
#include <optional>
#include <string>

namespace veltrik {

// The longest text value read, in UTF-16 units.
inline constexpr std::size_t maxAccessibilityStringUnits = 400'000;

// The element's text value when it is a non-empty string of at most 400,000 UTF-16 units; none for
// an error, no value, a value of another kind, an empty or a longer string. Any thread.
std::optional<std::string> accessibilityStringValue(Accessibility& accessibility, const Element& element);

} // namespace veltrik
