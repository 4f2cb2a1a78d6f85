#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include <boost/geometry/index/rtree.hpp>

#include "db/structs.hpp"
#include "optimizer/geo/fence.hpp"
#include "optimizer/geo/ring.hpp"
#include "util/snapshot.hpp"

// Geofences: which fence holds a located position.
namespace quorvex::optimizer {

struct FenceIndexEntry {
    std::vector<geo::GeoPoint> ring;  // closed; x = longitude, y = latitude; no holes
    geo::GeoBox box;                  // bounds of the points; the whole plane for a fence without points
    std::pair<float, float> band;     // (min, max) height in metres, inclusive
    std::uint16_t id = 0;
};

// The fences in load order and an R*-tree over their boxes whose values are
// (box, position in `entries`). Hits are taken in load order, so that of
// equal distances the fence listed first wins whatever the tree's layout.
struct FenceIndex {
    using Tree = boost::geometry::index::rtree<std::pair<geo::GeoBox, std::uint32_t>,
                                               boost::geometry::index::rstar<16>>;
    std::vector<FenceIndexEntry> entries;
    Tree tree;
};

struct FenceCandidate {
    std::uint16_t id = 0;
    float distance = 0;  // |height - middle of the band|
};

// Absent until `fences` is first loaded; loaded empty is another state.
extern util::Snapshot<std::optional<FenceIndex>> FENCE_INDEX;
// The lists as last loaded from `fences`, `boundaries` and `gps_limiters`, for
// their GET routes; positioning never reads the last two.
extern util::Snapshot<std::vector<geo::Fence>> FENCE_LIST;

// The entry of one fence. A band narrower than 0.1 m (or upside down) and a
// missing band apply at every height. A fence with a coordinate that is not
// finite gets an empty ring: it never holds a point.
FenceIndexEntry polygon_from_points(const geo::Fence& fence);

FenceIndex build_fence_index(const std::vector<geo::Fence>& fences);

// Builds the index outside any lock, swaps it in, then the list.
void load_fence_detector(std::vector<geo::Fence> fences);

std::shared_ptr<const std::vector<geo::Fence>> fence_list();

// The fences among `entries` (in their order) whose band holds `height` and
// whose ring holds `point` strictly inside.
std::vector<FenceCandidate> fence_candidates(std::span<const FenceIndexEntry* const> entries, float height,
                                             const geo::GeoPoint& point);

// Sets `fence` of the position from the loaded index (0 when no fence holds
// it); a position passes unchanged while `fences` was never loaded.
void detect_fence(db::PositionData& position);
void detect_fence(const FenceIndex& index, db::PositionData& position);

}  // namespace quorvex::optimizer
