#pragma once

#include "core/base/Geometry.hpp"
#include "platform/x11/X11Error.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrik {

// The current cursor shape as the server has it: `argb` holds width × height pixels, rows from the
// top, each 0xAARRGGBB with the colour premultiplied by alpha.
struct X11CursorImage {
    std::uint16_t width = 0;
    std::uint16_t height = 0;
    std::uint16_t xhot = 0;
    std::uint16_t yhot = 0;
    std::uint32_t serial = 0; // changes whenever the cursor changes
    std::vector<std::uint32_t> argb;

    bool operator==(const X11CursorImage&) const = default;
};

// Reads where the pointer is and what it looks like. Owned and used by one thread.
class X11Pointer {
public:
    virtual ~X11Pointer() = default;
    // The pointer in root-window pixels (top-left origin); absent when the server can't say.
    // Throws X11Error connectionLost.
    virtual std::optional<Point> position() = 0;
    // Absent when there is no cursor image. Throws X11Error connectionLost.
    virtual std::optional<X11CursorImage> cursorImage() = 0;
};

// The XCB backend: QueryPointer and XFixes GetCursorImage. Throws X11Error.
std::unique_ptr<X11Pointer> openXcbPointer(const std::optional<std::string>& display = std::nullopt);

// An in-memory pointer for tests: answers what its fields hold.
class FakeX11Pointer final : public X11Pointer {
public:
    std::optional<Point> pointer;
    std::optional<X11CursorImage> cursor;
    bool lost = false; // throws connectionLost when set

    std::optional<Point> position() override;
    std::optional<X11CursorImage> cursorImage() override;
};

} // namespace veltrik
