/*
 * Answers questions about a strip item from its variant case: which page it opens, what its case
 * is called and how it hashes. The name table is indexed by the variant's position, so its order
 * has to follow the variant's declaration.
 */
#include "core/client/StripItem.hpp"

#include "core/base/Geometry.hpp"

#include <array>

namespace veltrik {

namespace {

// In the order of the cases.
constexpr std::array<std::string_view, std::variant_size_v<decltype(StripItem::value)>> caseNames = {
    "mission",
    "desktopsMenu",
    "click",
    "rightClick",
    "drag",
    "move",
    "pinchSize",
    "editMenu",
    "resizeMenu",
    "scrollUp",
    "scrollDown",
    "keyboard",
    "mic",
    "moreMenu",
    "zoomIn",
    "zoomOut",
    "back",
    "previousDesktop",
    "nextDesktop",
    "desktop",
    "showDesktop",
    "select",
    "copy",
    "cut",
    "paste",
    "iPadPaste",
    "undo",
    "smartVoice",
    "bigUI",
    "tile",
    "debug",
    "quit",
};

} // namespace

std::optional<StripMenuPage> StripItem::submenu() const {
    if (std::holds_alternative<DesktopsMenu>(value)) return StripMenuPage::desktops;
    if (std::holds_alternative<EditMenu>(value)) return StripMenuPage::edit;
    if (std::holds_alternative<ResizeMenu>(value)) return StripMenuPage::resize;
    if (std::holds_alternative<MoreMenu>(value)) return StripMenuPage::more;
    return std::nullopt;
}

// For example desktop(3) has index 19 and gives "desktop". A case added in the middle of the
// variant needs its name at the same place in the table, or the later names shift.
std::string_view caseName(const StripItem& item) { return caseNames[item.value.index()]; }

} // namespace veltrik

// Only Desktop and Tile carry data; the other cases hash by index with payload 0. Desktops 2 and 3
// therefore feed in different payloads.
std::size_t std::hash<veltrik::StripItem>::operator()(const veltrik::StripItem& item) const {
    std::size_t payload = 0;
    if (const auto* d = std::get_if<veltrik::StripItem::Desktop>(&item.value))
        payload = std::hash<std::int64_t>{}(d->number);
    else if (const auto* t = std::get_if<veltrik::StripItem::Tile>(&item.value))
        payload = std::hash<std::string_view>{}(veltrik::rawValue(t->action));
    return veltrik::hashCombine(item.value.index(), payload);
}
