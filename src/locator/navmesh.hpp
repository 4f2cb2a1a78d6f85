#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "locator/local_plane.hpp"
#include "locator/polygon.hpp"
#include "util/result.hpp"

// The navigation mesh of one walkable region: the constrained triangulation of
// its outline with the holes as obstacles, and exact any-angle shortest paths
// over it.
namespace quorvex::locator {

// A point off the mesh is still placed on it when the mesh lies within
// kPointSearchDelta * kPointSearchSteps of it (at the nearest point of the mesh).
inline constexpr float kPointSearchDelta = 0.1f;
inline constexpr int kPointSearchSteps = 2;

struct NavMesh {
    struct Vertex {
        double x = 0;
        double y = 0;
        bool corner = false;  // touches an obstacle edge, so a shortest path may turn here
    };
    // Counter-clockwise; edge i runs from v[i] to v[(i + 1) % 3] and
    // neighbour[i] is the triangle across it, or -1 for an obstacle edge.
    struct Triangle {
        std::array<std::uint32_t, 3> v{};
        std::array<std::int32_t, 3> neighbour{-1, -1, -1};
    };

    std::vector<Vertex> vertices;
    std::vector<Triangle> triangles;

    // Uniform grid over the bounding box for point location: the triangles
    // whose bounding box meets cell c are cell_items[cell_start[c] .. cell_start[c + 1]).
    double min_x = 0;
    double min_y = 0;
    double cell_size = 1;
    std::uint32_t columns = 0;
    std::uint32_t rows = 0;
    std::vector<std::uint32_t> cell_start;
    std::vector<std::uint32_t> cell_items;
    // Obstacle edges as triangle * 3 + edge, for placing points just off the mesh.
    std::vector<std::uint32_t> obstacle_edges;
    // Length of the bounding box's diagonal; scales the search's tolerances.
    double extent = 1;
};

// Triangulates the polygon (exterior ring as boundary, hole rings as obstacles;
// holes may touch each other or the boundary, and may cut the polygon in
// pieces). A ring that is degenerate (see ring_defect) or a triangulation that
// fails gives an error naming the reason.
util::Result<NavMesh> build_navmesh(const Polygon& polygon);

struct MeshPath {
    float length = 0;
    // From the first turn up to and including the destination; the start is not in it.
    std::vector<LocalPoint> points;
};

// The shortest path between two points of the mesh, or nothing when a point
// lies off the mesh (beyond the placement tolerance) or no path joins them.
// When both lie in one triangle the path is the destination alone.
std::optional<MeshPath> mesh_path(const NavMesh& mesh, LocalPoint from, LocalPoint to);

namespace detail {

// Where a path query starts or ends: the point as placed on the mesh and the
// triangles that hold it (several when it lies on an edge or a vertex).
struct PlacedPoint {
    double x = 0;
    double y = 0;
    std::vector<std::uint32_t> triangles;
};

// Locates a point, placing it on the mesh when it lies just off it; false when
// the mesh is farther away than the placement tolerance.
bool place_point(const NavMesh& mesh, LocalPoint point, PlacedPoint& out);

// Twice the signed area of (a, b, c), exact for coordinates that are 32-bit floats.
inline long double orient(double ax, double ay, double bx, double by, double cx, double cy) {
    long double abx = static_cast<long double>(bx) - ax;
    long double aby = static_cast<long double>(by) - ay;
    long double acx = static_cast<long double>(cx) - ax;
    long double acy = static_cast<long double>(cy) - ay;
    return abx * acy - aby * acx;
}

}  // namespace detail

}  // namespace quorvex::locator
