/*
 * Turns a walkable polygon into a navigation mesh and places query points on it. build_navmesh
 * checks the rings, takes each piece that subtract_holes gives, triangulates it with GEOS's
 * constrained Delaunay triangulation (retrying under other placements of the plane when it fails),
 * maps the corners back to the exact input points and merges them into shared vertices. It then
 * checks that the triangles cover the expected area, links the triangles across shared sides
 * (marking obstacle edges and their corners) and builds the grid that place_point uses. A point
 * that lands in no triangle is snapped to the nearest obstacle edge within reach.
 */
#include "locator/navmesh.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>

#include <geos_c.h>

namespace quorvex::locator {
namespace {

using detail::orient;

// One reentrant GEOS handle for one build. The handler keeps only the latest message, which the
// error texts below append. Copying is deleted because the handler holds `this` and the destructor
// finishes the handle.
struct GeosContext {
    GEOSContextHandle_t handle = GEOS_init_r();
    std::string error;
    GeosContext() {
        GEOSContext_setErrorMessageHandler_r(
            handle, [](const char* message, void* self) { static_cast<GeosContext*>(self)->error = message; }, this);
    }
    ~GeosContext() { GEOS_finish_r(handle); }
    GeosContext(const GeosContext&) = delete;
    GeosContext& operator=(const GeosContext&) = delete;
};

// The handle travels with each pointer because a geometry can only be destroyed through the
// context that made it.
struct GeosDeleter {
    GEOSContextHandle_t handle;
    void operator()(GEOSGeometry* geometry) const { GEOSGeom_destroy_r(handle, geometry); }
};
using GeosGeometry = std::unique_ptr<GEOSGeometry, GeosDeleter>;

struct Corner {
    double x;
    double y;
    bool operator==(const Corner&) const = default;
};
// Hashes the exact bit values, so corners meet in the maps only when both coordinates compare
// equal.
struct CornerHash {
    std::size_t operator()(const Corner& c) const noexcept {
        std::size_t a = std::hash<double>{}(c.x);
        return a ^ (std::hash<double>{}(c.y) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
};

// How the plane is turned (and mirrored) before it goes to the triangulator.
// The triangulator's hole joining fails on a few valid polygons (many holes,
// or corners lined up on axes); the same polygon placed differently joins its
// holes otherwise. Quarter turns and mirror images come first and are exact;
// then turns by angles that line up with nothing.
struct Placement {
    double cos_a = 1;
    double sin_a = 0;
    bool mirror = false;

    // For n below 8, n & 3 picks a quarter turn (0, 90, 180 or 270 degrees) and bit 4 mirrors, so
    // n = 5 sends (x, y) to (-y, -x). From n = 8 the angle is 0.5 + 0.618... * (n - 7) radians
    // (1.118 for n = 8), and n from 12 to 15 are mirrored as well.
    static Placement nth(int n) {
        static constexpr double kQuarter[4][2] = {{1, 0}, {0, 1}, {-1, 0}, {0, -1}};
        Placement p;
        p.mirror = (n & 4) != 0;
        if (n < 8) {
            p.cos_a = kQuarter[n & 3][0];
            p.sin_a = kQuarter[n & 3][1];
        } else {
            double angle = 0.5 + 0.6180339887498949 * (n - 7);
            p.cos_a = std::cos(angle);
            p.sin_a = std::sin(angle);
        }
        return p;
    }

    // Mirrors first, then turns, so that moved corners come from originals by one fixed map.
    Corner apply(Corner c) const {
        double x = mirror ? -c.x : c.x;
        return Corner{cos_a * x - sin_a * c.y, sin_a * x + cos_a * c.y};
    }
};
constexpr int kPlacements = 16;

using CornerMap = std::unordered_map<Corner, Corner, CornerHash>;

// Records each moved corner with the point it came from. try_emplace keeps the first original if
// two points happen to land on the same moved corner.
GEOSGeometry* make_ring(GEOSContextHandle_t h, const Ring& ring, const Placement& placement, CornerMap& placed) {
    GEOSCoordSequence* sequence = GEOSCoordSeq_create_r(h, static_cast<unsigned>(ring.size()), 2);
    for (std::size_t i = 0; i < ring.size(); ++i) {
        Corner original{ring[i].x, ring[i].y};
        Corner moved = placement.apply(original);
        placed.try_emplace(moved, original);
        GEOSCoordSeq_setXY_r(h, sequence, static_cast<unsigned>(i), moved.x, moved.y);
    }
    return GEOSGeom_createLinearRing_r(h, sequence);
}

using VertexIndex = std::unordered_map<Corner, std::uint32_t, CornerHash>;
using CornerTriangle = std::array<Corner, 3>;

// The triangles of one simple piece (with its holes) in the piece's own
// coordinates: the triangulator only ever joins input points, so each of its
// corners maps back to the exact point it was made from.
util::Result<std::vector<CornerTriangle>> triangulate(GeosContext& geos, const Polygon& piece_outline,
                                                      const Placement& placement) {
    GEOSContextHandle_t h = geos.handle;
    CornerMap placed;
    GeosGeometry shell(make_ring(h, piece_outline.exterior, placement, placed), GeosDeleter{h});
    std::vector<GeosGeometry> inner;
    // Every ring is built and owned before any failure is reported, so an early return destroys
    // all of them.
    bool formed = shell != nullptr;
    for (const Ring& hole : piece_outline.holes) {
        inner.emplace_back(make_ring(h, hole, placement, placed), GeosDeleter{h});
        formed = formed && inner.back() != nullptr;
    }
    if (!formed) return util::make_error("cannot form the walkable surface: " + geos.error);
    // The polygon takes the rings over.
    std::vector<GEOSGeometry*> holes;
    for (GeosGeometry& ring : inner) holes.push_back(ring.release());
    GeosGeometry piece(
        GEOSGeom_createPolygon_r(h, shell.release(), holes.data(), static_cast<unsigned>(holes.size())),
        GeosDeleter{h});
    if (!piece) return util::make_error("cannot form the walkable surface: " + geos.error);
    GeosGeometry triangles(GEOSConstrainedDelaunayTriangulation_r(h, piece.get()), GeosDeleter{h});
    if (!triangles) return util::make_error("triangulation failed: " + geos.error);

    std::vector<CornerTriangle> out;
    int count = GEOSGetNumGeometries_r(h, triangles.get());
    for (int i = 0; i < count; ++i) {
        const GEOSGeometry* triangle = GEOSGetGeometryN_r(h, triangles.get(), i);
        const GEOSCoordSequence* sequence = GEOSGeom_getCoordSeq_r(h, GEOSGetExteriorRing_r(h, triangle));
        unsigned size = 0;
        // A closed triangle ring has four coordinates because the first one is repeated at the
        // end.
        if (!sequence || !GEOSCoordSeq_getSize_r(h, sequence, &size) || size != 4) {
            return util::make_error("triangulation gave a piece that is no triangle");
        }
        CornerTriangle corners;
        for (unsigned k = 0; k < 3; ++k) {
            Corner c{};
            GEOSCoordSeq_getXY_r(h, sequence, k, &c.x, &c.y);
            // Exact lookup: a corner the triangulator computed rather than copied fails here,
            // which sends the caller on to the next placement.
            auto original = placed.find(c);
            if (original == placed.end()) return util::make_error("triangulation added a point");
            corners[k] = original->second;
        }
        // Tested on the original coordinates, so a triangle that only had area after the turn is
        // still rejected.
        if (orient(corners[0].x, corners[0].y, corners[1].x, corners[1].y, corners[2].x, corners[2].y) == 0) {
            return util::make_error("triangulation gave a triangle without area");
        }
        out.push_back(corners);
    }
    return out;
}

// Triangles of one simple piece, appended to the mesh with shared vertices;
// returns the area they cover.
util::Result<double> triangulate_piece(GeosContext& geos, const Polygon& piece_outline, VertexIndex& vertex_index,
                                       NavMesh& mesh) {
    // Placements are tried in order 0 to 15 and the first success wins. When all fail, the error
    // of the last one is returned.
    auto result = triangulate(geos, piece_outline, Placement::nth(0));
    for (int n = 1; !result && n < kPlacements; ++n) result = triangulate(geos, piece_outline, Placement::nth(n));
    if (!result) return std::move(result).error();

    double area = 0;
    for (const CornerTriangle& corners : *result) {
        NavMesh::Triangle t;
        for (unsigned k = 0; k < 3; ++k) {
            // The index is shared across pieces, so pieces that touch at a point or a side reuse
            // the same vertex ids, which link_neighbours needs in order to join them.
            auto [it, added] = vertex_index.try_emplace(corners[k], static_cast<std::uint32_t>(mesh.vertices.size()));
            if (added) mesh.vertices.push_back(NavMesh::Vertex{corners[k].x, corners[k].y, false});
            t.v[k] = it->second;
        }
        const auto& a = mesh.vertices[t.v[0]];
        const auto& b = mesh.vertices[t.v[1]];
        const auto& c = mesh.vertices[t.v[2]];
        long double twice = orient(a.x, a.y, b.x, b.y, c.x, c.y);
        // Swapping two corners makes every triangle counter-clockwise, as NavMesh::Triangle
        // requires. Zero is impossible here because triangulate rejected such triangles.
        if (twice < 0) std::swap(t.v[1], t.v[2]);
        area += static_cast<double>(std::fabs(twice)) / 2;
        mesh.triangles.push_back(t);
    }
    return area;
}

// Gives each side a key. For example, side 1 of triangle 2 between vertices 7 and 3 becomes key (3
// << 32) | 7 with value 7.
void link_neighbours(NavMesh& mesh) {
    // Each side as (its two vertices, triangle * 3 + edge); sorted, a side
    // that two triangles share stands next to its twin. A side found more than
    // twice joins none of its triangles.
    std::vector<std::pair<std::uint64_t, std::uint32_t>> sides;
    sides.reserve(mesh.triangles.size() * 3);
    for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
        for (std::uint32_t e = 0; e < 3; ++e) {
            std::uint32_t a = mesh.triangles[t].v[e];
            std::uint32_t b = mesh.triangles[t].v[(e + 1) % 3];
            sides.emplace_back((std::uint64_t{std::min(a, b)} << 32) | std::max(a, b), t * 3 + e);
        }
    }
    std::sort(sides.begin(), sides.end());
    for (std::size_t i = 0; i < sides.size();) {
        std::size_t j = i;
        while (j < sides.size() && sides[j].first == sides[i].first) ++j;
        // Only a group of exactly two joins its triangles. A lone side, or one found three or more
        // times, keeps neighbour -1 and so becomes an obstacle edge below.
        if (j - i == 2) {
            std::uint32_t first = sides[i].second;
            std::uint32_t second = sides[i + 1].second;
            mesh.triangles[first / 3].neighbour[first % 3] = static_cast<std::int32_t>(second / 3);
            mesh.triangles[second / 3].neighbour[second % 3] = static_cast<std::int32_t>(first / 3);
        }
        i = j;
    }
    for (std::uint32_t t = 0; t < mesh.triangles.size(); ++t) {
        for (std::uint32_t e = 0; e < 3; ++e) {
            if (mesh.triangles[t].neighbour[e] >= 0) continue;
            mesh.obstacle_edges.push_back(t * 3 + e);
            // Both ends of an obstacle edge become corners, the only vertices where the search may
            // turn.
            mesh.vertices[mesh.triangles[t].v[e]].corner = true;
            mesh.vertices[mesh.triangles[t].v[(e + 1) % 3]].corner = true;
        }
    }
}

void index_cells(NavMesh& mesh) {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
    for (const auto& v : mesh.vertices) {
        min_x = std::min(min_x, v.x);
        min_y = std::min(min_y, v.y);
        max_x = std::max(max_x, v.x);
        max_y = std::max(max_y, v.y);
    }
    // The 1e-6 floor keeps the division and the cell count finite when all vertices lie on one
    // line.
    double width = std::max(max_x - min_x, 1e-6);
    double height = std::max(max_y - min_y, 1e-6);
    mesh.extent = std::hypot(width, height);
    // About one triangle per cell, at most 1024 cells a side.
    double cell = std::sqrt(width * height / static_cast<double>(std::max<std::size_t>(mesh.triangles.size(), 1)));
    cell = std::max({cell, width / 1024, height / 1024});
    mesh.min_x = min_x;
    mesh.min_y = min_y;
    mesh.cell_size = cell;
    mesh.columns = static_cast<std::uint32_t>(width / cell) + 1;
    mesh.rows = static_cast<std::uint32_t>(height / cell) + 1;

    // Bounding-box cells of one triangle, clamped into the grid.
    auto cell_range = [&](const NavMesh::Triangle& t, std::uint32_t& c0, std::uint32_t& c1, std::uint32_t& r0,
                          std::uint32_t& r1) {
        double lo_x = std::numeric_limits<double>::infinity(), lo_y = lo_x, hi_x = -lo_x, hi_y = -lo_x;
        for (std::uint32_t v : t.v) {
            lo_x = std::min(lo_x, mesh.vertices[v].x);
            lo_y = std::min(lo_y, mesh.vertices[v].y);
            hi_x = std::max(hi_x, mesh.vertices[v].x);
            hi_y = std::max(hi_y, mesh.vertices[v].y);
        }
        auto column = [&](double x) {
            return std::min(mesh.columns - 1, static_cast<std::uint32_t>(std::max(0.0, (x - min_x) / cell)));
        };
        auto row = [&](double y) {
            return std::min(mesh.rows - 1, static_cast<std::uint32_t>(std::max(0.0, (y - min_y) / cell)));
        };
        c0 = column(lo_x);
        c1 = column(hi_x);
        r0 = row(lo_y);
        r1 = row(hi_y);
    };
    // A counting sort. Each cell's count goes one slot ahead, so the prefix sums below turn
    // counts[c] into the start of cell c, and the last entry into the total.
    std::vector<std::uint32_t> counts(static_cast<std::size_t>(mesh.columns) * mesh.rows + 1, 0);
    for (const auto& t : mesh.triangles) {
        std::uint32_t c0, c1, r0, r1;
        cell_range(t, c0, c1, r0, r1);
        for (std::uint32_t r = r0; r <= r1; ++r) {
            for (std::uint32_t c = c0; c <= c1; ++c) ++counts[r * mesh.columns + c + 1];
        }
    }
    for (std::size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
    // cell_start keeps the starts, while counts then serves as a write cursor per cell. Each
    // cursor ends at the next cell's start.
    mesh.cell_start = counts;
    mesh.cell_items.resize(counts.back());
    for (std::uint32_t i = 0; i < mesh.triangles.size(); ++i) {
        std::uint32_t c0, c1, r0, r1;
        cell_range(mesh.triangles[i], c0, c1, r0, r1);
        for (std::uint32_t r = r0; r <= r1; ++r) {
            for (std::uint32_t c = c0; c <= c1; ++c) mesh.cell_items[counts[r * mesh.columns + c]++] = i;
        }
    }
}

// Counter-clockwise triangles hold points left of or on every edge. A point on a shared edge or
// vertex is held by every triangle meeting there.
bool holds(const NavMesh& mesh, const NavMesh::Triangle& t, double x, double y) {
    for (int e = 0; e < 3; ++e) {
        const auto& a = mesh.vertices[t.v[e]];
        const auto& b = mesh.vertices[t.v[(e + 1) % 3]];
        if (orient(a.x, a.y, b.x, b.y, x, y) < 0) return false;
    }
    return true;
}

void locate(const NavMesh& mesh, double x, double y, std::vector<std::uint32_t>& out) {
    out.clear();
    // An empty grid finds nothing.
    if (mesh.columns == 0) return;
    double fx = (x - mesh.min_x) / mesh.cell_size;
    double fy = (y - mesh.min_y) / mesh.cell_size;
    // Points on the far border of the box still belong to the last cells.
    if (!(fx >= 0 && fy >= 0 && fx <= mesh.columns && fy <= mesh.rows)) return;
    std::uint32_t c = std::min(mesh.columns - 1, static_cast<std::uint32_t>(fx));
    // fx equal to columns (the far border) is clamped into the last column.
    std::uint32_t r = std::min(mesh.rows - 1, static_cast<std::uint32_t>(fy));
    std::uint32_t cell = r * mesh.columns + c;
    for (std::uint32_t i = mesh.cell_start[cell]; i < mesh.cell_start[cell + 1]; ++i) {
        std::uint32_t t = mesh.cell_items[i];
        if (holds(mesh, mesh.triangles[t], x, y)) out.push_back(t);
    }
}

}  // namespace

util::Result<NavMesh> build_navmesh(const Polygon& polygon) {
    if (auto defect = ring_defect(polygon.exterior)) return util::make_error("outline: " + *defect);
    for (std::size_t i = 0; i < polygon.holes.size(); ++i) {
        if (auto defect = ring_defect(polygon.holes[i])) {
            return util::make_error("hole " + std::to_string(i) + ": " + *defect);
        }
    }
    NavMesh mesh;
    GeosContext geos;
    VertexIndex vertex_index;
    // The expected area is built from the ring areas of the pieces, independently of the
    // triangles, so a hole that the triangulation filled or a gap that it left shows up as a
    // mismatch.
    double expected = 0;
    double covered = 0;
    for (const Polygon& piece : subtract_holes(polygon)) {
        expected += std::fabs(ring_area(piece.exterior));
        for (const Ring& hole : piece.holes) expected -= std::fabs(ring_area(hole));
        auto area = triangulate_piece(geos, piece, vertex_index, mesh);
        if (!area) return std::move(area).error();
        covered += *area;
    }
    if (mesh.triangles.empty()) return util::make_error("no walkable surface");
    // The allowed error is relative: for an expected 200 square metres it is 0.0002.
    if (std::fabs(covered - expected) > 1e-6 * std::max(expected, 1.0)) {
        return util::make_error("triangulation does not cover the walkable surface");
    }
    link_neighbours(mesh);
    index_cells(mesh);
    return mesh;
}

namespace detail {

bool place_point(const NavMesh& mesh, LocalPoint point, PlacedPoint& out) {
    out.x = point.x;
    out.y = point.y;
    // A non-finite point can neither be located nor projected.
    if (!std::isfinite(out.x) || !std::isfinite(out.y)) return false;
    locate(mesh, out.x, out.y, out.triangles);
    if (!out.triangles.empty()) return true;

    // Reach is 0.1 * 2 = 0.2, so the squared threshold is 0.04. The test d <= best keeps an edge
    // at exactly that distance, and among equally near edges it keeps the last one.
    double reach = static_cast<double>(kPointSearchDelta) * kPointSearchSteps;
    double best = reach * reach;
    bool found = false;
    double best_x = 0, best_y = 0, best_u = 0;
    std::uint32_t best_edge = 0;
    for (std::uint32_t id : mesh.obstacle_edges) {
        const auto& t = mesh.triangles[id / 3];
        const auto& a = mesh.vertices[t.v[id % 3]];
        const auto& b = mesh.vertices[t.v[(id % 3 + 1) % 3]];
        double dx = b.x - a.x, dy = b.y - a.y;
        double u = ((out.x - a.x) * dx + (out.y - a.y) * dy) / (dx * dx + dy * dy);
        // Clamping projects onto the segment rather than its line, so the nearest point may be an
        // end.
        u = std::clamp(u, 0.0, 1.0);
        double qx = a.x + u * dx, qy = a.y + u * dy;
        double d = (qx - out.x) * (qx - out.x) + (qy - out.y) * (qy - out.y);
        if (d <= best) {
            best = d;
            best_x = qx;
            best_y = qy;
            best_u = u;
            best_edge = id;
            found = true;
        }
    }
    if (!found) return false;
    const auto& t = mesh.triangles[best_edge / 3];
    // A clamped projection means the nearest point is the vertex itself: v[e] for u = 0, or v[e +
    // 1] for u = 1.
    if (best_u == 0.0 || best_u == 1.0) {
        // At a vertex: every triangle around it holds the point.
        const auto& v = mesh.vertices[t.v[(best_edge % 3 + (best_u == 0.0 ? 0 : 1)) % 3]];
        out.x = v.x;
        out.y = v.y;
        // Located again from the vertex, so that all triangles around it are found through the
        // grid.
        locate(mesh, out.x, out.y, out.triangles);
    } else {
        // Inside an obstacle edge: only its triangle holds it, even where the
        // rounding of the projection left it a hair outside.
        out.x = best_x;
        out.y = best_y;
        out.triangles.assign(1, best_edge / 3);
    }
    return !out.triangles.empty();
}

}  // namespace detail

}  // namespace quorvex::locator
