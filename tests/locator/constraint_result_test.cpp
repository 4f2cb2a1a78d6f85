// Whether a device can have moved to a candidate, on real meshes: detours
// around a wall, ways through two regions and a connector, the stair way, and
// every branch's DEBUG line.
#include "locator/constraint_result.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "locator/region_check.hpp"
#include "locator/site_fixture.hpp"
#include "support/log_lines.hpp"

namespace quorvex::locator {
namespace {

using namespace site;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

const std::string kDebug = "debug quorvex::locator::constraint: ";

db::PositionCache cache_at(float x, float y, float height, std::int64_t ts, std::uint16_t region_id,
                       std::uint16_t stair_id = 0) {
    db::PositionCache cache;
    cache.position = position_at(x, y, height, ts);
    cache.region_id = region_id;
    cache.stair_id = stair_id;
    return cache;
}

void expect_route(const std::vector<db::Position3d>& route, const std::vector<db::Position3d>& expected) {
    ASSERT_EQ(route.size(), expected.size());
    for (std::size_t i = 0; i < route.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(route[i].latitude, expected[i].latitude, 1e-9);
        EXPECT_NEAR(route[i].longitude, expected[i].longitude, 1e-9);
        EXPECT_NEAR(route[i].height, expected[i].height, 1e-5);
    }
}

// A square room with a wall down its middle, open at both ends.
std::vector<Constraint> walled_room() {
    return {region(1, box(0, 0, 20, 20), 0), hole(2, box(9, 2, 11, 18), 0)};
}

TEST(MovementFeasibility, DetourAroundAWall) {
    Installed installed(walled_room());
    auto room = get_region(1);
    ASSERT_TRUE(room);
    const db::PositionCache cache = cache_at(5, 12, 0, 0, 1);
    {
        // (5,12) to (15,12) around the wall's north end is 16.42 m: 3.28 m/s in 5 s.
        test::LogLines log({"quorvex::locator::constraint"});
        EXPECT_FALSE(get_constraint_result(room, cache, {15, 12}, 5000, std::nullopt, 0, true));
        EXPECT_THAT(log.lines(),
                    ElementsAre(MatchesRegex(kDebug + "same retion has path\\. speed: 3\\.284[0-9]*, max_speed: 3")));
    }
    test::LogLines log({"quorvex::locator::constraint"});
    auto result = get_constraint_result(room, cache, {15, 12}, 6000, std::nullopt, 1.5f, true);
    ASSERT_TRUE(result);
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_NEAR(result->distance, 2 * std::sqrt(52.0) + 2, 1e-4);
    EXPECT_EQ(result->region_id, 1);
    EXPECT_FALSE(result->stair_id);
    // The turns, at the candidate's height; the destination is the position.
    expect_route(result->route, {at(9, 18, 1.5f), at(11, 18, 1.5f)});
    expect_route({result->position}, {at(15, 12, 1.5f)});
}

TEST(MovementFeasibility, WithoutPreviousPositionOrRegionNothingIsTested) {
    Installed installed(walled_room());
    auto room = get_region(1);
    const db::PositionCache cache = cache_at(5, 12, 0, 0, 1);
    test::LogLines log({"quorvex::locator::constraint"});
    // However far, however fast.
    auto fresh = get_constraint_result(room, cache, {15, 12}, 1, std::nullopt, 0, false);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->route.empty());
    EXPECT_EQ(fresh->distance, 0.0f);
    EXPECT_EQ(fresh->region_id, 1);
    auto no_region = get_constraint_result(nullptr, cache, {5, 1012}, 1, std::nullopt, 0, true);
    ASSERT_TRUE(no_region);
    EXPECT_FALSE(no_region->region_id);
    EXPECT_EQ(no_region->distance, 1000.0f);
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(MovementFeasibility, SameRegionWithoutPath) {
    // A wall across the whole room leaves two halves the mesh cannot join.
    Installed installed({region(1, box(0, 0, 20, 20), 0), hole(2, box(9, 0, 11, 20), 0)});
    auto room = get_region(1);
    ASSERT_TRUE(room);
    ASSERT_EQ(room->polygon.holes.size(), 1u);
    const struct {
        const char* what;
        float x0, y0;
        std::int64_t ts;
        bool present;
        std::string line;
    } cases[] = {
        {"both inside, no way", 5, 10, 100000, false,
         kDebug + "region_to_intersects_point: true, region_to_contains_point0: true"},
        {"from the outline: the straight speed decides, slow", 0, 10, 6000, true, ""},
        {"from the outline: the straight speed decides, fast", 0, 10, 1000, false,
         kDebug + "same region no path. speed: 15, max_speed: 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogLines log({"quorvex::locator::constraint"});
        auto result = get_constraint_result(room, cache_at(c.x0, c.y0, 0, 0, 1), {15, 10}, c.ts, std::nullopt, 0, true);
        ASSERT_EQ(result.has_value(), c.present);
        if (result) {
            EXPECT_TRUE(result->route.empty());
            EXPECT_EQ(result->distance, 15.0f);
        }
        if (c.line.empty()) EXPECT_THAT(log.lines(), IsEmpty());
        else EXPECT_THAT(log.lines(), ElementsAre(c.line));
    }
}

// Rooms at heights 0 (id 10) and 4 (id 20) joined by a sloping connector, and
// a room (id 30) with no connector.
std::vector<Constraint> two_floors() {
    std::vector<Constraint> site{region(10, box(0, 0, 20, 10), 10), region(20, box(40, 0, 60, 10), 20),
                                 region(30, box(0, 50, 20, 60), 30)};
    site[1].height = 4;
    site[2].max_speed = 5;
    return site;
}

const std::vector<db::Position3d> kRamp{at(19.5f, 5, 0), at(30, 9, 2), at(40.5f, 5, 4)};

TEST(MovementFeasibility, ThroughAConnectorBetweenTwoRegions) {
    // 4.5 m + 2 x 11.41 m on the ramp + 4.5 m: 31.83 m, where the straight line is 30 m.
    const float expected = 9.0f + 2 * std::sqrt(10.5f * 10.5f + 16.0f + 4.0f);
    std::vector<db::Position3d> reversed_ramp(kRamp.rbegin(), kRamp.rend());
    for (const auto& ramp : {kRamp, reversed_ramp}) {
        SCOPED_TRACE(ramp.front().height == 0 ? "stored from the lower room" : "stored from the upper room");
        Installed installed(two_floors(), {connector(1, ramp)});
        auto upper = get_region(20);
        auto lower = get_region(10);
        {
            test::LogLines log({"quorvex::locator::constraint"});
            EXPECT_FALSE(get_constraint_result(upper, cache_at(15, 5, 0, 0, 10), {45, 5}, 10300, std::nullopt, 4, true));
            EXPECT_THAT(log.lines(), ElementsAre(MatchesRegex(
                                         kDebug + "diff region has path\\. speed: 3\\.08[0-9]*, max_speed: 3")));
        }
        auto up = get_constraint_result(upper, cache_at(15, 5, 0, 0, 10), {45, 5}, 10700, std::nullopt, 4, true);
        ASSERT_TRUE(up);
        EXPECT_NEAR(up->distance, expected, 1e-4);
        EXPECT_EQ(up->region_id, 20);
        expect_route(up->route, {at(19.5f, 5, 0), at(30, 9, 2), at(40.5f, 5, 4)});
        // The way back takes the same connector the other way round.
        auto down = get_constraint_result(lower, cache_at(45, 5, 4, 0, 20), {15, 5}, 10700, std::nullopt, 0, true);
        ASSERT_TRUE(down);
        EXPECT_NEAR(down->distance, expected, 1e-4);
        expect_route(down->route, {at(40.5f, 5, 4), at(30, 9, 2), at(19.5f, 5, 0)});
    }
}

TEST(MovementFeasibility, DifferentRegionBranches) {
    Installed installed(two_floors(), {connector(1, kRamp)});
    auto upper = get_region(20);
    auto other = get_region(30);
    const struct {
        const char* what;
        std::shared_ptr<const Region> region;
        db::PositionCache cache;
        LocalPoint point;
        std::int64_t ts;
        bool present;
        std::string line;
    } cases[] = {
        // No connector: the straight 50 m against the larger limit (5).
        {"no route, slow enough", other, cache_at(10, 5, 0, 0, 10), {10, 55}, 10000, true, ""},
        {"no route, too fast", other, cache_at(10, 5, 0, 0, 10), {10, 55}, 8000, false,
         kDebug + "diff region no route. speed: 6.25, max_speed: 5"},
        // The previous region is gone: the new region's own limit.
        {"no previous region", other, cache_at(10, 5, 0, 0, 99), {10, 55}, 5000, false,
         kDebug + "no region_fr. speed: 10, max_speed: 5"},
        {"no previous region, slow", upper, cache_at(15, 5, 0, 0, 99), {45, 5}, 10000, true, ""},
        // The cached position lies off the previous region's mesh.
        {"no path", upper, cache_at(15, 30, 0, 0, 10), {45, 5}, 100000, false, kDebug + "diff region no path."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::LogLines log({"quorvex::locator::constraint"});
        auto result = get_constraint_result(c.region, c.cache, c.point, c.ts, std::nullopt, 0, true);
        ASSERT_EQ(result.has_value(), c.present);
        if (result) {
            EXPECT_TRUE(result->route.empty());
        }
        if (c.line.empty()) EXPECT_THAT(log.lines(), IsEmpty());
        else EXPECT_THAT(log.lines(), ElementsAre(c.line));
    }
}

// A stair of four steps west of the lower room, 1 m apart and 1 m up each,
// joined to the room by a level connector from (0.5,5) to its foot.
RssiStair west_stair() {
    RssiStair stair;
    stair.id = 7;
    stair.beacons = {700};
    stair.rssi_threshold = -70;
    for (int k = 0; k < 4; ++k) stair.route.push_back(at(-5.0f - static_cast<float>(k), 5, static_cast<float>(k)));
    return stair;
}

TEST(MovementFeasibility, StairWayDownIntoARegion) {
    RssiStair stair = west_stair();
    Installed installed(two_floors(), {connector(2, {at(0.5f, 5, 0), at(-2, 5, 0), at(-5, 5, 0)})}, {stair});
    auto lower = get_region(10);
    // The device stood at the stair's head (index 3); it is now in the room, far
    // too fast for a speed test, which the stair way has none of.
    db::PositionCache cache;
    cache.position = db::PositionData{};
    cache.position.latitude = stair.route[3].latitude;
    cache.position.longitude = stair.route[3].longitude;
    cache.position.height = 3;
    cache.stair_id = 7;
    test::LogLines log({"quorvex::locator::constraint"});
    ::testing::internal::CaptureStdout();
    auto result = get_constraint_result(lower, cache, {5, 5}, 1, StairPosition{stair, 3}, 0, true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "i: 3, indices: [-1]\nci: -1\n");
    ASSERT_TRUE(result);
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_EQ(result->region_id, 10);
    // Points 3, 2, 1, 0 of the stair, the connector from its stair end, then
    // the mesh path ending at the destination.
    expect_route(result->route, {stair.route[3], stair.route[2], stair.route[1], stair.route[0], at(-5, 5, 0),
                                 at(-2, 5, 0), at(0.5f, 5, 0), at(5, 5, 0)});
    // Three steps of sqrt(2) m, the 5.5 m connector and 4.5 m in the room.
    EXPECT_NEAR(result->distance, 3 * std::sqrt(2.0) + 5.5 + 4.5, 5e-3);

    // A stair with no point at the connector's height: no stair piece, no "ci" line.
    RssiStair high = stair;
    for (auto& point : high.route) point.height += 1;
    ::testing::internal::CaptureStdout();
    result = get_constraint_result(lower, cache, {5, 5}, 1, StairPosition{high, 3}, 0, true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "i: 3, indices: []\n");
    ASSERT_TRUE(result);
    expect_route(result->route, {at(-5, 5, 0), at(-2, 5, 0), at(0.5f, 5, 0), at(5, 5, 0)});
    EXPECT_NEAR(result->distance, 10.0, 1e-4);
}

TEST(MovementFeasibility, StairWayWithoutConnectorFallsBackToTheRegionTests) {
    RssiStair stair = west_stair();
    Installed installed(two_floors(), {}, {stair});
    auto lower = get_region(10);
    ::testing::internal::CaptureStdout();
    auto result = get_constraint_result(lower, cache_at(2, 5, 0, 0, 10, 7), {5, 5}, 10000, StairPosition{stair, 3}, 0,
                                        true);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->distance, 3.0f);
}

TEST(StairIndices, ArrivalIndexAndPieces) {
    const struct {
        std::vector<std::int64_t> indices;
        std::size_t route_size;
        float z, height;
        std::optional<std::int64_t> ci;
    } arrivals[] = {
        {{}, 4, 0, 0, std::nullopt},
        {{2, -1}, 4, 0, 5, -1},  // the first point: at or below it
        {{0, 2}, 4, 0, 5, 3},    // the last point (index n - 2): at or above it
        {{0, 1}, 4, 5, 0, 0},    // above the device: the first
        {{0, 1}, 4, 0, 5, 1},    // otherwise the last
        {{0, 1}, 4, 5, 5, 1},
    };
    for (const auto& a : arrivals) EXPECT_EQ(stair_arrival_index(a.indices, a.route_size, a.z, a.height), a.ci);

    std::vector<db::Position3d> route;
    for (int k = 0; k < 4; ++k) route.push_back(db::Position3d{0, 0, static_cast<double>(k)});
    auto heights = [](const std::vector<db::Position3d>& piece) {
        std::vector<double> out;
        for (const auto& p : piece) out.push_back(p.height);
        return out;
    };
    EXPECT_EQ(heights(stair_piece(route, 1, 3)), (std::vector<double>{2, 3}));
    EXPECT_EQ(heights(stair_piece(route, 3, 1)), (std::vector<double>{3, 2}));
    EXPECT_EQ(heights(stair_piece(route, 3, -1)), (std::vector<double>{3, 2, 1, 0}));
    EXPECT_EQ(heights(stair_piece(route, -1, 3)), (std::vector<double>{0, 1, 2, 3}));
    EXPECT_TRUE(stair_piece(route, 2, 2).empty());
    EXPECT_EQ(heights(stair_piece(route, 7, -9)), (std::vector<double>{3, 2, 1, 0}));
}

}  // namespace
}  // namespace quorvex::locator
