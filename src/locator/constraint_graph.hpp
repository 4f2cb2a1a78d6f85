#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "db/coords.hpp"
#include "locator/constraint.hpp"
#include "locator/local_plane.hpp"
#include "locator/navmesh.hpp"
#include "locator/polygon.hpp"
#include "locator/rssi_stair.hpp"
#include "util/snapshot.hpp"

// The site model in memory: walkable regions with their navigation meshes and
// the connector routes between regions and stairs, built from the stored
// outlines, connectors and stairs.
namespace quorvex::locator {

struct Region {
    std::uint16_t id = 0;  // of the constraint matched to the region
    ConstraintKind kind = ConstraintKind::vq;
    bool outer = false;
    float height = 0;
    float max_speed = 0;
    float max_outer_distance_sq = 0;
    // One part of the union of the map's walkable outlines, as the union gave it.
    Polygon union_polygon;
    // The exterior of union_polygon with the map's hole outlines that it contains.
    Polygon polygon;
    // Absent when `polygon` cannot be triangulated (the build logs why); no
    // path then leads through the region.
    std::shared_ptr<const NavMesh> mesh;
    // Of union_polygon's exterior (which is also polygon's): no point of either
    // lies outside it, so it bounds every distance to them from below.
    Bounds bounds;
};

// A connector as a way through the plane.
struct Route {
    float length = 0;                 // sum of the 3-D lengths of its legs
    std::vector<LocalPoint3> points;  // z is the height
    bool operator==(const Route&) const = default;
};

// Iteration goes by ascending id, so that whatever depends on it is reproducible.
using RegionTable = std::map<std::uint16_t, Region>;
// Per map, the ids of its regions of kind "vq", in build order.
using MapRegionTable = std::map<std::uint16_t, std::vector<std::uint16_t>>;
// (smaller region id, larger region id) or (region id, stair id).
using RouteKey = std::pair<std::uint16_t, std::uint16_t>;
using RouteTable = std::map<RouteKey, std::vector<Route>>;

struct ConstraintGraph {
    // The centre of the plane the geometry lies in; candidates are taken into
    // the same plane.
    db::Position2d center;
    RegionTable regions;
    MapRegionTable map_regions;
    RouteTable region_routes;  // each route from the smaller id's region to the other
    RouteTable stair_routes;   // each route from its end in the region to its end near the stair
};

// The installed graph: its four tables are replaced together, so a reader that
// loaded it sees regions and routes of one build.
extern util::Snapshot<ConstraintGraph> CONSTRAINT_GRAPH;

// The region stored under `id`, sharing ownership of the graph that holds it
// (valid after the graph is replaced); null when there is none.
std::shared_ptr<const Region> region_in(const std::shared_ptr<const ConstraintGraph>& graph, std::uint16_t id);

// Builds the four tables in the plane around `center`. Never fails: outlines
// that form no region and connectors whose ends match nothing produce nothing.
// Regions whose outline cannot be triangulated get no mesh (with a warning),
// connectors of fewer than two points are left out, and union parts beyond
// the map's number of constraints are left out (with a warning).
ConstraintGraph build_constraint_graph(std::vector<Constraint> constraints,
                                       std::vector<ConstraintConnector> connectors, std::vector<RssiStair> stairs,
                                       const db::Position2d& center);

// Replaces the installed graph, all four tables at once.
void install_constraint_graph(ConstraintGraph graph);

// Builds around `center` and installs, all four tables at once.
void rebuild_constraint_graph(std::vector<Constraint> constraints, std::vector<ConstraintConnector> connectors,
                              std::vector<RssiStair> stairs, const db::Position2d& center);

}  // namespace quorvex::locator
