#include "platform/atspi/AccessibilityStringValue.hpp"

#include "platform/atspi/Utf16Offsets.hpp"

namespace veltrik {

std::optional<std::string> accessibilityStringValue(Accessibility& accessibility, const Element& element) {
    auto value = accessibility.value(element, maxAccessibilityStringUnits);
    if (!value) return std::nullopt;
    auto* text = std::get_if<std::string>(&*value);
    if (!text || text->empty()) return std::nullopt;
    // Backends bound what they read; the limit is checked here as well, in the same units.
    if (std::size_t(utf16Length(*text)) > maxAccessibilityStringUnits) return std::nullopt;
    return std::move(*text);
}

} // namespace veltrik
