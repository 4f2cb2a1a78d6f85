/*
 * Builds the site model from stored outlines, connectors and stairs, and holds the installed copy
 * in CONSTRAINT_GRAPH. Outlines are projected into a plane around a centre and merged per map into
 * polygon parts. Each part becomes a region with the holes it contains and a navigation mesh.
 * Connectors are attached afterwards, as routes between two regions or from a region to the
 * nearest stair. build_regions therefore has to run before assign_connectors, whose end matching
 * reads the region table.
 */
#include "locator/constraint_graph.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

#include "util/log.hpp"

namespace quorvex::locator {

util::Snapshot<ConstraintGraph> CONSTRAINT_GRAPH;

namespace {

constexpr auto& logger = util::log::logger<"quorvex::locator::constraint">;

// Projects the outline into the plane around `center`, then runs it through close_ring, since
// stored outlines need not repeat their first point.
Ring outline_ring(const std::vector<db::Position2d>& points, const db::Position2d& center) {
    std::vector<LocalPoint> local = geo_to_local(points, center);
    Ring ring(local.begin(), local.end());
    close_ring(ring);
    return ring;
}

// The walkable outlines of one map merged in list order; a single outline is
// taken as it is.
std::vector<Polygon> merge_outlines(const std::vector<Ring>& outlines) {
    // front() needs at least one outline, and build_regions only calls this when it has one. Each
    // further outline is folded in by union_even_odd, so overlaps can change the number of parts.
    std::vector<Polygon> parts{Polygon{outlines.front(), {}}};
    for (std::size_t i = 1; i < outlines.size(); ++i) parts = union_even_odd(parts, outlines[i]);
    return parts;
}

void build_regions(const std::vector<Constraint>& constraints, const db::Position2d& center, ConstraintGraph& graph) {
    // The std::set holds each map id once, in ascending order, so maps are built in a reproducible
    // order.
    std::set<std::uint16_t> map_ids;
    for (const Constraint& c : constraints) map_ids.insert(c.map_id);
    for (std::uint16_t map_id : map_ids) {
        std::vector<const Constraint*> list;
        std::vector<Ring> outlines;
        std::vector<std::vector<LocalPoint>> hole_outlines;
        for (const Constraint& c : constraints) {
            if (c.map_id != map_id) continue;
            list.push_back(&c);
            if (c.hole) hole_outlines.push_back(geo_to_local(c.points, center));
            else outlines.push_back(outline_ring(c.points, center));
        }
        if (outlines.empty()) continue;
        std::vector<Polygon> parts = merge_outlines(outlines);
        for (std::size_t k = 0; k < parts.size(); ++k) {
            // Parts and constraints pair up by position, holes included.
            if (k >= list.size()) {
                logger().warn("map {}: the merged outlines form {} parts but the map has {} constraints; the "
                               "parts from {} on are left out",
                               map_id, parts.size(), list.size(), list.size());
                break;
            }
            // The k-th part takes the id, kind and limits of the map's k-th constraint in list
            // order, even when that constraint is a hole. For example, a list of outline A, hole
            // H, outline B that unions into two parts gives the second part H's id.
            const Constraint& matched = *list[k];
            Region region;
            region.id = matched.id;
            region.kind = matched.kind;
            region.outer = matched.outer;
            region.height = matched.height;
            region.max_speed = matched.max_speed;
            // A 2 m limit becomes 4, so later checks can compare squared distances directly.
            region.max_outer_distance_sq = matched.max_outer_distance * matched.max_outer_distance;
            region.union_polygon = std::move(parts[k]);
            // Only the exterior is copied; the union's own holes are dropped and replaced by the
            // map's hole outlines that this part contains.
            region.polygon.exterior = region.union_polygon.exterior;
            region.bounds = bounds_of(region.union_polygon.exterior);
            for (const std::vector<LocalPoint>& hole : hole_outlines) {
                if (!contains_polyline(region.union_polygon, hole)) continue;
                Ring ring(hole.begin(), hole.end());
                close_ring(ring);
                region.polygon.holes.push_back(std::move(ring));
            }
            // A failed triangulation still keeps the region, only without a mesh, so region_of can
            // still place points in it.
            auto mesh = build_navmesh(region.polygon);
            if (mesh) {
                region.mesh = std::make_shared<const NavMesh>(std::move(mesh).value());
            } else {
                logger().warn("region {} of map {} has no navigation mesh: {}", region.id, map_id,
                               mesh.error().message);
            }
            if (matched.kind == ConstraintKind::vq) graph.map_regions[matched.map_id].push_back(matched.id);
            // A later part whose constraint shares this id replaces the earlier region, while
            // map_regions keeps both entries.
            graph.regions.insert_or_assign(matched.id, std::move(region));
        }
    }
}

// Finds the first region by ascending id whose height is within 0.5 m of q.z and whose polygon
// holds the point, boundary included. A NaN height fails the negated comparison and matches no
// region.
const Region* region_of(const RegionTable& regions, const LocalPoint3& q) {
    LocalPoint point{q.x, q.y};
    for (const auto& [id, region] : regions) {
        if (region.polygon.exterior.empty()) continue;
        if (!(std::fabs(region.height - q.z) < 0.5f)) continue;
        if (in_or_on(point, region.polygon)) return &region;
    }
    return nullptr;
}

struct StairPoints {
    std::uint16_t id;
    std::vector<LocalPoint3> points;
};

// Every point of every stair is compared, not just its ends. Ties keep the earlier stair, and an
// empty list gives null.
const StairPoints* nearest_stair(const std::vector<StairPoints>& stairs, const LocalPoint3& q) {
    const StairPoints* best = nullptr;
    float best_d2 = std::numeric_limits<float>::max();
    for (const StairPoints& stair : stairs) {
        for (const LocalPoint3& p : stair.points) {
            float dx = p.x - q.x, dy = p.y - q.y, dz = p.z - q.z;
            float d2 = dx * dx + dy * dy + dz * dz;
            if (d2 < best_d2) {
                best_d2 = d2;
                best = &stair;
            }
        }
    }
    return best;
}

// For example, the points (0,0,0), (3,4,0), (3,4,12) give 5 + 12 = 17. A single point or none
// gives length 0.
Route make_route(std::vector<LocalPoint3> points) {
    Route route;
    for (std::size_t i = 1; i < points.size(); ++i) {
        float dx = points[i].x - points[i - 1].x;
        float dy = points[i].y - points[i - 1].y;
        float dz = points[i].z - points[i - 1].z;
        route.length += std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    route.points = std::move(points);
    return route;
}

void assign_connectors(const std::vector<ConstraintConnector>& connectors, const std::vector<RssiStair>& stairs,
                       const db::Position2d& center, ConstraintGraph& graph) {
    std::vector<StairPoints> stair_points;
    stair_points.reserve(stairs.size());
    for (const RssiStair& stair : stairs) stair_points.push_back({stair.id, geo_to_local(stair.route, center)});

    for (const ConstraintConnector& connector : connectors) {
        // Both ends are taken out separately wherever a route is used.
        if (connector.points.size() < 2) continue;
        std::vector<LocalPoint3> points = geo_to_local(connector.points, center);
        const Region* first = region_of(graph.regions, points.front());
        const Region* last = region_of(graph.regions, points.back());
        if (first && last) {
            // A route between two regions is turned to start in the smaller id's region. When both
            // ends fall in one region the ids are equal, so the route is reversed and stored under
            // (id, id).
            if (first->id >= last->id) std::reverse(points.begin(), points.end());
            RouteKey key{std::min(first->id, last->id), std::max(first->id, last->id)};
            graph.region_routes[key].push_back(make_route(std::move(points)));
        } else if (first) {
            if (const StairPoints* stair = nearest_stair(stair_points, points.back())) {
                graph.stair_routes[{first->id, stair->id}].push_back(make_route(std::move(points)));
            }
        } else if (last) {
            if (const StairPoints* stair = nearest_stair(stair_points, points.front())) {
                std::reverse(points.begin(), points.end());
                graph.stair_routes[{last->id, stair->id}].push_back(make_route(std::move(points)));
            }
        }
    }
}

}  // namespace

ConstraintGraph build_constraint_graph(std::vector<Constraint> constraints,
                                       std::vector<ConstraintConnector> connectors, std::vector<RssiStair> stairs,
                                       const db::Position2d& center) {
    ConstraintGraph graph;
    graph.center = center;
    build_regions(constraints, center, graph);
    assign_connectors(connectors, stairs, center, graph);
    return graph;
}

std::shared_ptr<const Region> region_in(const std::shared_ptr<const ConstraintGraph>& graph, std::uint16_t id) {
    auto found = graph->regions.find(id);
    if (found == graph->regions.end()) return nullptr;
    // The aliasing constructor shares the graph's control block, so the graph stays alive as long
    // as the returned region pointer.
    return std::shared_ptr<const Region>(graph, &found->second);
}

void install_constraint_graph(ConstraintGraph graph) { CONSTRAINT_GRAPH.store(std::move(graph)); }

void rebuild_constraint_graph(std::vector<Constraint> constraints, std::vector<ConstraintConnector> connectors,
                              std::vector<RssiStair> stairs, const db::Position2d& center) {
    install_constraint_graph(
        build_constraint_graph(std::move(constraints), std::move(connectors), std::move(stairs), center));
}

}  // namespace quorvex::locator
