/*
 * Decides whether a device's move from its cached position to a new candidate fits the installed
 * site model, and if so returns the walked route and distance. get_constraint_result projects both
 * points into the graph's plane and hands them to a Way. The Way first tries a stair connector
 * when a stair position is given. Otherwise it uses a mesh path within one region, or mesh paths
 * joined by a stored route when the regions differ. Most branches reject the move when its length
 * over the elapsed time exceeds the speed limit.
 */
#include "locator/constraint_result.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include <fmt/format.h>

#include "geometry/geo_point.hpp"
#include "locator/connector_route.hpp"
#include "locator/navmesh.hpp"
#include "util/display_number.hpp"
#include "util/log.hpp"

namespace quorvex::locator {

namespace {

constexpr auto& logger = util::log::logger<"quorvex::locator::constraint">;

std::string num(float value) { return util::display_number(value); }

// Metres per second over the time since the cached position, in 32-bit floats.
// No time passed makes any movement infinitely fast and no movement NaN, which
// passes; a report older than the cache gives a negative speed, which passes too.
float speed_of(float length, std::int64_t ts, const db::PositionCache& cache) {
    // The factor 1000 turns metres per millisecond into metres per second. For example, 5 m over
    // 2000 ms gives 5 / 2000 * 1000 = 2.5.
    const auto dt = static_cast<float>(ts - cache.position.ts);
    return length / dt * 1000.0f;
}

// Logs the branch's line when the movement is too fast.
bool too_fast(float length, float max_speed, std::int64_t ts, const db::PositionCache& cache, const char* line) {
    const float speed = speed_of(length, ts, cache);
    if (!(speed > max_speed)) return false;
    // The debug check skips formatting when debug logging is off. `line` is a runtime format
    // string with two placeholders, the speed and then the limit.
    if (logger().should_log(spdlog::level::debug)) logger().debug(fmt::runtime(line), num(speed), num(max_speed));
    return true;
}

std::optional<MeshPath> path_on(const Region& region, LocalPoint from, LocalPoint to) {
    // A region without a mesh yields no path, which each caller treats as no way through that
    // region.
    if (!region.mesh) return std::nullopt;
    return mesh_path(*region.mesh, from, to);
}

LocalPoint flat(const LocalPoint3& point) { return LocalPoint{point.x, point.y}; }

db::Position3d cached_position(const db::PositionCache& cache) {
    return db::Position3d{cache.position.latitude, cache.position.longitude,
                          static_cast<double>(cache.position.height)};
}

struct Way {
    // Way holds references only; get_constraint_result builds and uses it within one call, while
    // the graph it loaded is still held.
    const ConstraintGraph& graph;
    const Region& region;
    const db::PositionCache& cache;
    LocalPoint p0;
    LocalPoint p1;
    float d = 0;  // straight distance
    std::int64_t ts = 0;
    float height = 0;
    db::Position3d position;

    ConstraintResult straight() const { return ConstraintResult{{}, position, region.id, std::nullopt, d}; }

    // From the cached stair over the connector that reaches the region nearest
    // to the candidate. No speed test: a stair is walked at the stair's pace.
    std::optional<ConstraintResult> stair_way(const StairPosition& stair) const {
        // The connector is looked up by (new region, cached stair) as the one nearest the
        // candidate at its height. A connector of under two points cannot give both ends.
        auto connector = find_connector_route(graph.stair_routes, p1, height, RouteKey{region.id, stair.stair.id});
        if (!connector || connector->points.size() < 2) return std::nullopt;
        const std::vector<LocalPoint3>& points = connector->points;
        const LocalPoint3& a = points.front();  // its end in the region
        const LocalPoint3& b = points.back();   // its end at the stair
        const std::vector<db::Position3d>& stair_route = stair.stair.route;

        // When stair_arrival_index finds no arrival index from these indices, the stair piece
        // stays empty and adds no distance.
        const std::vector<std::int64_t> indices = geometry::indices_at_height(stair_route, a.z);
        print_stair_line(fmt::format("i: {}, indices: {}", stair.index, debug_indices(indices)));
        std::vector<db::Position3d> route;
        if (auto ci = stair_arrival_index(indices, stair_route.size(), a.z, height)) {
            print_stair_line(fmt::format("ci: {}", *ci));
            route = stair_piece(stair_route, stair.index, *ci);
        }
        double stair_distance = 0;
        db::Position3d from = cached_position(cache);
        for (const db::Position3d& point : route) {
            stair_distance += geometry::distance_3d(from, point);
            from = point;
        }

        auto path = path_on(region, flat(a), p1);
        if (!path) return std::nullopt;
        // The total is the stair piece, plus the connector, plus the mesh path to the candidate.
        // For example, 4 m of stair, a 6 m connector and a 3 m path give 13 m.
        const float connected = path->length + connector->length;
        const auto distance = static_cast<float>(stair_distance + connected);
        route.reserve(route.size() + points.size() + path->points.size());
        route.push_back(local_to_geo(b, graph.center));
        // The connector is walked backwards from b, so the decrementing loop pushes the inner
        // points from size-2 down to 1. For example, with points p0..p3 the route gets p3, p2, p1,
        // then a = p0.
        for (std::size_t k = points.size() - 1; k-- > 1;) route.push_back(local_to_geo(points[k], graph.center));
        route.push_back(local_to_geo(a, graph.center));
        append_local_to_geo(path->points, height, route, graph.center);
        return ConstraintResult{std::move(route), position, region.id, std::nullopt, distance};
    }

    std::optional<ConstraintResult> same_region() const {
        if (auto path = path_on(region, p0, p1)) {
            if (too_fast(path->length, region.max_speed, ts, cache, "same retion has path. speed: {}, max_speed: {}")) {
                return std::nullopt;
            }
            ConstraintResult result{{}, position, region.id, std::nullopt, path->length};
            std::span<const LocalPoint> turns(path->points);
            // Every turn but the last is kept, as the destination is dropped in different_region.
            if (!turns.empty()) append_local_to_geo(turns.first(turns.size() - 1), height, result.route, graph.center);
            return result;
        }
        const bool in = in_or_on(p1, region.polygon);
        const bool strictly = strictly_inside(p0, region.polygon);
        // Without a mesh path, the straight line is accepted subject to the speed test, unless the
        // candidate is in or on the region and the cached point lies strictly inside it. A cached
        // point on the edge therefore falls through to the straight line.
        if (in && strictly) {
            // Both ends lie in the region and its mesh joins them by no way.
            logger().debug("region_to_intersects_point: {}, region_to_contains_point0: {}", in, strictly);
            return std::nullopt;
        }
        if (too_fast(d, region.max_speed, ts, cache, "same region no path. speed: {}, max_speed: {}")) {
            return std::nullopt;
        }
        return straight();
    }

    std::optional<ConstraintResult> different_region() const {
        // A cached region id that this graph does not hold is treated like having no previous
        // region.
        auto previous = graph.regions.find(cache.region_id);
        const Region* from = previous != graph.regions.end() ? &previous->second : nullptr;
        if (!from) {
            if (too_fast(d, region.max_speed, ts, cache, "no region_fr. speed: {}, max_speed: {}")) return std::nullopt;
            return straight();
        }
        // A limit that is no number gives way to the other.
        const float max_speed = std::fmax(from->max_speed, region.max_speed);

        // Routes run from the smaller id's region: leaving it, the route whose
        // start lies nearest; entering it, the one whose end lies nearest, turned.
        const bool forward = from->id < region.id;
        // For example, a move from region 7 to region 3 gives forward false and key (3, 7). Each
        // route's last point is compared with the cached point, and the chosen route is reversed
        // so that it runs from 7 to 3.
        const RouteKey key{std::min(from->id, region.id), std::max(from->id, region.id)};
        const float z0 = cache.position.height;
        const Route* best = nullptr;
        if (auto listed = graph.region_routes.find(key); listed != graph.region_routes.end()) {
            float best_d2 = std::numeric_limits<float>::max();
            for (const Route& candidate : listed->second) {
                if (candidate.points.size() < 2) continue;
                const LocalPoint3& end = forward ? candidate.points.front() : candidate.points.back();
                const float dx = end.x - p0.x, dy = end.y - p0.y, dz = end.z - z0;
                const float d2 = dx * dx + dy * dy + dz * dz;
                if (d2 < best_d2) {
                    best_d2 = d2;
                    best = &candidate;
                }
            }
        }
        if (!best) {
            if (too_fast(d, max_speed, ts, cache, "diff region no route. speed: {}, max_speed: {}")) return std::nullopt;
            return straight();
        }
        std::vector<LocalPoint3> points = best->points;
        if (!forward) std::reverse(points.begin(), points.end());
        const LocalPoint3& a = points.front();  // in the previous region
        const LocalPoint3& b = points.back();   // in the new one

        // Both legs need mesh paths: from the cached point to the route's start, and from its end
        // to the candidate. Without either, the move is rejected with no straight fallback.
        auto path1 = path_on(*from, p0, flat(a));
        auto path2 = path_on(region, flat(b), p1);
        if (!path1 || !path2) {
            logger().debug("diff region no path.");
            return std::nullopt;
        }
        // For example, 4 m in the old region, a 10 m route and 2 m in the new region give 16 m,
        // tested against the larger limit.
        const float distance = path1->length + path2->length + best->length;
        std::vector<db::Position3d> route;
        route.reserve(path1->points.size() + points.size() + path2->points.size());
        append_local_to_geo(path1->points, z0, route, graph.center);
        // Starting at k = 1 skips the route's first point a, the point that the first path leads
        // to.
        for (std::size_t k = 1; k < points.size(); ++k) route.push_back(local_to_geo(points[k], graph.center));
        append_local_to_geo(path2->points, height, route, graph.center);
        if (!route.empty()) route.pop_back();  // the destination itself
        if (too_fast(distance, max_speed, ts, cache, "diff region has path. speed: {}, max_speed: {}")) {
            return std::nullopt;
        }
        return ConstraintResult{std::move(route), position, region.id, std::nullopt, distance};
    }
};

}  // namespace

std::optional<ConstraintResult> get_constraint_result(std::shared_ptr<const Region> region,
                                                      const db::PositionCache& cache, LocalPoint point, std::int64_t ts,
                                                      const std::optional<StairPosition>& stair, float height,
                                                      bool has_previous) {
    const auto graph = CONSTRAINT_GRAPH.load();
    const db::Position3d position = local_to_geo(point, height, graph->center);
    std::optional<std::uint16_t> region_id;
    if (region) region_id = region->id;
    // Without a previous position there is nothing to test, so the candidate is accepted with
    // distance 0.
    if (!has_previous) return ConstraintResult{{}, position, region_id, std::nullopt, 0.0f};

    const LocalPoint p0 =
        geo_to_local(db::Position2d{cache.position.latitude, cache.position.longitude}, graph->center);
    const float d = std::sqrt(squared_distance(p0, point));
    // A candidate in no region is accepted at its straight distance, with no speed test.
    if (!region) return ConstraintResult{{}, position, std::nullopt, std::nullopt, d};

    const Way way{*graph, *region, cache, p0, point, d, ts, height, position};
    if (stair) {
        // When no stair way is found, the move is judged by the region tests as if the device had
        // no stair position.
        if (auto result = way.stair_way(*stair)) return result;
    }
    if (cache.region_id == region->id) return way.same_region();
    return way.different_region();
}

}  // namespace quorvex::locator
