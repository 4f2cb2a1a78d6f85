// The stair step: choosing a stair by its beacons, the justified height, the
// place of a height on the route, and the stair candidate with its way from
// the cached position, standard-output lines included.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "geometry/geo_point.hpp"
#include "height_datum/height_datum.hpp"
#include "locator/constraint_result.hpp"
#include "locator/rssi_stair.hpp"
#include "locator/site_fixture.hpp"
#include "support/log_lines.hpp"

namespace quorvex::locator {
namespace {

using namespace site;
using geometry::distance_3d;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Stands for heights and coordinates that are not numbers.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The route is left empty and min_height at its default; tests that need points set them
// afterwards.
RssiStair stair_with(std::uint16_t id, std::vector<std::uint64_t> beacons, std::int8_t threshold) {
    RssiStair stair;
    stair.id = id;
    stair.beacons = std::move(beacons);
    stair.rssi_threshold = threshold;
    return stair;
}

// The datum sits at height 0; only its position and delta are varied by the tests.
height_datum::HeightDatum datum(std::uint64_t mac, double latitude, double longitude, float delta) {
    height_datum::HeightDatum d;
    d.mac = mac;
    d.position = db::Position3d{latitude, longitude, 0};
    d.delta = delta;
    return d;
}

// Tables of the process set for one test, cleared after.
struct Tables {
    // Installs both process-wide tables for one scope and empties them on destruction, so each
    // test or loop iteration starts clean. The datums go through index_height_datums before
    // install.
    Tables(std::vector<RssiStair> stairs, std::vector<height_datum::HeightDatum> datums) {
        install_rssi_stairs(std::move(stairs));
        height_datum::install_height_datums(height_datum::index_height_datums(datums));
    }
    ~Tables() {
        install_rssi_stairs({});
        height_datum::install_height_datums({});
    }
};

TEST(StairStep, BeaconsChooseTheStair) {
    // Against threshold -70, a at -90 is too weak, while b at -60 and c at -65 are strong enough.
    const db::RssiBeacon a{1, 50, -90}, b{2, 50, -60}, c{3, 50, -65};
    // Both stairs list beacon 2; stair 11 also lists beacon 3.
    Tables tables({stair_with(10, {2}, -70), stair_with(11, {3, 2}, -70)}, {});
    const struct {
        std::vector<db::RssiBeacon> beacons;
        std::optional<std::uint16_t> stair;
    } cases[] = {
        {{a, b}, std::nullopt},  // the scan stops at a, too weak, before b
        {{b, a}, 10},            // both stairs have b: the first listed wins
        {{c, a, b}, 11},
        {{}, std::nullopt},
    };
    // has_value is compared first, so a missing stair fails the assertion before any dereference.
    for (const auto& k : cases) {
        auto found = find_rssi_stair(k.beacons);
        ASSERT_EQ(found.has_value(), k.stair.has_value());
        if (found) {
            EXPECT_EQ(found->id, *k.stair);
        }
    }
}

// The justified height is the report height minus the chosen datum's delta. For example, 10 minus
// near's 1.5 gives 8.5, and -5 minus far's -4 gives -1.
TEST(StairStep, JustifiedHeight) {
    RssiStair stair = stair_with(1, {}, -70);
    stair.route = {db::Position3d{22.5, 113.9, 0}, db::Position3d{22.5, 113.9001, 3}};
    // In the two-datum cases, 2 minus 1.5 = 0.5 falls under this and gives nothing, while 2.5
    // minus 1.5 = 1.0 is kept. The one-datum case still returns -1.0.
    stair.min_height = 1.0;
    // Without a route, two datums give nothing, while a single datum is used as it is.
    RssiStair pointless = stair;
    pointless.route.clear();
    // near lies 0.0002 degrees east of route[0] and far lies 0.1 degrees north, so near is chosen
    // when both exist.
    const auto near = datum(1, 22.5, 113.9002, 1.5f);
    const auto far = datum(2, 22.6, 113.9, -4.0f);
    // A NaN position gives no finite distance, so a datum like this is never chosen.
    const auto nowhere = datum(3, kNaN, kNaN, 9.0f);
    const struct {
        const char* what;
        std::vector<height_datum::HeightDatum> datums;
        // Held by reference; stair and pointless outlive the cases array.
        const RssiStair& stair;
        float height;
        std::optional<float> justified;
    } cases[] = {
        {"no datum", {}, stair, 10, std::nullopt},
        {"one datum: its delta, however far, below min_height too", {far}, stair, -5, -1.0f},
        {"one datum, no route", {near}, pointless, 10, 8.5f},
        {"the datum nearest the stair's foot", {far, near}, stair, 10, 8.5f},
        {"below min_height", {far, near}, stair, 2, std::nullopt},
        {"exactly min_height", {far, near}, stair, 2.5f, 1.0f},
        {"no datum at a finite distance", {nowhere, datum(4, kNaN, 0, 0)}, stair, 10, std::nullopt},
        {"several datums, no route", {far, near}, pointless, 10, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built inside the loop so each case sees only its own datums.
        Tables tables({}, c.datums);
        EXPECT_EQ(get_justified_height(c.stair, c.height), c.justified);
    }
}

// The point is interpolated linearly on the segment whose end heights bracket the height, and the
// index is that segment's lower point. At or below the first point the result is route[0] with
// index -1; at or above the last it is the last point with its index.
TEST(StairStep, RoutePointAtHeight) {
    RssiStair stair = stair_with(1, {}, -70);
    // The heights are 1, 3 and 4. Height 2 is halfway along segment 0, giving latitude 22.05 and
    // longitude 113.1. Height 3 ends segment 0, so its index is 0, and 3.5 is halfway along
    // segment 1, giving latitude 22.2. An empty route keeps the height but gives NaN coordinates.
    stair.route = {db::Position3d{22.0, 113.0, 1}, db::Position3d{22.1, 113.2, 3}, db::Position3d{22.3, 113.2, 4}};
    RssiStair empty = stair;
    empty.route.clear();
    const struct {
        const RssiStair& stair;
        double height;
        db::Position3d point;
        std::int64_t index;
    } cases[] = {
        {stair, 0.5, stair.route[0], -1},
        {stair, 1, stair.route[0], -1},
        {stair, 2, {22.05, 113.1, 2}, 0},
        {stair, 3, {22.1, 113.2, 3}, 0},
        {stair, 3.5, {22.2, 113.2, 3.5}, 1},
        {stair, 4, stair.route[2], 2},
        {stair, 9, stair.route[2], 2},
        {stair, kNaN, {kNaN, kNaN, kNaN}, -1},
        {empty, 2, {kNaN, kNaN, 2}, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.height);
        auto [point, index] = route_point_at_height(c.stair, c.height);
        EXPECT_EQ(index, c.index);
        // NaN never compares equal, so an expected NaN is checked with isnan. Other coordinates
        // allow 1e-12 for interpolation rounding.
        for (auto [got, want] : {std::pair{point.latitude, c.point.latitude}, std::pair{point.longitude, c.point.longitude},
                                 std::pair{point.height, c.point.height}}) {
            if (std::isnan(want)) EXPECT_TRUE(std::isnan(got));
            else EXPECT_NEAR(got, want, 1e-12);
        }
    }
}

// Four points west of a room, 1 m apart and 1 m up each; the room (id 10) at
// height 0, joined to the stair's foot by a level connector.
RssiStair west_stair(std::uint16_t id = 7) {
    // Beacon 700 with threshold -70; reliability 2 is passed on to the candidate's position.
    RssiStair stair = stair_with(id, {700}, -70);
    stair.reliability = 2;
    // Point k sits at local x -5 - k, y 5, height k. That gives heights 0 to 3, with the foot at
    // (-5, 5), where connector 2 ends in the region test.
    for (int k = 0; k < 4; ++k) stair.route.push_back(at(-5.0f - static_cast<float>(k), 5, static_cast<float>(k)));
    return stair;
}

// Beacon 700 at -60 clears the -70 threshold, so west_stair is the stair found.
const std::vector<db::RssiBeacon> kHeard{{700, 80, -60}};

// Battery 77 and mac 42 are expected back on the candidate's position.
db::PositionData working_report() {
    db::PositionData pd = position_at(100, 100, 0, 5000, 42);
    pd.battery = 77;
    return pd;
}

struct Stepped {
    std::optional<StairCandidate> candidate;
    std::string out;
    std::vector<std::string> log;
};

// Captures both the rssi_stair log target and standard output around a single stair_locate call,
// so each test can check the candidate, the printed lines and the log lines of that call alone.
Stepped locate_on_stair(float report_height, const db::PositionCache& cache, bool has_previous) {
    test::LogLines log({"quorvex::locator::rssi_stair"});
    ::testing::internal::CaptureStdout();
    Stepped run;
    run.candidate = stair_locate(kHeard, report_height, cache, has_previous, working_report());
    run.out = ::testing::internal::GetCapturedStdout();
    run.log = log.lines();
    return run;
}

// Lets routes be compared by height alone, since each west_stair point has its own height.
std::vector<double> heights(const std::vector<db::Position3d>& route) {
    std::vector<double> out;
    for (const auto& p : route) out.push_back(p.height);
    return out;
}

TEST(StairStep, CandidateOnTheSameStair) {
    RssiStair stair = west_stair();
    // Delta 0.5 means every justified height here is the report height minus 0.5.
    Tables tables({stair}, {datum(1, 22.5, 113.9, 0.5f)});
    db::PositionCache cache;
    cache.stair_id = 7;
    // Height 1.5 falls between points 1 and 2, giving cached index 1.
    cache.position = position_at(0, 0, 1.5f);  // cached index 1
    const std::string info = "info quorvex::locator::rssi_stair: ";

    // Up: from index 1 to 3 passes points 2 and 3.
    Stepped up = locate_on_stair(3.8f, cache, true);  // justified 3.3: index 3, the head
    ASSERT_TRUE(up.candidate);
    // A stepped call logs the raw and justified heights, then the new index i and the cached index
    // ci.
    EXPECT_THAT(up.log, ElementsAre(info + "get_justified_height: 3.8 3.3", info + "i: 3, ci: 1"));
    EXPECT_EQ(up.out, "");
    const StairCandidate& c = *up.candidate;
    EXPECT_EQ(c.position.located_by, 23);
    EXPECT_EQ(c.position.reliability, 2);
    EXPECT_EQ(c.position.battery, 77);
    EXPECT_EQ(c.position.mac, 42u);
    // The new position is held at the head, route[3], at height 3.0, although the justified height
    // is 3.3.
    EXPECT_EQ(c.position.latitude, stair.route[3].latitude);
    EXPECT_EQ(c.position.height, 3.0f);
    EXPECT_EQ(c.result.stair_id, 7);
    EXPECT_FALSE(c.result.region_id);
    EXPECT_EQ(c.result.position, stair.route[3]);
    // Going up, the way holds the points after the cached index up to the new one.
    EXPECT_EQ(heights(c.result.route), (std::vector<double>{2, 3}));
    // From the new place to the last point, then back through the route.
    EXPECT_NEAR(c.result.distance, distance_3d(stair.route[3], stair.route[3]) + distance_3d(stair.route[3], stair.route[2]),
                1e-4);

    // Down: from index 3 to 1 passes points 3 and 2.
    cache.position.height = 3.5f;
    // Cached height 3.5 is above the last point, so ci is 3. Justified 1.5 gives i 1, and the way
    // runs down through points 3 and 2.
    Stepped down = locate_on_stair(2.0f, cache, true);  // justified 1.5, between points 1 and 2
    ASSERT_TRUE(down.candidate);
    EXPECT_THAT(down.log, ElementsAre(info + "get_justified_height: 2 1.5", info + "i: 1, ci: 3"));
    EXPECT_EQ(heights(down.candidate->result.route), (std::vector<double>{3, 2}));
    const db::Position3d q = down.candidate->result.position;
    // Between point 1 (height 1) and point 2 (height 2), the position is interpolated to height
    // 1.5.
    EXPECT_NEAR(q.height, 1.5, 1e-9);
    EXPECT_NEAR(down.candidate->result.distance,
                distance_3d(q, stair.route[2]) + distance_3d(stair.route[2], stair.route[3]), 1e-4);

    // The same segment: no way, distance 0.
    cache.position.height = 1.2f;
    // Cached 1.2 and justified 1.5 both fall on segment 1, so i equals ci and there is no way.
    Stepped still = locate_on_stair(2.0f, cache, true);
    ASSERT_TRUE(still.candidate);
    EXPECT_THAT(still.candidate->result.route, IsEmpty());
    EXPECT_EQ(still.candidate->result.distance, 0.0f);

    // A first report: no way whatever the cache says.
    Stepped first = locate_on_stair(3.8f, cache, false);
    // With has_previous false the cache is ignored: there is no way, and the index line is not
    // logged.
    ASSERT_TRUE(first.candidate);
    EXPECT_THAT(first.candidate->result.route, IsEmpty());
    EXPECT_EQ(first.candidate->result.distance, 0.0f);
    EXPECT_THAT(first.log, ElementsAre(info + "get_justified_height: 3.8 3.3"));
}

// Datum delta 0, so report height 2.5 is justified at 2.5, between points 2 and 3, giving index 2.
TEST(StairStep, CandidateFromARegionOverAConnector) {
    RssiStair stair = west_stair();
    Tables tables({stair}, {datum(1, 22.5, 113.9, 0.0f)});
    // Region 10 holds the cached position. Connector 2 runs from just inside it at (0.5, 5) out to
    // the stair's foot at (-5, 5), for 2.5 + 3 = 5.5 m.
    Installed installed({region(10, box(0, 0, 20, 10), 10), region(30, box(0, 50, 20, 60), 30)},
                        {connector(2, {at(0.5f, 5, 0), at(-2, 5, 0), at(-5, 5, 0)})}, {stair});
    db::PositionCache cache;
    cache.region_id = 10;
    // From (5, 5), the mesh path to the connector's start at (0.5, 5) is 4.5 m.
    cache.position = position_at(5, 5, 0);

    Stepped run = locate_on_stair(2.5f, cache, true);  // between points 2 and 3: index 2
    ASSERT_TRUE(run.candidate);
    // These lines go to standard output, not the log, so they are checked through the captured
    // text.
    EXPECT_EQ(run.out,
              "stair route found: Route { length: 5.5, points: [(POINT(0.5 5.0), 0.0), (POINT(-2.0 5.0), 0.0), "
              "(POINT(-5.0 5.0), 0.0)] }\n"
              "i: 2, indices: [-1]\n");
    const auto& result = run.candidate->result;
    // The mesh path to the connector, the connector, then points 0, 1, 2 of the stair.
    ASSERT_EQ(result.route.size(), 6u);
    EXPECT_NEAR(result.route[0].longitude, at(0.5f, 5, 0).longitude, 1e-9);
    EXPECT_EQ(result.route[0].height, 0.0);
    EXPECT_NEAR(result.route[1].longitude, at(-2, 5, 0).longitude, 1e-9);
    EXPECT_NEAR(result.route[2].longitude, at(-5, 5, 0).longitude, 1e-9);
    EXPECT_EQ(result.route[3], stair.route[0]);
    EXPECT_EQ(result.route[4], stair.route[1]);
    EXPECT_EQ(result.route[5], stair.route[2]);
    const db::Position3d q = result.position;
    const double stair_part = distance_3d(stair.route[0], stair.route[1]) +
                              distance_3d(stair.route[1], stair.route[2]) + distance_3d(stair.route[2], q);
    // The total distance is the stair part plus the 4.5 m mesh path plus the 5.5 m connector.
    EXPECT_NEAR(result.distance, stair_part + 4.5 + 5.5, 1e-3);

    // The cached position lies off the region's mesh: the stair piece alone.
    cache.position = position_at(5, 40, 0);
    run = locate_on_stair(2.5f, cache, true);
    ASSERT_TRUE(run.candidate);
    EXPECT_EQ(heights(run.candidate->result.route), (std::vector<double>{0, 1, 2}));
    EXPECT_NEAR(run.candidate->result.distance, stair_part, 1e-3);

    // No connector between the cached region and the stair: no way.
    cache.region_id = 30;
    cache.position = position_at(5, 55, 0);
    run = locate_on_stair(2.5f, cache, true);
    ASSERT_TRUE(run.candidate);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.candidate->result.route, IsEmpty());
    EXPECT_EQ(run.candidate->result.distance, 0.0f);
}

// None of these cases gives a candidate or logs a line, not even the justified height.
TEST(StairStep, NoCandidate) {
    RssiStair stair = west_stair();
    // Used only in "below min_height", where 0.25 minus delta 0 is under 0.5.
    stair.min_height = 0.5;
    // Same beacon 700 as west_stair, but no points.
    RssiStair empty = west_stair(8);
    empty.route.clear();
    // In the last case, stair 9 listens only to beacon 1, so the heard beacon 700 matches nothing.
    const struct {
        const char* what;
        std::vector<RssiStair> stairs;
        std::vector<height_datum::HeightDatum> datums;
        float report_height;
    } cases[] = {
        {"no height datum", {stair}, {}, 2},
        {"below min_height", {stair}, {datum(1, 22.5, 113.9, 0)}, 0.25f},
        {"a report height that is no number", {stair}, {datum(1, 22.5, 113.9, 0)}, std::nanf("")},
        {"a stair without points", {empty}, {datum(1, 22.5, 113.9, 0)}, 2},
        {"no stair heard", {stair_with(9, {1}, -70)}, {datum(1, 22.5, 113.9, 0)}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Tables tables(c.stairs, c.datums);
        // An empty cache is enough here, since no case produces a candidate to route.
        Stepped run = locate_on_stair(c.report_height, db::PositionCache{}, true);
        EXPECT_FALSE(run.candidate);
        EXPECT_THAT(run.log, IsEmpty());
    }
}

}  // namespace
}  // namespace quorvex::locator
