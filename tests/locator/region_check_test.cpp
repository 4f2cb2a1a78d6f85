// Holding candidates to the walkable regions: the best region by height and
// place, points moved onto it, the outer flag, the limit, the engine regions of
// a map, and the DEBUG lines (three of them for one device only).
#include "locator/region_check.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "height_datum/height_datum.hpp"
#include "locator/site_fixture.hpp"
#include "support/log_lines.hpp"

namespace quorvex::locator {
namespace {

using namespace site;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
const std::string kDebug = "debug quorvex::locator::constraint: ";

// One map per region unless a region is meant to merge.
std::vector<Constraint> small_site() {
    std::vector<Constraint> site;
    // rssi: a room with a pillar (a hole of `polygon`, not of `union_polygon`) ...
    site.push_back(region(1, box(0, 0, 10, 10), 0, ConstraintKind::rssi));
    site.push_back(hole(9, box(4, 4, 6, 6), 0));
    // ... a U closed by a bar: one part whose union has a hole of its own ...
    site.push_back(region(2,
                          {at(20, 0), at(30, 0), at(30, 10), at(28, 10), at(28, 2), at(22, 2), at(22, 10),
                           at(20, 10)},
                          1, ConstraintKind::rssi));
    site.push_back(region(3, box(20, 8, 30, 10), 1, ConstraintKind::rssi));
    // ... and a room one floor up, 1 m east of the first.
    site.push_back(region(5, box(11, 0, 15, 10), 2, ConstraintKind::rssi, 3));
    // gnss: the same two rooms, the upper one outer.
    site.push_back(region(21, box(0, 0, 10, 10), 3));
    site.push_back(region(22, box(11, 0, 15, 10), 4, ConstraintKind::gnss, 3));
    site.back().outer = true;
    // stair: an outer room 50 m east, and two identical rooms far north.
    site.push_back(region(31, box(60, 0, 70, 10), 5, ConstraintKind::stair));
    site.back().outer = true;
    site.push_back(region(33, box(0, 100, 10, 110), 7, ConstraintKind::stair));
    site.push_back(region(34, box(0, 100, 10, 110), 8, ConstraintKind::stair));
    // vq: the room 50 m east, not outer.
    site.push_back(region(41, box(60, 0, 70, 10), 6, ConstraintKind::vq));
    return site;
}

TEST(RegionCheck, ConstraintRssiChoosesMovesOrRejects) {
    Installed installed(small_site());
    height_datum::set_height_datum_correction(false);
    const std::string all_ids = "[1, 2, 5, 21, 22, 31, 33, 34, 41]";
    const struct {
        const char* what;
        ConstraintKind kind;
        float x, y;
        float fallback;
        std::uint64_t mac;
        bool present;
        std::uint16_t region;  // 0: none
        float out_x, out_y;
        std::vector<std::string> lines;
    } cases[] = {
        {"inside stays", ConstraintKind::rssi, 2, 2, 0, 1, true, 1, 2, 2, {}},
        {"inside a pillar: onto its ring", ConstraintKind::rssi, 5, 4.5f, 0, 1, true, 1, 5, 4, {}},
        {"on a hole ring of the union: inside", ConstraintKind::rssi, 25, 2, 0, 1, true, 2, 25, 2, {}},
        {"strictly in the union's hole: outside, 1.5 m", ConstraintKind::rssi, 25, 3.5f, 0, 1, true, 2, 25, 3.5f,
         {kDebug + "min_distance_2: 2.25  max_outer_distance_2: 4"}},
        {"strictly in the union's hole: outside, 2.5 m", ConstraintKind::rssi, 25, 4.5f, 0, 1, false, 0, 0, 0,
         {kDebug + "min_distance_2: 6.25  max_outer_distance_2: 4", kDebug + "out of region: 2, regions: " + all_ids}},
        {"the floor decides: 1 m off upstairs beats inside downstairs", ConstraintKind::rssi, 10, 5, 3, 1, true, 5,
         11, 5, {kDebug + "min_distance_2: 1  max_outer_distance_2: 4"}},
        {"an outer region keeps the point", ConstraintKind::gnss, 10, 5, 3, 1, true, 22, 10, 5, {}},
        {"an outer region 50 m away keeps the point", ConstraintKind::stair, 10, 5, 0, 1, true, 31, 10, 5, {}},
        {"50 m off a region that is not outer", ConstraintKind::vq, 10, 5, 0, 1, false, 0, 0, 0,
         {kDebug + "min_distance_2: 2500  max_outer_distance_2: 4", kDebug + "out of region: 41, regions: " + all_ids}},
        {"exactly at the limit", ConstraintKind::vq, 58, 5, 0, 1, true, 41, 60, 5,
         {kDebug + "min_distance_2: 4  max_outer_distance_2: 4"}},
        {"equal costs: the first met", ConstraintKind::stair, 5, 105, 0, 1, true, 33, 5, 105, {}},
        {"the diagnostic device", ConstraintKind::rssi, 2, 2, 0, kDiagnosticDevice, true, 1, 2, 2,
         {kDebug + "780000000001 dev_height: 7.5", kDebug + "780000000001 height: 0",
          kDebug + "780000000001 r: 1 0"}},
        {"a height that is no number chooses nothing", ConstraintKind::rssi, 2, 2, kNaNf, 1, true, 0, 2, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_exact(c.x, c.y);
        test::LogLines log({"quorvex::locator::constraint"});
        auto match = constraint_rssi(position_at(c.x, c.y, 7.5f, 0, c.mac), 7.5f, c.fallback, c.kind);
        EXPECT_THAT(log.lines(), ElementsAreArray(c.lines));
        ASSERT_EQ(match.has_value(), c.present);
        if (!match) continue;
        EXPECT_EQ(match->region ? match->region->id : 0, c.region);
        EXPECT_NEAR(match->point.x, c.out_x, 1e-4);
        EXPECT_NEAR(match->point.y, c.out_y, 1e-4);
        if (std::isnan(c.fallback)) EXPECT_TRUE(std::isnan(match->height));
        else EXPECT_EQ(match->height, c.fallback);
    }
}

TEST(RegionCheck, EmptyTablesAndTheHeightDatum) {
    install_constraint_graph({});
    height_datum::set_height_datum_correction(false);
    auto match = constraint_rssi(position_at(3, 4), 9.0f, 1.5f, ConstraintKind::gnss);
    ASSERT_TRUE(match);
    EXPECT_FALSE(match->region);
    EXPECT_EQ(match->height, 1.5f);

    // With a datum and the correction on, the device height counts, less the delta.
    Installed installed(small_site());
    height_datum::HeightDatum datum;
    datum.mac = 5;
    datum.delta = 1.5f;
    height_datum::install_height_datums(height_datum::index_height_datums({datum}));
    height_datum::set_height_datum_correction(true);
    match = constraint_rssi(position_at(2, 2, 4.5f), 4.5f, 0.0f, ConstraintKind::rssi);
    ASSERT_TRUE(match);
    EXPECT_EQ(match->height, 3.0f);
    // The region chosen lives on after the graph is replaced.
    install_constraint_graph({});
    ASSERT_TRUE(match->region);
    EXPECT_EQ(match->region->id, 1);
    EXPECT_EQ(match->region->polygon.holes.size(), 1u);
    height_datum::set_height_datum_correction(false);
    height_datum::install_height_datums({});
}

TEST(RegionCheck, ConstraintVqWorksOnTheMapsEngineRegions) {
    std::vector<Constraint> site;
    site.push_back(region(1, box(0, 0, 10, 10), 3, ConstraintKind::vq));
    site.push_back(hole(2, box(4, 4, 6, 6), 3));
    site.push_back(region(7, box(13, 0, 20, 10), 4, ConstraintKind::vq, 3));
    site.back().outer = true;  // ignored here
    site.push_back(region(8, box(0, 0, 10, 10), 5, ConstraintKind::gnss));  // no engine region: its map lists none
    Installed installed(site);
    height_datum::set_height_datum_correction(false);
    const std::string line = "debug quorvex::locator::constraint: map_id: ";
    const struct {
        const char* what;
        std::uint16_t map_id;
        float x, y;
        bool present;
        std::uint16_t region;
        float out_x, out_y;
        std::vector<std::string> lines;
    } cases[] = {
        {"inside", 3, 2, 2, true, 1, 2, 2, {line + "3 min_distance: 0  max_outer_distance_2: 4"}},
        {"in the pillar: onto its ring", 3, 5, 4.5f, true, 1, 5, 4, {line + "3 min_distance: 0.25  max_outer_distance_2: 4"}},
        {"2 m off: moved", 3, 12, 5, true, 1, 10, 5, {line + "3 min_distance: 4  max_outer_distance_2: 4"}},
        {"3 m off, outer ignored: rejected", 4, 10, 5, false, 0, 0, 0, {line + "4 min_distance: 9  max_outer_distance_2: 4"}},
        {"a map without engine regions", 5, 2, 2, true, 0, 2, 2, {}},
        {"a map not listed at all", 9, 2, 2, true, 0, 2, 2, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expect_exact(c.x, c.y);
        test::LogLines log({"quorvex::locator::constraint"});
        auto match = constraint_vq(position_at(c.x, c.y), 3.0f, c.map_id);
        EXPECT_THAT(log.lines(), ElementsAreArray(c.lines));
        ASSERT_EQ(match.has_value(), c.present);
        if (!match) continue;
        EXPECT_EQ(match->region ? match->region->id : 0, c.region);
        EXPECT_NEAR(match->point.x, c.out_x, 1e-4);
        EXPECT_NEAR(match->point.y, c.out_y, 1e-4);
        // No datum and no engine placement: height 0.
        EXPECT_EQ(match->height, 0.0f);
    }
}

TEST(RegionCheck, ConstraintVqSkipsListedRegionsThatAreGone) {
    ConstraintGraph graph;
    graph.center = kCenter;
    graph.map_regions[3] = {4, 5};
    install_constraint_graph(std::move(graph));
    EXPECT_FALSE(constraint_vq(position_at(1, 1), 0.0f, 3));
    EXPECT_FALSE(get_region(4));
    install_constraint_graph({});
}

}  // namespace
}  // namespace quorvex::locator
