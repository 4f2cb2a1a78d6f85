#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "db/coords.hpp"
#include "db/position_cache.hpp"
#include "db/structs.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/local_plane.hpp"
#include "locator/rssi_stair.hpp"

// Whether a device can have moved from its cached position to a candidate that
// passed a region check, and the way it took: along its stair and a connector,
// on the region's navigation mesh, or through its previous region and a
// connector; the way's length against the regions' speed limits.
namespace quorvex::locator {

// The device's cached stair and the position index of its cached height there.
struct StairPosition {
    RssiStair stair;
    std::int64_t index = -1;
};

// A feasible movement.
struct ConstraintResult {
    std::vector<db::Position3d> route;  // intermediate points; empty for a straight line
    db::Position3d position;            // the candidate's new place
    std::optional<std::uint16_t> region_id;
    std::optional<std::uint16_t> stair_id;  // set only by the stair candidate
    float distance = 0;                     // metres along the way found, or straight
};

// The stair step's candidate: the report placed on the stair, with its way.
struct StairCandidate {
    db::PositionData position;
    ConstraintResult result;
};

// Nothing: the movement is too fast or no way exists. `region` and `point` come
// from the candidate's RegionMatch, `height` too; `ts` is the candidate's time.
// Without a previous position (`has_previous` false) nothing is tested.
std::optional<ConstraintResult> get_constraint_result(std::shared_ptr<const Region> region,
                                                      const db::PositionCache& cache, LocalPoint point, std::int64_t ts,
                                                      const std::optional<StairPosition>& stair, float height,
                                                      bool has_previous);

}  // namespace quorvex::locator
