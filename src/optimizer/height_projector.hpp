#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/geometry/index/rtree.hpp>

#include "db/coords.hpp"
#include "db/structs.hpp"
#include "optimizer/geo/area.hpp"
#include "optimizer/geo/ring.hpp"
#include "util/snapshot.hpp"

// Heights by area: the surface under or over a located position decides its
// area and, unless the area leaves heights free, its height.
namespace quorvex::optimizer {

// One triangle of one area.
struct AreaIndexEntry {
    std::array<db::Position3d, 3> vertices;  // as listed in the area's data
    geo::GeoBox box;                         // plan-view bounds, x = longitude, y = latitude
    std::uint16_t area_id = 0;
    bool free_height = false;
};

// The triangles in load order and an R*-tree over their boxes whose values
// are (box, position in `entries`). Hits are taken in load order, so that of
// equal costs the triangle listed first wins whatever the tree's layout.
struct AreaIndex {
    using Tree = boost::geometry::index::rtree<std::pair<geo::GeoBox, std::uint32_t>,
                                               boost::geometry::index::rstar<16>>;
    std::vector<AreaIndexEntry> entries;
    Tree tree;
};

struct ProjectionCandidate {
    std::uint16_t area_id = 0;
    bool free_height = false;
    float surface = 0;  // the triangle's height at the point, metres
    float cost = 0;
};

// Absent until `areas` is first loaded; loaded empty is another state.
extern util::Snapshot<std::optional<AreaIndex>> AREA_INDEX;
// The areas as last loaded, for GET /areas.
extern util::Snapshot<std::vector<geo::Area>> AREA_LIST;

// One entry per triangle of every area, bulk-loaded into a new tree.
AreaIndex build_area_index(const std::vector<geo::Area>& areas);

// Builds the index outside any lock, swaps it in, then the list.
void load_height_projector(std::vector<geo::Area> areas);

// The areas as last loaded (shared, never changed).
std::shared_ptr<const std::vector<geo::Area>> area_list();

// The candidate test of one triangle at (lat, lon), degrees: nothing for a
// triangle degenerate in plan view or a point outside it (edges and vertices
// count as inside). The candidate's cost is left 0.
std::optional<ProjectionCandidate> triangle_surface_height(const AreaIndexEntry& entry, double latitude,
                                                           double longitude);

// The least cost; of equal costs the earliest. A NaN cost never replaces.
// Nothing for an empty list.
std::optional<std::size_t> select_projection_candidate(std::span<const ProjectionCandidate> candidates);

// Sets `area` and maybe `height` of the position from the loaded index; a
// position passes unchanged while `areas` was never loaded.
void project_area_height(db::PositionData& position);
void project_area_height(const AreaIndex& index, db::PositionData& position);

}  // namespace quorvex::optimizer
