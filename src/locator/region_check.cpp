/*
 * Holds a candidate position to the regions of the installed constraint graph by a cost that sums
 * the squared height difference and the squared plane distance to a region, keeping the cheapest
 * region. Each entry point loads one graph snapshot per call and keeps it alive through the
 * returned region pointer, which aliases the graph. Box bounds rule regions out before any ring or
 * polygon test. A point outside its best region is kept, moved onto the region's polygon, only
 * while its squared plane distance stays within that region's max_outer_distance_sq; outer regions
 * keep the point unmoved.
 */
#include "locator/region_check.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "height_datum/height_datum.hpp"
#include "optimizer/vq_rotate.hpp"
#include "util/display_number.hpp"
#include "util/log.hpp"

namespace quorvex::locator {

namespace {

// The starting best cost, so any finite cost beats it; it is also the plane distance used when a
// union polygon gives no nearest ring point.
constexpr float kNoCost = std::numeric_limits<float>::max();

constexpr auto& logger = util::log::logger<"quorvex::locator::constraint">;

// Checked before building debug text, so the formatting and the id list cost nothing when DEBUG is
// off.
bool debugging() { return logger().should_log(spdlog::level::debug); }

std::string num(float value) { return util::display_number(value); }

// The candidate's latitude and longitude projected into the local plane around the graph's center,
// the frame in which it is compared with region polygons and bounds.
LocalPoint candidate_point(const db::PositionData& position, const ConstraintGraph& graph) {
    return geo_to_local(db::Position2d{position.latitude, position.longitude}, graph.center);
}

}  // namespace

std::optional<RegionMatch> constraint_rssi(const db::PositionData& position, float device_height,
                                           float fallback_height, ConstraintKind kind) {
    const bool traced = position.mac == kDiagnosticDevice;
    if (traced) logger().debug("780000000001 dev_height: {}", num(device_height));
    // When apply_height_datum gives nothing, the fallback height is used unchanged.
    const float h = height_datum::apply_height_datum(position, device_height).value_or(fallback_height);
    if (traced) logger().debug("780000000001 height: {}", num(h));

    // One snapshot for the whole call, so a graph installed meanwhile does not mix into this
    // search.
    const auto graph = CONSTRAINT_GRAPH.load();
    const LocalPoint p = candidate_point(position, *graph);

    const Region* best = nullptr;
    float best_cost = kNoCost;
    float best_dh = 0;
    bool best_inside = false;
    // A region's cost is dh squared plus the squared distance to the nearest ring point of its
    // union polygon, zero when inside; e.g. h 3, region height 1, point 2 outside: 4 + 4 = 8.
    auto visit = [&](const Region& region) {
        const float dh = h - region.height;
        const bool inside = in_or_on(p, region.union_polygon);
        float d2 = 0;
        if (!inside) {
            auto nearest = nearest_ring_point(p, region.union_polygon);
            d2 = nearest ? squared_distance(p, *nearest) : kNoCost;
        }
        if (inside && traced) logger().debug("780000000001 r: {} {}", region.id, num(region.height));
        const float cost = dh * dh + d2;
        // Of equal costs the region met first in the table's order wins.
        if (cost < best_cost || (cost == best_cost && best && region.id < best->id)) {
            best_cost = cost;
            best = &region;
            best_dh = dh;
            best_inside = inside;
        }
    };
    // The box bounds a region's cost from below. The region with the lowest
    // bound is measured first, so that the bounds of the others mostly rule
    // them out without a ring test. The diagnostic device has every region
    // measured, in the table's order, for its lines.
    auto bound = [&](const Region& region) {
        const float dh = h - region.height;
        return dh * dh + squared_distance(p, region.bounds);
    };
    // Visiting the lowest-bound region first makes best_cost real before the second loop prunes;
    // that region is skipped there by its address.
    const Region* first = nullptr;
    if (!traced) {
        float lowest = kNoCost;
        for (const auto& [id, region] : graph->regions) {
            if (region.kind != kind) continue;
            const float b = bound(region);
            if (b < lowest) {
                lowest = b;
                first = &region;
            }
        }
        if (first) visit(*first);
    }
    for (const auto& [id, region] : graph->regions) {
        if (region.kind != kind || &region == first) continue;
        if (!traced) {
            const float b = bound(region);
            // A bound above the best cost cannot win; an equal bound could win only on a lower id,
            // so a higher id is skipped as well.
            if (b > best_cost || (b == best_cost && best && region.id > best->id)) continue;
        }
        visit(region);
    }
    // No region of this kind: the point unmoved with no region, which a caller can tell apart from
    // a rejection (nullopt).
    if (!best) return RegionMatch{p, h, nullptr};

    // The squared plane distance alone, the height part taken back out of the cost.
    const float min_distance_2 = best_cost - best_dh * best_dh;
    // The aliasing constructor shares ownership of the whole graph while pointing at the chosen
    // region.
    auto shared = std::shared_ptr<const Region>(graph, best);
    // Inside the union polygon the point is still moved onto the region's own polygon, or left as
    // it is when closest_point gives nothing.
    if (best_inside) return RegionMatch{closest_point(p, best->polygon).value_or(p), h, std::move(shared)};
    if (best->outer) return RegionMatch{p, h, std::move(shared)};
    if (debugging()) {
        logger().debug("min_distance_2: {}  max_outer_distance_2: {}", num(min_distance_2),
                        num(best->max_outer_distance_sq));
    }
    // The region tolerates points this far outside; they are moved onto its polygon.
    if (best->max_outer_distance_sq >= min_distance_2) {
        return RegionMatch{closest_point(p, best->polygon).value_or(p), h, std::move(shared)};
    }
    if (debugging()) {
        std::vector<std::uint16_t> ids;
        ids.reserve(graph->regions.size());
        for (const auto& entry : graph->regions) ids.push_back(entry.first);
        logger().debug("out of region: {}, regions: [{}]", best->id, fmt::join(ids, ", "));
    }
    return std::nullopt;
}

// Unlike constraint_rssi, only the regions listed for the map compete, and the cost measures to
// the closest point of each region's own polygon; a listed id missing from the table is skipped.
std::optional<RegionMatch> constraint_vq(const db::PositionData& position, float device_height,
                                         std::uint16_t map_id) {
    const float fallback = optimizer::get_vq_height(map_id);
    const float h = height_datum::apply_height_datum(position, device_height).value_or(fallback);
    const auto graph = CONSTRAINT_GRAPH.load();
    const LocalPoint p = candidate_point(position, *graph);

    auto listed = graph->map_regions.find(map_id);
    if (listed == graph->map_regions.end()) return RegionMatch{p, h, nullptr};

    const Region* best = nullptr;
    float best_cost = kNoCost;
    float best_dh2 = 0;
    LocalPoint best_point = p;
    for (std::uint16_t id : listed->second) {
        auto found = graph->regions.find(id);
        if (found == graph->regions.end()) continue;
        const Region& region = found->second;
        const float dh = h - region.height;
        const float dh2 = dh * dh;
        // The box bound prunes before the polygon test; only a strictly lower cost replaces the
        // best, so ties go to the region earlier in the map's list.
        if (dh2 + squared_distance(p, region.bounds) >= best_cost) continue;
        const LocalPoint q = closest_point(p, region.polygon).value_or(p);
        const float cost = dh2 + squared_distance(p, q);
        if (cost < best_cost) {
            best_cost = cost;
            best = &region;
            best_dh2 = dh2;
            best_point = q;
        }
    }
    // The map is listed but no listed region was found or none cost below kNoCost: a rejection,
    // unlike an unlisted map.
    if (!best) return std::nullopt;
    const float min_distance = best_cost - best_dh2;
    if (debugging()) {
        logger().debug("map_id: {} min_distance: {}  max_outer_distance_2: {}", map_id, num(min_distance),
                        num(best->max_outer_distance_sq));
    }
    // Negated so a NaN distance rejects as well.
    if (!(best->max_outer_distance_sq >= min_distance)) return std::nullopt;
    return RegionMatch{best_point, h, std::shared_ptr<const Region>(graph, best)};
}

std::shared_ptr<const Region> get_region(std::uint16_t id) { return region_in(CONSTRAINT_GRAPH.load(), id); }

}  // namespace quorvex::locator
