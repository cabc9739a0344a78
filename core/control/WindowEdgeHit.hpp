#pragma once

#include "core/base/Geometry.hpp"
#include "core/client/ResizeAxis.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace veltrik {

// The window edge or corner under a finger, for showing a resize arrow and grabbing the edge.
struct WindowEdgeHit {
    enum class Edge : std::uint8_t { left, right, top, bottom };

    ResizeAxis axis = ResizeAxis::horizontal;
    // One edge, or a horizontal then a vertical edge for a corner.
    std::vector<Edge> edges;
    // Where on the edge (or the corner) to put the pointer, in the windows' coordinates.
    Point snapPoint;
    // The finger is close enough to show the resize arrow.
    bool showsArrow = false;
    std::uint32_t windowID = 0;

    bool operator==(const WindowEdgeHit&) const = default;
};

inline constexpr WindowEdgeHit::Edge allWindowEdges[] = {WindowEdgeHit::Edge::left, WindowEdgeHit::Edge::right,
                                                         WindowEdgeHit::Edge::top, WindowEdgeHit::Edge::bottom};

// "left", "right", "top", "bottom".
std::string_view rawValue(WindowEdgeHit::Edge edge);
// Exact, case-sensitive match of a raw value.
std::optional<WindowEdgeHit::Edge> windowEdge(std::string_view rawValue);

} // namespace veltrik

template <> struct std::hash<veltrik::WindowEdgeHit::Edge> {
    std::size_t operator()(veltrik::WindowEdgeHit::Edge edge) const {
        return std::hash<std::string_view>{}(veltrik::rawValue(edge));
    }
};
