/*
 * Turns the loaded areas into a triangle index and uses it to give each located position an area
 * and, in most cases, a height. load_height_projector builds one entry per triangle, each carrying
 * its plan-view box, and bulk-loads those boxes into an R*-tree. It then publishes the index and
 * the area list as separate snapshots. project_area_height asks the tree for every box that holds
 * the point and finds the surface height of each hit triangle by barycentric weights. It scores
 * each surface by its vertical distance from the device and keeps the cheapest, or clears area and
 * height when none is close enough.
 */
#include "optimizer/height_projector.hpp"

#include <algorithm>
#include <cmath>

#include <boost/container/small_vector.hpp>
#include <boost/iterator/function_output_iterator.hpp>
#include <boost/geometry.hpp>

namespace quorvex::optimizer {

namespace bgi = boost::geometry::index;

util::Snapshot<std::optional<AreaIndex>> AREA_INDEX;
util::Snapshot<std::vector<geo::Area>> AREA_LIST;

namespace {

// Position 23: a device placed on a stair, which only areas of free height may hold.
constexpr std::uint8_t kStairKind = 23;
constexpr double kDegenerate = 2.220446049250313e-16;

bool finite_box(const geo::GeoBox& box) {
    return std::isfinite(box.min_corner().x()) && std::isfinite(box.min_corner().y()) &&
           std::isfinite(box.max_corner().x()) && std::isfinite(box.max_corner().y());
}

}  // namespace

// Each triangle is copied with its area's id and free_height, so a lookup never has to go back to
// the area.
AreaIndex build_area_index(const std::vector<geo::Area>& areas) {
    AreaIndex index;
    for (const geo::Area& area : areas) {
        for (const db::Triangle3d& triangle : area.data) {
            AreaIndexEntry entry{{triangle.a, triangle.b, triangle.c}, {}, area.id, area.free_height};
            double min_lon = triangle.a.longitude, max_lon = min_lon;
            double min_lat = triangle.a.latitude, max_lat = min_lat;
            for (const db::Position3d& v : {triangle.b, triangle.c}) {
                min_lon = std::min(min_lon, v.longitude);
                max_lon = std::max(max_lon, v.longitude);
                min_lat = std::min(min_lat, v.latitude);
                max_lat = std::max(max_lat, v.latitude);
            }
            // The box comes from the three vertices' longitudes and latitudes, so it matches the
            // point order used in the query.
            entry.box = geo::GeoBox({min_lon, min_lat}, {max_lon, max_lat});
            index.entries.push_back(entry);
        }
    }
    std::vector<std::pair<geo::GeoBox, std::uint32_t>> values;
    values.reserve(index.entries.size());
    // The tree value keeps the entry's position i, so skipping a box leaves entries and positions
    // aligned; a skipped entry simply can never be hit.
    for (std::size_t i = 0; i < index.entries.size(); ++i) {
        // A box that is not finite holds no finite point and would upset the packing.
        if (finite_box(index.entries[i].box)) values.emplace_back(index.entries[i].box, static_cast<std::uint32_t>(i));
    }
    // The range constructor packs the whole tree in one bulk load rather than inserting entries
    // one by one.
    index.tree = AreaIndex::Tree(values.begin(), values.end());
    return index;
}

void load_height_projector(std::vector<geo::Area> areas) {
    AreaIndex index = build_area_index(areas);
    AREA_INDEX.store(std::optional<AreaIndex>(std::move(index)));
    // The areas are moved only after the index is built, because build_area_index reads them by
    // reference.
    AREA_LIST.store(std::move(areas));
}

std::shared_ptr<const std::vector<geo::Area>> area_list() { return AREA_LIST.load(); }

// The weights are solved in (latitude, longitude), with u belonging to p1 and v to p2. Example:
// p0=(0,0) at 1 m, p1=(1,0) at 3 m, p2=(0,1) at 5 m gives det=1. At (0.25,0.25), u=0.25 and
// v=0.25, so surface=1+0.5+1=2.5 m.
std::optional<ProjectionCandidate> triangle_surface_height(const AreaIndexEntry& entry, double latitude,
                                                           double longitude) {
    const auto& [p0, p1, p2] = entry.vertices;
    const double a0 = p0.latitude, b0 = p0.longitude, h0 = p0.height;
    const double a1 = p1.latitude, b1 = p1.longitude, h1 = p1.height;
    const double a2 = p2.latitude, b2 = p2.longitude, h2 = p2.height;
    const double det = (a1 - a0) * (b2 - b0) - (b1 - b0) * (a2 - a0);
    // det is twice the signed plan area in squared degrees; below this absolute threshold the
    // triangle counts as collinear.
    if (std::fabs(det) < kDegenerate) return std::nullopt;
    const double u = ((latitude - a0) * (b2 - b0) - (longitude - b0) * (a2 - a0)) / det;
    // u is tested before v is computed, so a point beyond one edge is rejected early.
    if (u < 0 || u > 1) return std::nullopt;
    const double v = ((a1 - a0) * (longitude - b0) - (b1 - b0) * (latitude - a0)) / det;
    if (v < 0 || u + v > 1) return std::nullopt;
    const double surface = h0 + u * (h1 - h0) + v * (h2 - h0);
    return ProjectionCandidate{entry.area_id, entry.free_height, static_cast<float>(surface), 0.0f};
}

std::optional<std::size_t> select_projection_candidate(std::span<const ProjectionCandidate> candidates) {
    if (candidates.empty()) return std::nullopt;
    std::size_t best = 0;
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        if (candidates[i].cost < candidates[best].cost) best = i;
    }
    return best;
}

void project_area_height(db::PositionData& position) {
    // The shared pointer keeps this index alive for the whole projection even if a reload swaps in
    // another one.
    const auto index = AREA_INDEX.load();
    if (!*index) return;
    project_area_height(**index, position);
}

void project_area_height(const AreaIndex& index, db::PositionData& position) {
    // The reported height is kept before anything is written, since both the cost and the
    // acceptance test use it.
    const float h = position.height;
    boost::container::small_vector<ProjectionCandidate, 8> candidates;
    // A coordinate that is not a number lies in no box.
    if (!std::isnan(position.latitude) && !std::isnan(position.longitude)) {
        boost::container::small_vector<std::uint32_t, 16> hits;
        const geo::GeoPoint point(position.longitude, position.latitude);
        index.tree.query(bgi::intersects(point),
                         boost::make_function_output_iterator([&](const auto& value) { hits.push_back(value.second); }));
        std::sort(hits.begin(), hits.end());
        const bool stair = position.located_by == kStairKind;
        for (std::uint32_t hit : hits) {
            auto candidate = triangle_surface_height(index.entries[hit], position.latitude, position.longitude);
            // A stair position may only take triangles whose area leaves the height free.
            if (!candidate || (stair && !candidate->free_height)) continue;
            // A surface above the device counts double.
            const float d = h - candidate->surface;
            // With h=1.0, a surface at 0.5 costs 0.5, while a surface at 1.5 gives d=-0.5 and
            // costs 1.0.
            candidate->cost = d >= 0 ? d : -2.0f * d;
            candidates.push_back(*candidate);
        }
    }
    const auto best = select_projection_candidate(candidates);
    // The best cost must stay below |h|+0.2. For h=1.0 that means under 1.2; for h=0 it means
    // under 0.2.
    if (best && std::fabs(h) + 0.2f > candidates[*best].cost) {
        const ProjectionCandidate& chosen = candidates[*best];
        position.area = chosen.area_id;
        // An area with free height takes the area id but keeps the device's own height.
        if (!chosen.free_height) position.height = chosen.surface;
        return;
    }
    // This is reached with no candidate, with a cost too large, or with a NaN coordinate; the
    // position is left with no area and height 0.
    position.area = 0;
    position.height = 0.0f;
}

}  // namespace quorvex::optimizer
