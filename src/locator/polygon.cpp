#include "locator/polygon.hpp"

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <unordered_map>

#include <boost/geometry.hpp>
#include <clipper.hpp>

namespace quorvex::locator {
namespace bg = boost::geometry;

namespace {

// Clipper works on integers: metres scaled by 2^20 keep every 32-bit float of
// 8 m and more exactly, and smaller ones to about a micrometre.
constexpr double kClipperScale = 1048576.0;
// Beyond this a point is no place on a site; it also keeps Clipper in range.
constexpr float kMaxCoordinate = 1e9f;

using BgPolygon = bg::model::polygon<LocalPoint, false, true>;
using BgLine = bg::model::linestring<LocalPoint>;

struct IntPointHash {
    std::size_t operator()(const ClipperLib::IntPoint& p) const noexcept {
        return std::hash<std::int64_t>{}(p.X * 0x9e3779b97f4a7c15LL ^ p.Y);
    }
};

// The input points by their place on Clipper's grid, so that the points the
// union leaves as they were come out with their exact coordinates.
using Originals = std::unordered_map<ClipperLib::IntPoint, LocalPoint, IntPointHash>;

ClipperLib::Path to_clipper(const Ring& ring, Originals& originals) {
    ClipperLib::Path path;
    path.reserve(ring.size());
    for (const LocalPoint& p : ring) {
        path.emplace_back(static_cast<ClipperLib::cInt>(std::llround(p.x * kClipperScale)),
                          static_cast<ClipperLib::cInt>(std::llround(p.y * kClipperScale)));
        originals.try_emplace(path.back(), p);
    }
    // Clipper closes paths itself.
    if (path.size() > 1 && path.front() == path.back()) path.pop_back();
    return path;
}

Ring from_clipper(const ClipperLib::Path& path, const Originals& originals) {
    Ring ring;
    ring.reserve(path.size() + 1);
    for (const ClipperLib::IntPoint& p : path) {
        auto original = originals.find(p);
        if (original != originals.end()) {
            ring.push_back(original->second);
        } else {
            ring.push_back(LocalPoint{static_cast<float>(static_cast<double>(p.X) / kClipperScale),
                                      static_cast<float>(static_cast<double>(p.Y) / kClipperScale)});
        }
    }
    close_ring(ring);
    return ring;
}

// Splits rings that touch themselves or each other at a point into separate
// simple ones. This is a pass of its own: asked of a difference or union
// directly, Clipper can leave a hole that lies against the outline along an
// edge as a hole sharing that edge.
void strictly_simple(const ClipperLib::Paths& rings, ClipperLib::PolyTree& tree) {
    ClipperLib::Clipper clean;
    clean.StrictlySimple(true);
    clean.AddPaths(rings, ClipperLib::ptSubject, true);
    clean.Execute(ClipperLib::ctUnion, tree, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
}

bool usable_ring(const Ring& ring) {
    for (const LocalPoint& p : ring) {
        if (!usable_point(p)) return false;
    }
    return true;
}

// Outer contours in the order of the tree, each followed by the outers nested
// in its holes.
void collect_outers(const ClipperLib::PolyNode& outer, const Originals& originals, std::vector<Polygon>& out) {
    Polygon polygon;
    polygon.exterior = from_clipper(outer.Contour, originals);
    for (const ClipperLib::PolyNode* hole : outer.Childs) {
        polygon.holes.push_back(from_clipper(hole->Contour, originals));
    }
    out.push_back(std::move(polygon));
    for (const ClipperLib::PolyNode* hole : outer.Childs) {
        for (const ClipperLib::PolyNode* island : hole->Childs) collect_outers(*island, originals, out);
    }
}

}  // namespace

bool usable_point(LocalPoint point) {
    return std::isfinite(point.x) && std::isfinite(point.y) && std::fabs(point.x) <= kMaxCoordinate &&
           std::fabs(point.y) <= kMaxCoordinate;
}

void close_ring(Ring& ring) {
    if (!ring.empty() && !(ring.front() == ring.back())) ring.push_back(ring.front());
}

RingPosition ring_position(LocalPoint point, const Ring& ring) {
    if (ring.empty()) return RingPosition::outside;
    if (bg::within(point, ring)) return RingPosition::inside;
    if (bg::covered_by(point, ring)) return RingPosition::on;
    return RingPosition::outside;
}

bool in_or_on(LocalPoint point, const Polygon& polygon) {
    RingPosition outer = ring_position(point, polygon.exterior);
    if (outer == RingPosition::on) return true;
    if (outer == RingPosition::outside) return false;
    for (const Ring& hole : polygon.holes) {
        if (ring_position(point, hole) == RingPosition::inside) return false;
    }
    return true;
}

bool strictly_inside(LocalPoint point, const Polygon& polygon) {
    if (ring_position(point, polygon.exterior) != RingPosition::inside) return false;
    for (const Ring& hole : polygon.holes) {
        if (ring_position(point, hole) != RingPosition::outside) return false;
    }
    return true;
}

std::optional<LocalPoint> nearest_ring_point(LocalPoint point, const Polygon& polygon) {
    if (!std::isfinite(point.x) || !std::isfinite(point.y)) return std::nullopt;
    const double px = point.x, py = point.y;
    double best_d2 = std::numeric_limits<double>::infinity();
    double best_x = 0, best_y = 0;
    auto visit = [&](const Ring& ring) {
        for (std::size_t i = 0; i < ring.size(); ++i) {
            // A ring of one point is that point; otherwise each edge to the next point.
            const LocalPoint& a = ring[i];
            const LocalPoint& b = ring.size() == 1 ? a : ring[(i + 1) % ring.size()];
            double ax = a.x, ay = a.y;
            double ex = double{b.x} - ax, ey = double{b.y} - ay;
            double length2 = ex * ex + ey * ey;
            double t = length2 > 0 ? ((px - ax) * ex + (py - ay) * ey) / length2 : 0.0;
            t = std::clamp(t, 0.0, 1.0);
            double qx = ax + t * ex, qy = ay + t * ey;
            double d2 = (qx - px) * (qx - px) + (qy - py) * (qy - py);
            if (d2 < best_d2) {
                best_d2 = d2;
                best_x = qx;
                best_y = qy;
            }
        }
    };
    visit(polygon.exterior);
    for (const Ring& hole : polygon.holes) visit(hole);
    if (!std::isfinite(best_d2)) return std::nullopt;
    return LocalPoint{static_cast<float>(best_x), static_cast<float>(best_y)};
}

std::optional<LocalPoint> closest_point(LocalPoint point, const Polygon& polygon) {
    if (in_or_on(point, polygon)) return point;
    return nearest_ring_point(point, polygon);
}

Bounds bounds_of(const Ring& ring) {
    Bounds box;
    if (ring.empty()) return box;
    box = Bounds{ring.front().x, ring.front().y, ring.front().x, ring.front().y};
    for (const LocalPoint& p : ring) {
        box.min_x = std::min(box.min_x, p.x);
        box.min_y = std::min(box.min_y, p.y);
        box.max_x = std::max(box.max_x, p.x);
        box.max_y = std::max(box.max_y, p.y);
    }
    return box;
}

std::vector<Polygon> union_even_odd(const std::vector<Polygon>& parts, const Ring& outline) {
    ClipperLib::Clipper clipper;
    Originals originals;
    for (const Polygon& part : parts) {
        if (!usable_ring(part.exterior)) continue;
        clipper.AddPath(to_clipper(part.exterior, originals), ClipperLib::ptSubject, true);
        for (const Ring& hole : part.holes) {
            if (usable_ring(hole)) clipper.AddPath(to_clipper(hole, originals), ClipperLib::ptSubject, true);
        }
    }
    if (usable_ring(outline)) clipper.AddPath(to_clipper(outline, originals), ClipperLib::ptClip, true);
    ClipperLib::Paths rings;
    clipper.Execute(ClipperLib::ctUnion, rings, ClipperLib::pftEvenOdd, ClipperLib::pftEvenOdd);
    ClipperLib::PolyTree tree;
    strictly_simple(rings, tree);
    std::vector<Polygon> out;
    for (const ClipperLib::PolyNode* outer : tree.Childs) collect_outers(*outer, originals, out);
    return out;
}

std::vector<Polygon> subtract_holes(const Polygon& polygon) {
    Originals originals;
    ClipperLib::Clipper difference;
    difference.AddPath(to_clipper(polygon.exterior, originals), ClipperLib::ptSubject, true);
    for (const Ring& hole : polygon.holes) difference.AddPath(to_clipper(hole, originals), ClipperLib::ptClip, true);
    ClipperLib::Paths rings;
    difference.Execute(ClipperLib::ctDifference, rings, ClipperLib::pftNonZero, ClipperLib::pftNonZero);
    ClipperLib::PolyTree tree;
    strictly_simple(rings, tree);
    std::vector<Polygon> out;
    for (const ClipperLib::PolyNode* outer : tree.Childs) collect_outers(*outer, originals, out);
    return out;
}

double ring_area(const Ring& ring) {
    double twice = 0;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        twice += static_cast<double>(ring[i].x) * ring[i + 1].y - static_cast<double>(ring[i + 1].x) * ring[i].y;
    }
    return twice / 2;
}

bool contains_polyline(const Polygon& polygon, std::span<const LocalPoint> line) {
    if (line.empty() || polygon.exterior.empty()) return false;
    BgPolygon area;
    area.outer().assign(polygon.exterior.begin(), polygon.exterior.end());
    for (const Ring& hole : polygon.holes) area.inners().emplace_back(hole.begin(), hole.end());
    bg::correct(area);
    try {
        bool single_point = true;
        for (const LocalPoint& p : line) single_point = single_point && p == line.front();
        // A polyline of one place is that point: contained when it lies in the interior.
        if (single_point) return bg::within(line.front(), area);
        return bg::within(BgLine(line.begin(), line.end()), area);
    } catch (const bg::exception&) {
        // Geometry the predicate cannot work on contains nothing.
        return false;
    }
}

std::optional<std::string> ring_defect(const Ring& ring) {
    if (!usable_ring(ring)) return "coordinates out of range";
    std::vector<LocalPoint> distinct;
    for (const LocalPoint& p : ring) {
        bool seen = false;
        for (const LocalPoint& q : distinct) seen = seen || q == p;
        if (!seen) distinct.push_back(p);
        if (distinct.size() >= 3) break;
    }
    if (distinct.size() < 3) return "fewer than three distinct points";
    BgPolygon area;
    area.outer().assign(ring.begin(), ring.end());
    bg::correct(area);
    bg::validity_failure_type failure = bg::no_failure;
    if (bg::is_valid(area, failure)) return std::nullopt;
    switch (failure) {
    case bg::failure_few_points: return "fewer than three distinct points";
    case bg::failure_wrong_topological_dimension: return "no area";
    // All points on one line read as a spike.
    case bg::failure_spikes: return ring_area(ring) == 0 ? "no area" : "touches itself";
    // A simple ring can always be turned the right way round; one that cannot
    // crosses itself so that its parts cancel out.
    case bg::failure_wrong_orientation:
    case bg::failure_self_intersections: return "touches or crosses itself";
    case bg::failure_invalid_coordinate: return "coordinates out of range";
    default: return "not a simple ring";
    }
}

}  // namespace quorvex::locator
