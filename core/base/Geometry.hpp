#pragma once

#include <cstddef>
#include <functional>

namespace veltrik {

// Positions in display points or video pixels; both spaces grow right and down from the top left.
struct Point {
    double x = 0;
    double y = 0;

    static constexpr Point zero() { return {0, 0}; }
    double distance(Point other) const;
    friend Point operator+(Point a, Point b) { return {a.x + b.x, a.y + b.y}; }
    bool operator==(const Point&) const = default;
};

struct Size {
    double width = 0;
    double height = 0;

    static constexpr Size zero() { return {0, 0}; }
    bool isEmpty() const { return (height < width ? height : width) <= 0; }
    bool operator==(const Size&) const = default;
};

struct Rect {
    Point origin;
    Size size;

    double width() const { return size.width; }
    double height() const { return size.height; }
    double minX() const { return origin.x; }
    double minY() const { return origin.y; }
    double maxX() const { return origin.x + size.width; }
    double maxY() const { return origin.y + size.height; }
    Point center() const { return {origin.x + size.width * 0.5, origin.y + size.height * 0.5}; }
    // All four edges count as inside.
    bool contains(Point p) const {
        return origin.x <= p.x && p.x <= maxX() && origin.y <= p.y && p.y <= maxY();
    }
    // Distance to the nearest point of the rectangle; 0 inside or on an edge.
    double distance(Point p) const;
    bool operator==(const Rect&) const = default;
};

// Hash of a double that agrees with ==: +0 and -0 hash alike.
inline std::size_t hashDouble(double v) { return std::hash<double>{}(v == 0 ? 0.0 : v); }
inline std::size_t hashCombine(std::size_t seed, std::size_t v) {
    return seed ^ (v + 0x9e3779b97f4a7c15ull + (seed << 6) + (seed >> 2));
}

} // namespace veltrik

template <> struct std::hash<veltrik::Point> {
    std::size_t operator()(const veltrik::Point& p) const {
        return veltrik::hashCombine(veltrik::hashDouble(p.x), veltrik::hashDouble(p.y));
    }
};
template <> struct std::hash<veltrik::Size> {
    std::size_t operator()(const veltrik::Size& s) const {
        return veltrik::hashCombine(veltrik::hashDouble(s.width), veltrik::hashDouble(s.height));
    }
};
template <> struct std::hash<veltrik::Rect> {
    std::size_t operator()(const veltrik::Rect& r) const {
        return veltrik::hashCombine(std::hash<veltrik::Point>{}(r.origin), std::hash<veltrik::Size>{}(r.size));
    }
};
