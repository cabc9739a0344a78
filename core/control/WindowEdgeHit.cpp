/*
 * Converts edges to names and back; the lookup compares against rawValue(), so the switch defines
 * the names for both directions.
 */
#include "core/control/WindowEdgeHit.hpp"

namespace veltrik {

std::string_view rawValue(WindowEdgeHit::Edge edge) {
    switch (edge) {
    case WindowEdgeHit::Edge::left: return "left";
    case WindowEdgeHit::Edge::right: return "right";
    case WindowEdgeHit::Edge::top: return "top";
    case WindowEdgeHit::Edge::bottom: return "bottom";
    }
    // Reached only by a value outside the enumerators.
    return "";
}

std::optional<WindowEdgeHit::Edge> windowEdge(std::string_view raw) {
    for (auto edge : allWindowEdges)
        if (rawValue(edge) == raw) return edge;
    return std::nullopt;
}

} // namespace veltrik
