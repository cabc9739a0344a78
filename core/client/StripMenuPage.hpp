#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrik {

struct StripItem;

// The control strip's main page and its four sub-pages.
enum class StripMenuPage : std::uint8_t { main, desktops, edit, resize, more };

inline constexpr StripMenuPage allStripMenuPages[] = {StripMenuPage::main, StripMenuPage::desktops,
                                                      StripMenuPage::edit, StripMenuPage::resize,
                                                      StripMenuPage::more};

// The case name.
std::string_view rawValue(StripMenuPage page);
// Exact, case-sensitive match of a raw value.
std::optional<StripMenuPage> stripMenuPage(std::string_view rawValue);

// Whether an action on the page returns the strip to the main page: desktops, resize and more.
bool closesAfterAction(StripMenuPage page);

// The page's items in display order.
std::vector<StripItem> items(StripMenuPage page);
// Without allTools: without move, pinchSize and the four third-width tiles.
std::vector<StripItem> items(StripMenuPage page, bool allTools);

} // namespace veltrik

template <> struct std::hash<veltrik::StripMenuPage> {
    std::size_t operator()(veltrik::StripMenuPage page) const {
        return std::hash<std::string_view>{}(veltrik::rawValue(page));
    }
};
