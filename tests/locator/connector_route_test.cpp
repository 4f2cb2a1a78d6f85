// Choosing the connector a device used between a region and a stair, and the
// one-line text of a route.
#include "locator/connector_route.hpp"

#include <limits>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace quorvex::locator {
namespace {

Route route(std::vector<LocalPoint3> points, float length = 1) { return Route{length, std::move(points)}; }

TEST(ConnectorRoute, NearestRegionEndInThreeDimensions) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    RouteTable table;
    table[{1, 11}] = {
        route({{1, 0, 2}, {1, 0, 5}}, 3),     // 1 m away, 2 m higher
        route({{0, 2, 0}, {0, 9, 3}}, 7),     // 2 m away, level
        route({{0, 1, 0}, {9, 9, 3}}, 9),     // 1 m away, level
        route({{0, -1, 0}, {-9, 9, 3}}, 11),  // as near as the one before: the earlier wins
    };
    table[{1, 12}] = {route({{nan, 0, 0}, {1, 1, 1}}), route({})};
    table[{2, 11}] = {};
    const struct {
        LocalPoint point;
        float z;
        RouteKey key;
        std::optional<float> length;  // identifies the route found
    } cases[] = {
        {{0, 0}, 0, {1, 11}, 9.0f},
        {{0, 0}, 1.5f, {1, 11}, 3.0f},  // 1 + 0.5^2 beats 1 + 1.5^2
        {{0, 0}, 2, {1, 11}, 3.0f},
        {{0, 1.6f}, 0, {1, 11}, 7.0f},
        {{0, 0}, 0, {1, 12}, std::nullopt},  // NaN never wins, a route without points is skipped
        {{0, 0}, 0, {2, 11}, std::nullopt},  // no routes
        {{0, 0}, 0, {3, 11}, std::nullopt},  // no key
    };
    for (const auto& c : cases) {
        auto found = find_connector_route(table, c.point, c.z, c.key);
        ASSERT_EQ(found.has_value(), c.length.has_value()) << c.point.x << "," << c.point.y << "," << c.z;
        if (found) {
            EXPECT_EQ(found->length, *c.length) << c.point.x << "," << c.point.y << "," << c.z;
        }
    }
}

TEST(ConnectorRoute, HeightDecidesBetweenNearAndFarEnds) {
    // Region ends 1 m and 2 m away: the nearer wins until it lies more than
    // sqrt(3) m above or below the device.
    const struct {
        float near_end_height;
        float length;
    } cases[] = {{0.0f, 1}, {1.7f, 1}, {1.75f, 2}, {-1.75f, 2}};
    for (const auto& c : cases) {
        RouteTable table;
        table[{5, 6}] = {route({{1, 0, c.near_end_height}}, 1), route({{-2, 0, 0}}, 2)};
        auto found = find_connector_route(table, {0, 0}, 0, {5, 6});
        ASSERT_TRUE(found);
        EXPECT_EQ(found->length, c.length) << c.near_end_height;
    }
}

TEST(ConnectorRoute, FindsInTheInstalledTable) {
    ConstraintGraph graph;
    graph.stair_routes[{3, 4}] = {route({{1, 1, 0}, {2, 2, 3}}, 4.5f)};
    install_constraint_graph(std::move(graph));
    auto found = find_connector_route({0, 0}, 0, {3, 4});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->length, 4.5f);
    EXPECT_FALSE(find_connector_route({0, 0}, 0, {4, 3}));
    install_constraint_graph({});
    // The copy outlives the table.
    EXPECT_EQ(found->points.size(), 2u);
    EXPECT_FALSE(find_connector_route({0, 0}, 0, {3, 4}));
}

TEST(ConnectorRoute, DebugText) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        Route route;
        std::string text;
    } cases[] = {
        {route({{0, 0, 0}}, 0), "Route { length: 0.0, points: [(POINT(0.0 0.0), 0.0)] }"},
        {route({{1, 2, 0}, {1, 7.5f, 3}}, 12.5f),
         "Route { length: 12.5, points: [(POINT(1.0 2.0), 0.0), (POINT(1.0 7.5), 3.0)] }"},
        {route({}, 3), "Route { length: 3.0, points: [] }"},
        {route({{1e-5f, -2.5e16f, 0.1f}}, 1.1f), "Route { length: 1.1, points: [(POINT(1e-5 -2.5e16), 0.1)] }"},
        {route({{nan, inf, -inf}}, 0.0001f), "Route { length: 0.0001, points: [(POINT(NaN inf), -inf)] }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(debug_route(c.route), c.text);
        EXPECT_EQ(fmt::format("stair route found: {}", c.route), "stair route found: " + c.text);
    }
}

}  // namespace
}  // namespace quorvex::locator
