// Building the site model: regions from merged outlines and holes, the
// engine-position lists per map, the connector routes between regions and to
// stairs, and the installed snapshots.
#include "locator/constraint_graph.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_lines.hpp"

namespace quorvex::locator {
namespace {

const db::Position2d kCenter{22.5, 113.9};

// Outlines are drawn in metres and stored in degrees, as operators' tools do.
db::Position2d at(float x, float y) {
    db::Position3d p = local_to_geo(LocalPoint{x, y}, 0.0f, kCenter);
    return db::Position2d{p.latitude, p.longitude};
}

db::Position3d at(float x, float y, float z) {
    db::Position3d p = local_to_geo(LocalPoint{x, y}, z, kCenter);
    return p;
}

std::vector<db::Position2d> box(float x0, float y0, float x1, float y1) {
    return {at(x0, y0), at(x1, y0), at(x1, y1), at(x0, y1)};
}

Constraint walkable(std::uint16_t id, std::vector<db::Position2d> points, std::uint16_t map_id = 0,
                    float height = 0, ConstraintKind kind = ConstraintKind::vq) {
    Constraint c;
    c.id = id;
    c.points = std::move(points);
    c.map_id = map_id;
    c.height = height;
    c.kind = kind;
    return c;
}

Constraint hole(std::uint16_t id, std::vector<db::Position2d> points, std::uint16_t map_id = 0) {
    Constraint c = walkable(id, std::move(points), map_id);
    c.hole = true;
    return c;
}

ConstraintConnector connector(std::uint16_t id, std::vector<db::Position3d> points) {
    return ConstraintConnector{id, std::move(points), nlohmann::json::object()};
}

ConstraintGraph build(std::vector<Constraint> constraints, std::vector<ConstraintConnector> connectors = {},
                      std::vector<RssiStair> stairs = {}) {
    return build_constraint_graph(std::move(constraints), std::move(connectors), std::move(stairs), kCenter);
}

std::vector<std::uint16_t> ids(const RegionTable& regions) {
    std::vector<std::uint16_t> out;
    for (const auto& [id, region] : regions) out.push_back(id);
    return out;
}

TEST(ConstraintGraph, NothingToBuildFrom) {
    RssiStair stair;
    stair.id = 1;
    stair.route = {at(0, 0, 0), at(0, 0, 3)};
    ConstraintGraph graph = build({}, {connector(1, {at(0, 0, 0), at(5, 0, 0)})}, {stair});
    EXPECT_TRUE(graph.regions.empty());
    EXPECT_TRUE(graph.map_regions.empty());
    EXPECT_TRUE(graph.region_routes.empty());
    EXPECT_TRUE(graph.stair_routes.empty());
    // Holes alone make no region.
    EXPECT_TRUE(build({hole(1, box(0, 0, 10, 10), 2), hole(2, box(2, 2, 3, 3), 2)}).regions.empty());
}

TEST(ConstraintGraph, OneOutlineIsTakenAsItIsWithTheHolesItContains) {
    Constraint room = walkable(7, box(0, 0, 20, 10), 3, 2.5f, ConstraintKind::vq);
    room.outer = true;
    room.max_speed = 1.5f;
    room.max_outer_distance = 3.0f;
    ConstraintGraph graph = build({room, hole(8, box(5, 4, 8, 6), 3), hole(9, box(18, 4, 25, 6), 3),
                                   hole(10, box(30, 30, 31, 31), 3), hole(11, box(0, 8, 2, 10), 3)});
    ASSERT_EQ(ids(graph.regions), std::vector<std::uint16_t>{7});
    const Region& region = graph.regions.at(7);
    Ring closed;
    for (LocalPoint p : geo_to_local(room.points, kCenter)) closed.push_back(p);
    closed.push_back(closed.front());
    EXPECT_EQ(region.union_polygon, (Polygon{closed, {}}));
    EXPECT_EQ(region.polygon.exterior, closed);
    // The holes inside are taken, also one in a corner against the outline; the
    // one across the edge and the one outside cut nothing.
    ASSERT_EQ(region.polygon.holes.size(), 2u);
    EXPECT_EQ(region.polygon.holes[0].size(), 5u);
    EXPECT_EQ(region.polygon.holes[1][0], geo_to_local(at(0, 8), kCenter));
    EXPECT_EQ(region.kind, ConstraintKind::vq);
    EXPECT_TRUE(region.outer);
    EXPECT_EQ(region.height, 2.5f);
    EXPECT_EQ(region.max_speed, 1.5f);
    EXPECT_EQ(region.max_outer_distance_sq, 9.0f);
    ASSERT_TRUE(region.mesh);
    EXPECT_EQ(graph.map_regions, (MapRegionTable{{3, {7}}}));

    // The mesh goes round the hole.
    auto path = mesh_path(*region.mesh, geo_to_local(at(2, 5), kCenter), geo_to_local(at(11, 5), kCenter));
    ASSERT_TRUE(path);
    EXPECT_EQ(path->points.size(), 3u);
    EXPECT_GT(path->length, 9.0f);
}

TEST(ConstraintGraph, OverlappingOutlinesMergeUnderTheFirst) {
    Constraint a = walkable(1, box(0, 0, 10, 10), 0, 1.0f, ConstraintKind::rssi);
    Constraint b = walkable(2, box(5, 5, 15, 15), 0, 4.0f, ConstraintKind::vq);
    ConstraintGraph graph = build({a, b});
    ASSERT_EQ(ids(graph.regions), std::vector<std::uint16_t>{1});
    const Region& region = graph.regions.at(1);
    EXPECT_EQ(region.kind, ConstraintKind::rssi);
    EXPECT_EQ(region.height, 1.0f);
    EXPECT_EQ(region.union_polygon.exterior.size(), 9u);  // eight corners, closed
    EXPECT_NEAR(std::fabs(ring_area(region.union_polygon.exterior)), 175.0, 1e-3);
    // A region of another kind is not listed for engine positions.
    EXPECT_TRUE(graph.map_regions.empty());
}

TEST(ConstraintGraph, PartsTakeTheMapsConstraintsInListOrder) {
    // The hole comes first in the list, so the first part takes its id and attributes.
    Constraint h = hole(5, box(2, 2, 4, 4), 1);
    h.height = 6.0f;
    ConstraintGraph graph = build({h, walkable(1, box(0, 0, 10, 10), 1), walkable(2, box(20, 0, 30, 10), 1)});
    ASSERT_EQ(ids(graph.regions), (std::vector<std::uint16_t>{1, 5}));
    EXPECT_EQ(graph.regions.at(5).height, 6.0f);
    // Which part is matched with which constraint is the union's order; the hole
    // belongs to whichever part contains it.
    std::size_t holes = graph.regions.at(1).polygon.holes.size() + graph.regions.at(5).polygon.holes.size();
    EXPECT_EQ(holes, 1u);
    ASSERT_EQ(graph.map_regions.count(1), 1u);
    std::vector<std::uint16_t> listed = graph.map_regions.at(1);
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::uint16_t>{1, 5}));
}

TEST(ConstraintGraph, SameIdOnTwoMapsKeepsTheLaterMap) {
    // Maps are built in ascending order; the later region replaces the earlier.
    ConstraintGraph graph = build({walkable(4, box(0, 0, 5, 5), 9, 9.0f), walkable(4, box(0, 0, 5, 5), 2, 2.0f)});
    ASSERT_EQ(ids(graph.regions), std::vector<std::uint16_t>{4});
    EXPECT_EQ(graph.regions.at(4).height, 9.0f);
    EXPECT_EQ(graph.map_regions, (MapRegionTable{{2, {4}}, {9, {4}}}));
}

TEST(ConstraintGraph, DegenerateOutlinesGiveRegionsWithoutMeshAndAWarning) {
    test::LogLines log({"quorvex::locator::constraint"});
    ConstraintGraph graph = build({walkable(1, {at(0, 0), at(5, 5)}, 0),                       // two points
                                   walkable(2, {at(0, 0), at(2, 2), at(2, 0), at(0, 2)}, 1),  // crossing itself
                                   walkable(3, box(0, 0, 5, 5), 2)});
    ASSERT_EQ(ids(graph.regions), (std::vector<std::uint16_t>{1, 2, 3}));
    EXPECT_FALSE(graph.regions.at(1).mesh);
    EXPECT_FALSE(graph.regions.at(2).mesh);
    EXPECT_TRUE(graph.regions.at(3).mesh);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "warning quorvex::locator::constraint: region 1 of map 0 has no navigation mesh: "
                               "outline: fewer than three distinct points",
                               "warning quorvex::locator::constraint: region 2 of map 1 has no navigation mesh: "
                               "outline: touches or crosses itself",
                           }));
}

TEST(ConstraintGraph, UnionPartsBeyondTheConstraintsAreLeftOutWithAWarning) {
    test::LogLines log({"quorvex::locator::constraint"});
    // Even-odd: the bow tie adds two triangles, so two outlines give three parts.
    ConstraintGraph graph =
        build({walkable(1, box(0, 0, 5, 5)), walkable(2, {at(20, 0), at(30, 10), at(30, 0), at(20, 10)})});
    EXPECT_EQ(graph.regions.size(), 2u);
    EXPECT_EQ(log.matching("form 3 parts but the map has 2 constraints").size(), 1u);
}

// Two rooms side by side on the ground floor (ids 4 and 9) and one upstairs (id 7).
std::vector<Constraint> rooms() {
    return {walkable(4, box(0, 0, 10, 10), 0, 0.0f), walkable(9, box(20, 0, 30, 10), 0, 0.0f),
            walkable(7, box(0, 0, 10, 10), 1, 3.0f)};
}

std::vector<LocalPoint3> local(const std::vector<db::Position3d>& points) { return geo_to_local(points, kCenter); }

TEST(ConstraintGraph, ConnectorsBetweenRegionsRunFromTheSmallerId) {
    auto four_to_nine = connector(1, {at(9, 5, 0), at(15, 5, 0), at(21, 5, 0)});
    auto nine_to_four = connector(2, {at(21, 6, 0), at(9, 6, 0)});
    auto within_seven = connector(3, {at(1, 1, 3), at(2, 2, 3.2f)});
    ConstraintGraph graph = build(rooms(), {four_to_nine, nine_to_four, within_seven});
    ASSERT_EQ(graph.region_routes.size(), 2u);
    const auto& between = graph.region_routes.at({4, 9});
    ASSERT_EQ(between.size(), 2u);
    EXPECT_EQ(between[0].points, local(four_to_nine.points));
    std::vector<LocalPoint3> reversed = local(nine_to_four.points);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(between[1].points, reversed);
    EXPECT_NEAR(between[0].length, 12.0f, 1e-4);
    // Both ends in one region: stored reversed under (7, 7); the length counts the height too.
    const auto& inside = graph.region_routes.at({7, 7});
    ASSERT_EQ(inside.size(), 1u);
    EXPECT_EQ(inside[0].points.front().z, 3.2f);
    EXPECT_NEAR(inside[0].length, std::sqrt(2.0f + 0.2f * 0.2f), 1e-5);
    EXPECT_TRUE(graph.stair_routes.empty());
}

TEST(ConstraintGraph, ConnectorEndsMustBeWithinHalfAMetreOfTheRegionsHeight) {
    const struct {
        float z;
        bool in_region;
    } cases[] = {{0.49f, true}, {0.5f, false}, {-0.49f, true}, {-0.5f, false}, {3.2f, false}};
    for (const auto& c : cases) {
        ConstraintGraph graph = build(rooms(), {connector(1, {at(5, 5, c.z), at(25, 5, 0)})});
        EXPECT_EQ(graph.region_routes.count({4, 9}), c.in_region ? 1u : 0u) << c.z;
    }
    // Upstairs the same place belongs to region 7.
    ConstraintGraph upstairs = build(rooms(), {connector(1, {at(5, 5, 3.4f), at(25, 5, 0)})});
    EXPECT_EQ(upstairs.region_routes.count({7, 9}), 1u);
    // On the outline counts as in.
    ConstraintGraph edge = build(rooms(), {connector(1, {at(10, 5, 0), at(20, 5, 0)})});
    EXPECT_EQ(edge.region_routes.count({4, 9}), 1u);
}

TEST(ConstraintGraph, ConnectorsToStairsRunFromTheRegion) {
    RssiStair near_stair, far_stair;
    near_stair.id = 11;
    near_stair.route = {at(50, 50, 0), at(52, 50, 1.5f), at(54, 50, 3)};
    far_stair.id = 12;
    far_stair.route = {at(5000, 0, 0), at(5003, 0, 3)};
    auto out_of_four = connector(1, {at(5, 5, 0), at(40, 45, 1), at(53, 50, 1.4f)});
    auto into_nine = connector(2, {at(4990, 0, 1), at(25, 5, 0)});   // first end in no region
    auto between_stairs = connector(3, {at(50, 50, 0), at(5000, 0, 0)});
    auto too_short = connector(4, {at(5, 5, 0)});
    auto empty = connector(5, {});
    ConstraintGraph graph =
        build(rooms(), {out_of_four, into_nine, between_stairs, too_short, empty}, {near_stair, far_stair});
    ASSERT_EQ(graph.stair_routes.size(), 2u);
    ASSERT_EQ(graph.stair_routes.count({4, 11}), 1u);
    EXPECT_EQ(graph.stair_routes.at({4, 11})[0].points, local(out_of_four.points));
    // However far the stair, the nearest one is taken; the route is turned to start in the region.
    ASSERT_EQ(graph.stair_routes.count({9, 12}), 1u);
    std::vector<LocalPoint3> reversed = local(into_nine.points);
    std::reverse(reversed.begin(), reversed.end());
    EXPECT_EQ(graph.stair_routes.at({9, 12})[0].points, reversed);
    // Connectors of fewer than two points are left out.
    EXPECT_TRUE(graph.region_routes.empty());
}

TEST(ConstraintGraph, InstalledGraphIsOneSnapshot) {
    ConstraintGraph graph = build(rooms(), {connector(1, {at(9, 5, 0), at(21, 5, 0)})});
    install_constraint_graph(std::move(graph));
    auto installed = CONSTRAINT_GRAPH.load();
    EXPECT_EQ(installed->center, kCenter);
    EXPECT_EQ(ids(installed->regions), (std::vector<std::uint16_t>{4, 7, 9}));
    EXPECT_EQ(installed->map_regions.at(0), (std::vector<std::uint16_t>{4, 9}));
    auto region = region_in(installed, 4);
    ASSERT_TRUE(region);
    EXPECT_EQ(region->id, 4);
    EXPECT_EQ(region.get(), &installed->regions.at(4));
    EXPECT_FALSE(region_in(installed, 5));

    install_constraint_graph(build({}));
    auto replaced = CONSTRAINT_GRAPH.load();
    EXPECT_TRUE(replaced->regions.empty());
    EXPECT_TRUE(replaced->region_routes.empty());
    // A reader's snapshot stays whole after the graph was replaced, and so does
    // a region taken out of it once the snapshot itself is let go.
    EXPECT_EQ(installed->regions.size(), 3u);
    EXPECT_EQ(installed->region_routes.size(), 1u);
    installed.reset();
    ASSERT_TRUE(region->mesh);
    EXPECT_TRUE(mesh_path(*region->mesh, {1, 1}, {2, 2}));
}

TEST(ConstraintGraph, ReadersNeverSeeRegionsOfOneBuildWithRoutesOfAnother) {
    // Two builds that differ in every table; a reader loading the graph while
    // the two are installed in turn must find each build's tables together.
    ConstraintGraph first = build(rooms(), {connector(1, {at(9, 5, 0), at(21, 5, 0)})});
    ConstraintGraph second = build({walkable(30, box(0, 0, 10, 10))});
    const std::size_t first_regions = first.regions.size();
    std::atomic<std::size_t> reads{0};
    std::atomic<bool> done{false};
    install_constraint_graph(first);
    std::thread writer([&] {
        // After each install the writer waits for two more reads: the second
        // began after the install, so the reader looks at every build however
        // slowly it is scheduled, while it also reads across the installs.
        for (int i = 0; i < 1000; ++i) {
            install_constraint_graph(i % 2 == 0 ? second : first);
            const std::size_t installed_at = reads;
            while (reads < installed_at + 2) std::this_thread::yield();
        }
        done = true;
    });
    std::size_t mixed = 0, first_seen = 0, second_seen = 0;
    do {
        auto graph = CONSTRAINT_GRAPH.load();
        const bool first_regions_seen = graph->regions.size() == first_regions;
        const bool first_routes_seen = graph->region_routes.size() == 1;
        mixed += first_regions_seen != first_routes_seen;
        (first_regions_seen ? first_seen : second_seen) += 1;
        ++reads;
    } while (!done);
    writer.join();
    EXPECT_GT(first_seen, 0u);
    EXPECT_GT(second_seen, 0u);
    EXPECT_EQ(mixed, 0u);
    install_constraint_graph({});
}

}  // namespace
}  // namespace quorvex::locator
