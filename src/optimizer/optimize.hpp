#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/coords.hpp"
#include "db/structs.hpp"
#include "locator/cache/position_cache.hpp"
#include "redis/ops.hpp"

// The last steps of every located position: its area and height, its fence,
// the timed points of its route, then the store and the history.
namespace quorvex::optimizer {

// The locator's result for one report.
struct LocatedPosition {
    db::PositionData position;                         // the device's final position
    std::vector<db::Position3d> route;                 // the path from the previous position, in travel order
    std::optional<locator::PositionCache> previous;    // the device's state before this report
    std::int64_t updated_at = 0;                       // ms; stored as the result's `updated_at`
};

// What the pipeline stores: the completed position and its timed route points.
struct OptimizedPosition {
    db::PositionData position;
    std::vector<db::PositionPath> via;
};

// The part without Redis and sinks: projects the height by area, detects the
// fence, and spreads the time between the previous position and this one over
// the route points in proportion to the distance walked. Points whose share
// truncates to no time are left out. A route whose length is not above zero
// (legs of 0 m, or a coordinate that is not a number) gives no points.
OptimizedPosition optimize_located_position(LocatedPosition located);

// The milliseconds of one route point's share: truncated towards zero,
// saturating at the limits of the type, 0 for NaN.
std::int64_t share_ms(double share);

// optimize_located_position, then each route point to the history sinks as a
// copy of the position at the point's place and time, then the position with
// its points saved in `position_data` (its error dropped) and sent to the
// history sinks. Returns the device's number.
boost::asio::awaitable<std::uint64_t> optimize_position(redis::Store store, bool sse_position,
                                                        LocatedPosition located);

}  // namespace quorvex::optimizer
