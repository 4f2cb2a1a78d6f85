#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/coords.hpp"
#include "db/position_cache.hpp"
#include "db/structs.hpp"
#include "redis/ops.hpp"

// The last steps of every located position: its area and height, its fence,
// the timed points of its route, then the store and the history.
namespace quorvex::optimizer {

// The locator's result for one report.
struct LocatedPosition {
    db::PositionData position;                         // the device's final position
    std::vector<db::Position3d> route;                 // the path from the previous position, in travel order
    std::optional<db::PositionCache> previous;    // the device's state before this report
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

// optimize_position with its store write handed back rather than sent: the
// position's event is sent, the HSET of `position_data` is `command`, and
// `history` holds the rows for the history sinks in their order (each route
// point as a copy of the position at the point's place and time, then the
// position).
struct PositionSave {
    std::uint64_t mac = 0;
    redis::Command command;
    std::vector<db::PositionData> history;
};
PositionSave prepare_position_save(std::string_view ns, bool sse_position, LocatedPosition located);

// Hands the rows to the history sinks, in order.
boost::asio::awaitable<void> send_history(std::vector<db::PositionData> rows);

// optimize_located_position, then the position with its points saved in
// `position_data` (its error dropped), then its route points and the position
// to the history sinks. Returns the device's number.
boost::asio::awaitable<std::uint64_t> optimize_position(redis::Store store, bool sse_position,
                                                        LocatedPosition located);

}  // namespace quorvex::optimizer
