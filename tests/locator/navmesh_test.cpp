// Hand-made navigation meshes: detours, cut regions, placement of points just
// off the mesh, straight lines, and outlines that cannot be triangulated.
#include "locator/navmesh.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace quorvex::locator {
namespace {

Ring ring(std::vector<LocalPoint> points) {
    Ring r(points.begin(), points.end());
    close_ring(r);
    return r;
}

Ring box(float x0, float y0, float x1, float y1) { return ring({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}); }

double length(LocalPoint a, LocalPoint b) { return std::hypot(double{b.x} - a.x, double{b.y} - a.y); }

NavMesh mesh_of(Polygon polygon) {
    auto mesh = build_navmesh(polygon);
    EXPECT_TRUE(mesh) << mesh.error().message;
    return mesh ? std::move(mesh).value() : NavMesh{};
}

void expect_points(const std::vector<LocalPoint>& got, const std::vector<LocalPoint>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_NEAR(got[i].x, want[i].x, 1e-5) << "point " << i;
        EXPECT_NEAR(got[i].y, want[i].y, 1e-5) << "point " << i;
    }
}

TEST(NavMesh, WallLeavesADetourThroughTheGap) {
    // A room of 10 m with a wall from the south side up to 8 m; the gap is in the north.
    NavMesh mesh = mesh_of({box(0, 0, 10, 10), {box(4.9f, 0, 5.1f, 8)}});
    LocalPoint from{2, 2}, to{8, 2};
    auto path = mesh_path(mesh, from, to);
    ASSERT_TRUE(path);
    expect_points(path->points, {{4.9f, 8}, {5.1f, 8}, to});
    double expected = length(from, {4.9f, 8}) + length({4.9f, 8}, {5.1f, 8}) + length({5.1f, 8}, to);
    EXPECT_NEAR(path->length, expected, 1e-4);

    // The way back turns at the same corners, in the other order.
    auto back = mesh_path(mesh, to, from);
    ASSERT_TRUE(back);
    expect_points(back->points, {{5.1f, 8}, {4.9f, 8}, from});
    EXPECT_FLOAT_EQ(back->length, path->length);
}

TEST(NavMesh, HoleThatCutsTheRegionLeavesNoPath) {
    NavMesh mesh = mesh_of({box(0, 0, 10, 10), {box(4, 0, 6, 10)}});
    EXPECT_FALSE(mesh_path(mesh, {2, 5}, {8, 5}));
    EXPECT_FALSE(mesh_path(mesh, {8, 1}, {1, 9}));
    // Each side still has its own ways.
    auto left = mesh_path(mesh, {1, 1}, {3, 9});
    ASSERT_TRUE(left);
    EXPECT_NEAR(left->length, length({1, 1}, {3, 9}), 1e-5);
}

TEST(NavMesh, PointsJustOffTheMeshArePlacedOnIt) {
    NavMesh mesh = mesh_of({box(0, 0, 10, 10), {}});
    const struct {
        LocalPoint to;
        bool found;
        LocalPoint placed;
    } cases[] = {
        {{10.15f, 5}, true, {10, 5}},     // 0.15 m east of the east wall: onto the wall
        {{5, -0.19f}, true, {5, 0}},      // 0.19 m south of the south wall
        {{10.1f, 10.1f}, true, {10, 10}},  // 0.14 m off the corner: onto the corner
        {{10.25f, 5}, false, {}},         // 0.25 m off: beyond the reach of two 0.1 m steps
        {{-3, 5}, false, {}},
        {{std::numeric_limits<float>::quiet_NaN(), 5}, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.to.x) + "," + std::to_string(c.to.y));
        auto path = mesh_path(mesh, {5, 5}, c.to);
        ASSERT_EQ(path.has_value(), c.found);
        if (!path) continue;
        expect_points(path->points, {c.placed});
        EXPECT_NEAR(path->length, length({5, 5}, c.placed), 1e-5);
    }
    // The start is placed the same way.
    auto from_outside = mesh_path(mesh, {-0.1f, 5}, {5, 5});
    ASSERT_TRUE(from_outside);
    EXPECT_NEAR(from_outside->length, 5.0, 1e-5);
    EXPECT_FALSE(mesh_path(mesh, {-0.3f, 5}, {5, 5}));
}

TEST(NavMesh, StraightLinesGiveTheDestinationAlone) {
    // One triangle: both points in one convex cell.
    NavMesh triangle = mesh_of({ring({{0, 0}, {10, 0}, {0, 10}}), {}});
    ASSERT_EQ(triangle.triangles.size(), 1u);
    auto inside = mesh_path(triangle, {1, 1}, {3, 2});
    ASSERT_TRUE(inside);
    expect_points(inside->points, {{3, 2}});
    EXPECT_FLOAT_EQ(inside->length, static_cast<float>(std::hypot(2.0, 1.0)));

    // Across many triangles, with a hole well off the line.
    NavMesh room = mesh_of({box(0, 0, 20, 10), {box(8, 6, 12, 9)}});
    auto across = mesh_path(room, {1, 1}, {19, 4});
    ASSERT_TRUE(across);
    expect_points(across->points, {{19, 4}});
    EXPECT_NEAR(across->length, length({1, 1}, {19, 4}), 1e-5);

    // Along the outline, from corner to corner, and to itself.
    auto along = mesh_path(room, {0, 0}, {20, 0});
    ASSERT_TRUE(along);
    expect_points(along->points, {{20, 0}});
    auto still = mesh_path(room, {3, 3}, {3, 3});
    ASSERT_TRUE(still);
    expect_points(still->points, {{3, 3}});
    EXPECT_EQ(still->length, 0.0f);
}

TEST(NavMesh, PathsAlongAndThroughObstacleCorners) {
    // Two pillars in a row: the way grazes both along their common south line.
    NavMesh mesh = mesh_of({box(0, 0, 30, 10), {box(5, 4, 10, 8), box(15, 4, 20, 8)}});
    auto path = mesh_path(mesh, {2, 4}, {28, 4});
    ASSERT_TRUE(path);
    expect_points(path->points, {{28, 4}});
    EXPECT_NEAR(path->length, 26.0, 1e-5);
    // From a pillar's corner round the far side of the other.
    auto round = mesh_path(mesh, {10, 8}, {15, 3});
    ASSERT_TRUE(round);
    EXPECT_NEAR(round->length, length({10, 8}, {15, 3}), 1e-5);
    // Over the pillar and down its nearer side.
    auto blocked = mesh_path(mesh, {7, 9}, {7, 3});
    ASSERT_TRUE(blocked);
    expect_points(blocked->points, {{5, 8}, {5, 4}, {7, 3}});
}

TEST(NavMesh, DegenerateOutlinesAreRefusedWithTheirReason) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        const char* name;
        Polygon polygon;
        std::string reason;
    } cases[] = {
        {"two points", {ring({{0, 0}, {1, 1}}), {}}, "outline: fewer than three distinct points"},
        {"repeated points", {ring({{0, 0}, {1, 1}, {0, 0}, {1, 1}}), {}}, "outline: fewer than three distinct points"},
        {"no area", {ring({{0, 0}, {1, 1}, {2, 2}}), {}}, "outline: no area"},
        {"bow tie", {ring({{0, 0}, {2, 2}, {2, 0}, {0, 2}}), {}}, "outline: touches or crosses itself"},
        {"pinched", {ring({{0, 0}, {2, 0}, {1, 1}, {2, 2}, {0, 2}, {1, 1}}), {}}, "outline: touches"},
        {"not a number", {ring({{0, 0}, {nan, 0}, {1, 1}}), {}}, "outline: coordinates out of range"},
        {"empty", {}, "outline: fewer than three distinct points"},
        {"flat hole", {box(0, 0, 10, 10), {ring({{2, 2}, {3, 3}})}}, "hole 0: fewer than three distinct points"},
    };
    for (const auto& c : cases) {
        auto mesh = build_navmesh(c.polygon);
        ASSERT_FALSE(mesh) << c.name;
        EXPECT_EQ(mesh.error().message.rfind(c.reason, 0), 0u) << c.name << ": " << mesh.error().message;
    }
}

TEST(NavMesh, HolesThatTouchOrOverlapStillGiveAMesh) {
    // Two holes sharing a corner and a third overlapping the second: the
    // walkable surface is the room minus their union.
    NavMesh mesh = mesh_of({box(0, 0, 10, 10), {box(2, 2, 4, 4), box(4, 4, 6, 6), box(5, 5, 7, 7)}});
    double area = 0;
    for (const auto& t : mesh.triangles) {
        const auto& a = mesh.vertices[t.v[0]];
        const auto& b = mesh.vertices[t.v[1]];
        const auto& c = mesh.vertices[t.v[2]];
        area += static_cast<double>(detail::orient(a.x, a.y, b.x, b.y, c.x, c.y)) / 2;
    }
    EXPECT_NEAR(area, 100.0 - 4 - 4 - 3, 1e-9);
    // No way squeezes through the shared corner at (4, 4).
    auto path = mesh_path(mesh, {3.5f, 4.5f}, {4.5f, 3.5f});
    ASSERT_TRUE(path);
    EXPECT_GT(path->length, 2.0f);
}

}  // namespace
}  // namespace quorvex::locator
