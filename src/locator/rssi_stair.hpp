#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/coords.hpp"
#include "db/position_cache.hpp"
#include "db/rssi_beacon.hpp"
#include "db/structs.hpp"
#include "json/record.hpp"
#include "util/snapshot.hpp"

// Stairs: their beacons, their routes between floors, the process-wide stair
// table, and the stair step of the locator, which places a device that hears a
// stair's beacon on that stair.
namespace quorvex::locator {

struct StairCandidate;  // locator/constraint_result.hpp

struct RssiStair {
    std::uint16_t id = 0;
    std::vector<std::uint64_t> beacons;  // beacons mounted on the stair
    // Once saved, the first point is not higher than the last.
    std::vector<db::Position3d> route;
    double min_height = 0;             // metres
    std::int8_t rssi_threshold = 0;    // dBm
    std::uint8_t reliability = 0;
    nlohmann::json extra = nlohmann::json::object();  // unknown keys, written after the six own keys
    bool operator==(const RssiStair&) const = default;
};

inline constexpr std::string_view kRssiStairsKey = "rssi_stairs";

// The located_by code of a position on a stair.
inline constexpr std::uint8_t kStairLocatedBy = 23;

// The stair list of the process; empty until loaded.
extern util::Snapshot<std::vector<RssiStair>> RSSI_STAIRS;

// A copy of the whole list.
std::vector<RssiStair> get_rssi_stairs();

// A copy of the first stair with this id.
std::optional<RssiStair> get_rssi_stair(std::uint16_t id);

// Turns round every route of two or more points that runs downwards (first
// point higher than the last). Level routes, one-point routes and routes whose
// end heights do not compare stay as they are.
void normalise_rssi_stairs(std::vector<RssiStair>& stairs);

// The stored document: a JSON array of stairs, or nothing when the key is
// absent or the text is no such array.
std::optional<std::vector<RssiStair>> rssi_stairs_from_stored(const std::optional<std::string>& text);

// Replaces the table whole; the caller has stored the list first.
void install_rssi_stairs(std::vector<RssiStair> stairs);

// The first stair of the table (a copy) that one of the report's beacons
// selects: each stair's scan of the beacons, in the report's order, stops at
// the first beacon weaker than the stair's threshold.
std::optional<RssiStair> find_rssi_stair(std::span<const db::RssiBeacon> beacons);

// The height relative to the height datums, for the stair (whatever the
// correction switch says): minus the one datum's delta, or with several minus
// the delta of the one nearest the stair's first point, and then only when the
// result reaches the stair's min_height. Nothing without datums, and nothing
// with several for a stair without points.
std::optional<float> get_justified_height(const RssiStair& stair, float height);

// The place of a height on the stair's route and its position index: -1 at or
// below the first point, k between points k and k + 1, n - 1 at or above the
// last. A height that is no number (or an empty route) gives no latitude and
// longitude and index -1.
std::pair<db::Position3d, std::int64_t> route_point_at_height(const RssiStair& stair, double height);

// Where a connector meets the stair, from the indices of the route points at
// the connector's height (indices_at_height, route of `route_size` points): -1
// when the first point is one of them, n - 1 when the last point is, else the
// first index when the connector lies above `height`, the last otherwise.
// Nothing when no point is at that height.
std::optional<std::int64_t> stair_arrival_index(std::span<const std::int64_t> indices, std::size_t route_size,
                                                float z, float height);

// The route points passed moving from position index `from` to `to`, in the
// order of that movement: points from+1 … to going up, from … to+1 going down.
std::vector<db::Position3d> stair_piece(std::span<const db::Position3d> route, std::int64_t from, std::int64_t to);

// The way from the cached position to `point` (position index `index`) on the
// stair, and its length in metres: along the stair from the cached height when
// the cache holds the same stair, else from the cached region over a connector
// onto the stair. Empty when no such way is known.
struct StairRoute {
    std::vector<db::Position3d> route;
    double length = 0;
};
StairRoute build_stair_route(const RssiStair& stair, const db::Position3d& point, std::int64_t index,
                             float justified_height, const db::PositionCache& cache);

// The stair candidate of a report: the working position placed on the stair
// that the beacons select, at the justified height of the report's height,
// with the way from the cached position (none without a previous position).
// Nothing without a stair, a usable height or a route on the stair.
std::optional<StairCandidate> stair_locate(std::span<const db::RssiBeacon> beacons, float report_height,
                                           const db::PositionCache& cache, bool has_previous,
                                           const db::PositionData& working);

// The stair steps' diagnostic lines go to standard output whatever the log level.
void print_stair_line(std::string_view line);

// Indices as [-1, 5].
std::string debug_indices(std::span<const std::int64_t> indices);

}  // namespace quorvex::locator

namespace quorvex::json {

template <>
struct Describe<locator::RssiStair> {
    static constexpr std::string_view name = "RssiStair";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"id", &locator::RssiStair::id},
        Field{"beacons", &locator::RssiStair::beacons},
        Field{"route", &locator::RssiStair::route},
        Field{"min_height", &locator::RssiStair::min_height},
        Field{"rssi_threshold", &locator::RssiStair::rssi_threshold},
        Field{"reliability", &locator::RssiStair::reliability, defaulted},
    };
    static constexpr auto extra = &locator::RssiStair::extra;
};

}  // namespace quorvex::json
