/*
 * Holds the installed stair table as a snapshot and places a device on a stair from its beacon
 * readings: the first stair with one of its beacons heard loudly enough is chosen, the report
 * height is made relative to a height datum, and the device is put at the point of the stair's
 * route at that height. route_point_at_height reads a route as rising from foot to head, the order
 * normalise_rssi_stairs gives by reversing routes whose first point is higher than their last.
 * When a previous position exists, a way to the new point is built, either along the same stair
 * from the cached height or from the cached region over a mesh path and a connector onto the
 * stair.
 */
#include "locator/rssi_stair.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <GeographicLib/Geodesic.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "geometry/geo_point.hpp"
#include "height_datum/height_datum.hpp"
#include "json/codec.hpp"
#include "locator/connector_route.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/constraint_result.hpp"
#include "locator/navmesh.hpp"
#include "util/display_number.hpp"
#include "util/log.hpp"

namespace quorvex::locator {

util::Snapshot<std::vector<RssiStair>> RSSI_STAIRS;

// A copy of the whole table, owned by the caller.
std::vector<RssiStair> get_rssi_stairs() { return *RSSI_STAIRS.load(); }

// The first stair with this id, returned as a copy.
std::optional<RssiStair> get_rssi_stair(std::uint16_t id) {
    auto stairs = RSSI_STAIRS.load();
    for (const RssiStair& stair : *stairs) {
        if (stair.id == id) return stair;
    }
    return std::nullopt;
}

void normalise_rssi_stairs(std::vector<RssiStair>& stairs) {
    for (RssiStair& stair : stairs) {
        // Only the two ends are compared, so a route whose middle dips is kept as it is; a route
        // of fewer than two points is left alone.
        if (stair.route.size() >= 2 && stair.route.front().height > stair.route.back().height) {
            std::reverse(stair.route.begin(), stair.route.end());
        }
    }
}

// Nothing for absent text or text that is no JSON list of stairs; an empty JSON list gives an
// empty table.
std::optional<std::vector<RssiStair>> rssi_stairs_from_stored(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto stairs = json::from_json<std::vector<RssiStair>>(*text);
    if (!stairs) return std::nullopt;
    return std::move(stairs).value();
}

void install_rssi_stairs(std::vector<RssiStair> stairs) { RSSI_STAIRS.store(std::move(stairs)); }

namespace {

constexpr auto& logger = util::log::logger<"quorvex::locator::rssi_stair">;

double geodesic_distance(double lat1, double lon1, double lat2, double lon2) {
    // Starts as NaN, and a NaN distance never passes the `distance < best` test.
    double s = std::numeric_limits<double>::quiet_NaN();
    GeographicLib::Geodesic::WGS84().Inverse(lat1, lon1, lat2, lon2, s);
    return s;
}

// The sum of the legs between consecutive points.
double legs(std::span<const db::Position3d> points) {
    double length = 0;
    for (std::size_t k = 1; k < points.size(); ++k) length += geometry::distance_3d(points[k - 1], points[k]);
    return length;
}

}  // namespace

// Stairs are tried in table order; the break stops at a stair's first reading below its threshold,
// so only a leading run of loud readings counts: e.g. readings -60, -85, -62 with threshold -70
// test only the first.
std::optional<RssiStair> find_rssi_stair(std::span<const db::RssiBeacon> beacons) {
    auto stairs = RSSI_STAIRS.load();
    for (const RssiStair& stair : *stairs) {
        for (const db::RssiBeacon& beacon : beacons) {
            if (beacon.rssi < stair.rssi_threshold) break;
            if (std::find(stair.beacons.begin(), stair.beacons.end(), beacon.mac) != stair.beacons.end()) {
                return stair;
            }
        }
    }
    return std::nullopt;
}

std::optional<float> get_justified_height(const RssiStair& stair, float height) {
    auto datums = height_datum::HEIGHT_DATUM_TABLE.load();
    if (datums->empty()) return std::nullopt;
    // With one datum it applies everywhere, and the min_height test is left to stair_locate.
    if (datums->size() == 1) return height - datums->begin()->second.delta;
    // With several datums the stair's foot chooses; a stair without points has none.
    if (stair.route.empty()) return std::nullopt;
    const db::Position3d& foot = stair.route.front();
    const height_datum::HeightDatum* nearest = nullptr;
    double best = std::numeric_limits<double>::infinity();
    // The datum nearest the foot along the WGS84 geodesic; on equal distances the first in table
    // order stays.
    for (const auto& [mac, datum] : *datums) {
        double distance =
            geodesic_distance(datum.position.latitude, datum.position.longitude, foot.latitude, foot.longitude);
        if (distance < best) {
            best = distance;
            nearest = &datum;
        }
    }
    if (!nearest) return std::nullopt;
    const float justified = height - nearest->delta;
    // Negated so a NaN height gives nothing as well.
    if (!(justified >= static_cast<float>(stair.min_height))) return std::nullopt;
    return justified;
}

// Returns the point and the index of its leg's lower point: -1 at or below the foot, the last
// index at or above the head. E.g. heights 0, 3, 6 and height 4.5 give leg 1 with t = 0.5, halfway
// between the second and third points.
std::pair<db::Position3d, std::int64_t> route_point_at_height(const RssiStair& stair, double height) {
    const std::vector<db::Position3d>& route = stair.route;
    // A NaN place at the asked height, given for an empty route or a height that falls in no leg,
    // such as NaN.
    const db::Position3d nowhere{db::kNaN, db::kNaN, height};
    if (route.empty()) return {nowhere, -1};
    const auto n = static_cast<std::int64_t>(route.size());
    if (height <= route.front().height) return {route.front(), -1};
    if (height >= route.back().height) return {route.back(), n - 1};
    for (std::size_t k = 0; k + 1 < route.size(); ++k) {
        const db::Position3d& low = route[k];
        const db::Position3d& high = route[k + 1];
        if (!(low.height <= height && height <= high.height)) continue;
        const double t = (height - low.height) / (high.height - low.height);
        return {db::Position3d{low.latitude + t * (high.latitude - low.latitude),
                               low.longitude + t * (high.longitude - low.longitude), height},
                static_cast<std::int64_t>(k)};
    }
    return {nowhere, -1};
}

// Picks where a connector at height z arrives on the stair: the foot (-1) when listed, the head
// when the last leg's index is listed, else the first listed index when the connector is above the
// device's height and the last one otherwise.
std::optional<std::int64_t> stair_arrival_index(std::span<const std::int64_t> indices, std::size_t route_size,
                                                float z, float height) {
    if (indices.empty()) return std::nullopt;
    auto has = [&](std::int64_t value) { return std::find(indices.begin(), indices.end(), value) != indices.end(); };
    // The first point at the connector's height is the stair's foot, "at or
    // below the first point"; the last point, its head, is "at or above the last".
    if (has(-1)) return -1;
    const auto last_point = static_cast<std::int64_t>(route_size) - 1;
    if (last_point >= 1 && has(last_point - 1)) return last_point;
    return z > height ? indices.front() : indices.back();
}

// Both ends are clamped to -1..n-1 first. Rising, it takes the points after `from` up to `to`;
// falling, from `from` down to just above `to`. E.g. -1 to 2 gives points 0, 1, 2, and 2 to 0
// gives 2, 1; equal ends give nothing.
std::vector<db::Position3d> stair_piece(std::span<const db::Position3d> route, std::int64_t from, std::int64_t to) {
    std::vector<db::Position3d> piece;
    const auto n = static_cast<std::int64_t>(route.size());
    auto clamp = [&](std::int64_t index) { return std::clamp<std::int64_t>(index, -1, n - 1); };
    from = clamp(from);
    to = clamp(to);
    if (from < to) {
        for (std::int64_t k = from + 1; k <= to; ++k) piece.push_back(route[static_cast<std::size_t>(k)]);
    } else {
        for (std::int64_t k = from; k > to; --k) piece.push_back(route[static_cast<std::size_t>(k)]);
    }
    return piece;
}

StairRoute build_stair_route(const RssiStair& stair, const db::Position3d& point, std::int64_t index,
                             float justified_height, const db::PositionCache& cache) {
    StairRoute way;
    if (cache.stair_id == stair.id) {
        // Along the same stair from the cached height.
        const std::int64_t ci = route_point_at_height(stair, cache.position.height).second;
        logger().info("i: {}, ci: {}", index, ci);
        way.route = stair_piece(stair.route, ci, index);
        // The length is the legs within the piece plus the step from its last point to the
        // device's point.
        if (!way.route.empty()) way.length = geometry::distance_3d(point, way.route.back()) + legs(way.route);
        return way;
    }

    // From the cached region over the connector nearest to the cached position.
    const auto graph = CONSTRAINT_GRAPH.load();
    auto region = region_in(graph, cache.region_id);
    // No cached region, or none in the current graph: an empty way of length 0.
    if (!region) return way;
    const LocalPoint p = geo_to_local(db::Position2d{cache.position.latitude, cache.position.longitude}, graph->center);
    auto connector =
        find_connector_route(graph->stair_routes, p, cache.position.height, RouteKey{region->id, stair.id});
    if (!connector) return way;
    print_stair_line("stair route found: " + debug_route(*connector));
    // A connector needs both ends: its first point in the region and its last at height z on the
    // stair.
    if (connector->points.size() < 2) return way;

    const float z = connector->points.back().z;
    const std::vector<std::int64_t> indices = geometry::indices_at_height(stair.route, z);
    print_stair_line(fmt::format("i: {}, indices: {}", index, debug_indices(indices)));
    std::vector<db::Position3d> piece;
    double length = 0;
    // Without an arrival index the stair piece stays empty with length 0, yet the mesh and
    // connector part may still be built.
    if (auto ci = stair_arrival_index(indices, stair.route.size(), z, justified_height)) {
        piece = stair_piece(stair.route, *ci, index);
        if (!piece.empty()) length = legs(piece) + geometry::distance_3d(piece.back(), point);
    }

    const std::vector<LocalPoint3>& points = connector->points;
    const LocalPoint3& a = points.front();  // its end in the region
    std::optional<MeshPath> path;
    if (region->mesh) path = mesh_path(*region->mesh, p, LocalPoint{a.x, a.y});
    // A region without a mesh, or without a path over it, gives only the stair piece.
    if (!path) {
        way.route = std::move(piece);
        way.length = length;
        return way;
    }
    way.length = length + static_cast<double>(path->length + connector->length);
    way.route.reserve(path->points.size() + points.size() + piece.size());
    // Route order: the mesh path at the cached height, the connector's points from its second
    // onward, then the stair piece.
    append_local_to_geo(path->points, cache.position.height, way.route, graph->center);
    for (std::size_t k = 1; k < points.size(); ++k) way.route.push_back(local_to_geo(points[k], graph->center));
    way.route.insert(way.route.end(), piece.begin(), piece.end());
    return way;
}

std::optional<StairCandidate> stair_locate(std::span<const db::RssiBeacon> beacons, float report_height,
                                           const db::PositionCache& cache, bool has_previous,
                                           const db::PositionData& working) {
    // The first matching stair, the readings taken in the caller's order.
    auto stair = find_rssi_stair(beacons);
    // A stair without points has no place to put the device on.
    if (!stair || stair->route.empty()) return std::nullopt;
    auto justified = get_justified_height(*stair, report_height);
    // A height that is no number places the device nowhere.
    if (!justified || !(*justified >= static_cast<float>(stair->min_height))) return std::nullopt;
    logger().info("get_justified_height: {} {}", util::display_number(report_height),
                   util::display_number(*justified));
    const auto [point, index] = route_point_at_height(*stair, *justified);

    StairRoute way;
    // Without a previous position the way stays empty with length 0.
    if (has_previous) way = build_stair_route(*stair, point, index, *justified, cache);

    StairCandidate candidate;
    candidate.position = working;
    candidate.position.latitude = point.latitude;
    candidate.position.longitude = point.longitude;
    candidate.position.height = static_cast<float>(point.height);
    candidate.position.located_by = kStairLocatedBy;
    candidate.position.reliability = stair->reliability;
    // The way's route and length go into the result, together with the stair point and the stair's
    // id.
    candidate.result = ConstraintResult{std::move(way.route), point, std::nullopt, stair->id,
                                        static_cast<float>(way.length)};
    return candidate;
}

// Written straight to stdout with a newline and flushed, outside the logger, so the line appears
// whatever the log level.
void print_stair_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string debug_indices(std::span<const std::int64_t> indices) {
    return fmt::format("[{}]", fmt::join(indices, ", "));
}

}  // namespace quorvex::locator
