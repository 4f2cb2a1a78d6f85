// Area heights and fences: the plan-view ring test, the projection and the
// fence detection as tables of the cases that decide them, and their records.
#include <cmath>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optimizer/boundary.hpp"
#include "optimizer/fence_detector.hpp"
#include "optimizer/geo/ring.hpp"
#include "optimizer/gps_limiter.hpp"
#include "optimizer/height_projector.hpp"

namespace quorvex::optimizer {
namespace {

using geo::GeoPoint;
using geo::RingSide;

// Not-a-number heights and coordinates, used to check that such input is never chosen by a
// comparison.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- the ring test ---------------------------------------------------------------------------------------------

int exact_orientation(std::int64_t ax, std::int64_t ay, std::int64_t bx, std::int64_t by, std::int64_t px,
                      std::int64_t py) {
    // Reference sign of the cross product of b−a and p−a: differences reach about 2^32 here, so
    // the products pass 2^63 and need 128 bits; +1 means p is left of a→b, −1 right, 0 on the
    // line.
    const __int128 det = static_cast<__int128>(bx - ax) * (py - ay) - static_cast<__int128>(by - ay) * (px - ax);
    return det > 0 ? 1 : det < 0 ? -1 : 0;
}

TEST(Ring, OrientationIsExactWhereRoundingWouldGuess) {
    // Coordinates on a grid of 2^-40 degrees near a site: as integers they
    // give the exact answer. Points a few grid steps off a long edge make a
    // determinant of a few units of 2^-80 beside products of about 2^-19,
    // where a plain cross product in doubles gets the sign wrong.
    std::mt19937_64 random(7);
    // Grid step of 2^-40 degrees; every coordinate below is an integer under 2^53 times a power of
    // two, so the doubles hold the grid points exactly and the integer answer is the true one for
    // them.
    const double unit = std::ldexp(1.0, -40);
    std::int64_t wrong_if_naive = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t ax = (std::int64_t{113} << 40) + static_cast<std::int64_t>(random() % (1u << 30));
        const std::int64_t ay = (std::int64_t{22} << 40) + static_cast<std::int64_t>(random() % (1u << 30));
        // dx is 2^29 to 2^30 steps and dy within 3 of it; p lies m = 1 to 3 edge lengths along the
        // line, shifted by e in both axes, so the determinant is e·(dx−dy): for e = 1, dy = dx−2
        // it is +2, left of the edge.
        const std::int64_t dx = (std::int64_t{1} << 29) + static_cast<std::int64_t>(random() % (1u << 29));
        const std::int64_t dy = dx + static_cast<std::int64_t>(random() % 7) - 3;
        const std::int64_t m = static_cast<std::int64_t>(random() % 3) + 1;
        const std::int64_t e = static_cast<std::int64_t>(random() % 3) - 1;
        const std::int64_t bx = ax + dx, by = ay + dy;
        const std::int64_t px = ax + m * dx + e, py = ay + m * dy + e;
        const GeoPoint a(ax * unit, ay * unit), b(bx * unit, by * unit), p(px * unit, py * unit);
        const int expected = exact_orientation(ax, ay, bx, by, px, py);
        ASSERT_EQ(geo::orientation(a, b, p), expected) << i;
        // The plain double cross product, checked against the same exact answer.
        const double naive = (b.x() - a.x()) * (p.y() - a.y()) - (b.y() - a.y()) * (p.x() - a.x());
        wrong_if_naive += (naive > 0 ? 1 : naive < 0 ? -1 : 0) != expected;
    }
    // Guards the cases themselves: if rounding never misled the naive form, the test would not
    // probe what it claims.
    EXPECT_GT(wrong_if_naive, 0) << "the cases should include some that a plain cross product gets wrong";
}

// Repeats the first point at the end, the closed form the ring test is given here.
std::vector<GeoPoint> closed(std::vector<GeoPoint> ring) {
    ring.push_back(ring.front());
    return ring;
}

TEST(Ring, OnStrictlyInsideByNonzeroWindingOrOutside) {
    const auto square = closed({{0, 0}, {2, 0}, {2, 2}, {0, 2}});
    // The same square walked the other way: the answer must not depend on the ring's direction.
    const auto clockwise = closed({{0, 0}, {0, 2}, {2, 2}, {2, 0}});
    // A pentagram drawn in one stroke: its centre has winding number 2, which
    // an even-odd test would call outside.
    std::vector<GeoPoint> star;
    for (int k = 0; k < 5; ++k) {
        // Angles start at 90° and step by 144°, so each vertex skips one and the five edges cross;
        // (0, 9) lies in the tip below the vertex at (0, 10), where winding is 1.
        const double angle = M_PI / 2 + k * 4 * M_PI / 5;
        star.emplace_back(10 * std::cos(angle), 10 * std::sin(angle));
    }
    star = closed(star);
    const struct {
        const char* name;
        const std::vector<GeoPoint>& ring;
        GeoPoint point;
        RingSide side;
    } cases[] = {
        {"inside", square, {1, 1}, RingSide::inside},
        {"inside, clockwise ring", clockwise, {1.5, 0.5}, RingSide::inside},
        {"on an edge", square, {1, 0}, RingSide::on},
        {"on a vertical edge", square, {2, 1.25}, RingSide::on},
        {"on a vertex", square, {2, 2}, RingSide::on},
        {"on the line of an edge, beyond it", square, {3, 0}, RingSide::outside},
        {"outside", square, {2.5, 1}, RingSide::outside},
        {"just inside", square, {std::nextafter(2.0, 0.0), 1}, RingSide::inside},
        {"just outside", square, {std::nextafter(2.0, 3.0), 1}, RingSide::outside},
        {"pentagram centre", star, {0, 0}, RingSide::inside},
        {"pentagram point", star, {0, 9}, RingSide::inside},
        {"beside the pentagram", star, {9, 9}, RingSide::outside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(geo::ring_side(c.point, c.ring), c.side);
    }
    // An empty ring holds nothing.
    EXPECT_EQ(geo::ring_side({0, 0}, std::vector<GeoPoint>{}), RingSide::outside);
}

// ---- area heights ----------------------------------------------------------------------------------------------

// A flat triangle at `height` covering latitudes and longitudes 0 to 2 (the
// lower left half of the square; the point (1, 1) lies on its long edge).
db::Triangle3d lower(double height) { return {{0, 0, height}, {0, 2, height}, {2, 0, height}}; }
// The upper right half, sharing that edge.
db::Triangle3d upper(double height) { return {{0, 2, height}, {2, 0, height}, {2, 2, height}}; }

// Unknown record keys start empty.
geo::Area area(std::uint16_t id, std::vector<db::Triangle3d> data, bool free_height = false) {
    return geo::Area{id, std::move(data), free_height, nlohmann::json::object()};
}

// Area 99 and fence 77 are marks: a test sees whether a step overwrote the field it owns and left
// the other alone.
db::PositionData position(double latitude, double longitude, float height, std::uint8_t located_by = 1) {
    db::PositionData p;
    p.mac = 1;
    p.latitude = latitude;
    p.longitude = longitude;
    p.height = height;
    p.located_by = located_by;
    p.area = 99;
    p.fence = 77;
    return p;
}

// As the case names work out, a surface above the height costs twice the gap and one below costs
// the gap: height 3 with surfaces at 4 and 0 gives costs 2 and 3, so area 2 wins; the sloped plane
// is 2·lat + lon, 1.5 at (0.5, 0.5).
TEST(AreaHeight, TheSurfaceThatBestExplainsTheHeight) {
    const struct {
        const char* name;
        std::vector<geo::Area> areas;
        db::PositionData pd;
        std::uint16_t area;
        float height;
    } cases[] = {
        {"the surface above at cost 2 beats the one below at 3", {area(1, {lower(0)}), area(2, {lower(4)})},
         position(0.5, 0.5, 3), 2, 4.0f},
        {"below at cost 3 beats above at 4 and is accepted (3 < 3.2)", {area(1, {lower(0)}), area(2, {lower(5)})},
         position(0.5, 0.5, 3), 1, 0.0f},
        {"only a surface above at cost 4: none", {area(2, {lower(5)})}, position(0.5, 0.5, 3), 0, 0.0f},
        {"height 0 over 0.05 (cost 0.1): accepted", {area(3, {lower(0.05)})}, position(0.5, 0.5, 0), 3, 0.05f},
        {"height 0 under 0.2 (cost 0.4): none", {area(3, {lower(0.2)})}, position(0.5, 0.5, 0), 0, 0.0f},
        {"free height: area set, height kept", {area(4, {lower(3.1)}, true)}, position(0.5, 0.5, 3), 4, 3.0f},
        {"a stair position inside only areas of fixed height: none", {area(1, {lower(3)})},
         position(0.5, 0.5, 3, 23), 0, 0.0f},
        {"a stair position takes only the free area", {area(1, {lower(3)}), area(5, {lower(2.5)}, true)},
         position(0.5, 0.5, 3, 23), 5, 3.0f},
        {"equal costs: the area listed first (a)", {area(6, {lower(1)}), area(7, {lower(1)})},
         position(0.5, 0.5, 1), 6, 1.0f},
        {"equal costs: the area listed first (b)", {area(7, {lower(1)}), area(6, {lower(1)})},
         position(0.5, 0.5, 1), 7, 1.0f},
        {"on an edge shared by two triangles: both are candidates (upper)",
         {area(1, {lower(10)}), area(2, {upper(1)})}, position(1, 1, 1), 2, 1.0f},
        {"on an edge shared by two triangles: both are candidates (lower)",
         {area(1, {lower(1)}), area(2, {upper(10)})}, position(1, 1, 1), 1, 1.0f},
        {"on a vertex", {area(1, {lower(1)})}, position(2, 0, 1), 1, 1.0f},
        {"outside every triangle", {area(1, {lower(1)})}, position(1.5, 1.5, 1), 0, 0.0f},
        {"a triangle collinear in plan view is never a candidate",
         {area(1, {{{0, 0, 1}, {1, 1, 1}, {2, 2, 1}}})}, position(1, 1, 1), 0, 0.0f},
        {"a sloped surface: the plane's height at the point",
         {area(8, {{{0, 0, 0}, {0, 2, 2}, {2, 0, 4}}})}, position(0.5, 0.5, 1.4f), 8, 1.5f},
        {"a latitude that is not a number lies in no box", {area(1, {lower(1)})}, position(kNaN, 0.5, 1), 0, 0.0f},
        {"a height that is not a number passes no acceptance", {area(1, {lower(1)}), area(2, {lower(2)})},
         position(0.5, 0.5, kNaNf), 0, 0.0f},
        {"areas loaded empty: area 0 and height 0", {}, position(0.5, 0.5, 3), 0, 0.0f},
    };
    // Each case builds its own index and projects one copy of the position; the fence must never
    // change.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db::PositionData pd = c.pd;
        project_area_height(build_area_index(c.areas), pd);
        EXPECT_EQ(pd.area, c.area);
        EXPECT_EQ(pd.height, c.height);
        EXPECT_EQ(pd.fence, 77);
    }
}

TEST(AreaHeight, NeverLoadedIsNotLoadedEmpty) {
    // An empty optional marks the index as never loaded, which projection must tell apart from a
    // load of no areas.
    AREA_INDEX.store(std::optional<AreaIndex>{});
    db::PositionData pd = position(0.5, 0.5, 3);
    project_area_height(pd);
    EXPECT_EQ(pd.area, 99);
    EXPECT_EQ(pd.height, 3.0f);

    // Loaded with no areas, the same position now gets area 0 and height 0.
    load_height_projector({});
    project_area_height(pd);
    EXPECT_EQ(pd.area, 0);
    EXPECT_EQ(pd.height, 0.0f);
    EXPECT_TRUE(area_list()->empty());

    std::vector<geo::Area> areas{area(5, {lower(1), upper(2)}), area(6, {})};
    load_height_projector(areas);
    EXPECT_EQ(*area_list(), areas);
    ASSERT_TRUE(*AREA_INDEX.load());
    EXPECT_EQ((*AREA_INDEX.load())->entries.size(), 2u);
    // (1.5, 1.5) falls only in area 5's upper triangle at 2.0; 2.1 is 0.1 above it.
    pd = position(1.5, 1.5, 2.1f);
    project_area_height(pd);
    EXPECT_EQ(pd.area, 5);
    EXPECT_EQ(pd.height, 2.0f);
}

// A later candidate replaces the best only when strictly less: costs 3, 2, 2, NaN give index 1;
// with NaN first, 1.0 < NaN is false, so index 0 stays.
TEST(AreaHeight, SelectionTakesTheLeastCostAndTheFirstOfEqualOnes) {
    const std::vector<ProjectionCandidate> candidates{
        {1, false, 0, 3.0f}, {2, false, 0, 2.0f}, {3, false, 0, 2.0f}, {4, false, 0, kNaNf}};
    EXPECT_EQ(select_projection_candidate(candidates), 1u);
    const std::vector<ProjectionCandidate> not_numbers{{1, false, 0, kNaNf}, {2, false, 0, 1.0f}};
    EXPECT_EQ(select_projection_candidate(not_numbers), 0u);
    EXPECT_EQ(select_projection_candidate({}), std::nullopt);
}

// ---- fences ----------------------------------------------------------------------------------------------------

geo::Fence fence(std::uint16_t id, std::vector<db::Position2d> points,
                 std::optional<std::pair<float, float>> heights = std::nullopt) {
    return geo::Fence{id, std::move(points), heights, nlohmann::json::object()};
}

// A square of latitudes and longitudes lo..hi, not closed.
std::vector<db::Position2d> square(double lo, double hi) { return {{lo, lo}, {lo, hi}, {hi, hi}, {hi, lo}}; }

// Unlike area triangles, a fence holds only points strictly inside: edges and corners don't count.
// A band under 0.1 wide or upside down is ignored.
TEST(Fences, TheFenceThatHoldsThePosition) {
    const auto outer = fence(1, square(0, 10));
    // With these bands, an unbanded fence measures from height 0: at 1.0 both fences are 1 away
    // and the first listed wins; at 1.5 the inner one is 0.5 away and the outer 1.5.
    const auto inner = fence(2, square(2, 4), std::pair{0.0f, 4.0f});
    const struct {
        const char* name;
        std::vector<geo::Fence> fences;
        db::PositionData pd;
        std::uint16_t fence;
    } cases[] = {
        {"inside", {fence(3, square(0, 2))}, position(1, 1, 0), 3},
        {"on an edge: not held", {fence(3, square(0, 2))}, position(0, 1, 0), 0},
        {"on a corner: not held", {fence(3, square(0, 2))}, position(2, 2, 0), 0},
        {"band [2, 2.05] is narrower than 0.1: every height", {fence(3, square(0, 2), std::pair{2.0f, 2.05f})},
         position(1, 1, -50), 3},
        {"band [5, 1] is upside down: every height", {fence(3, square(0, 2), std::pair{5.0f, 1.0f})},
         position(1, 1, 100), 3},
        {"band [0, 3] holds 3.0", {fence(3, square(0, 2), std::pair{0.0f, 3.0f})}, position(1, 1, 3.0f), 3},
        {"band [0, 3] does not hold 3.01", {fence(3, square(0, 2), std::pair{0.0f, 3.0f})}, position(1, 1, 3.01f),
         0},
        {"nested at 1.0: equal distances, the one listed first (a)", {outer, inner}, position(3, 3, 1.0f), 1},
        {"nested at 1.0: equal distances, the one listed first (b)", {inner, outer}, position(3, 3, 1.0f), 2},
        {"nested at 1.5: the inner band's middle is nearer", {outer, inner}, position(3, 3, 1.5f), 2},
        {"a height that is not a number: the first listed stays", {outer, inner}, position(3, 3, kNaNf), 1},
        {"a latitude that is not a number: none", {outer}, position(kNaN, 3, 1), 0},
        {"fewer than three points never hold", {fence(4, {{0, 0}, {2, 2}})}, position(1, 1, 0), 0},
        {"a fence without points never holds", {fence(4, {})}, position(1, 1, 0), 0},
        {"loaded empty: fence 0", {}, position(1, 1, 0), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        db::PositionData pd = c.pd;
        detect_fence(build_fence_index(c.fences), pd);
        EXPECT_EQ(pd.fence, c.fence);
        EXPECT_EQ(pd.area, 99);
    }
}

// The same four-corner outline, open and with its first point repeated, must be built to the same
// closed five-point ring.
TEST(Fences, AClosedOutlineAndAnOpenOneHoldTheSamePoints) {
    std::vector<db::Position2d> open{{22.0, 113.0}, {22.0, 113.01}, {22.005, 113.02}, {22.01, 113.0}};
    std::vector<db::Position2d> repeated = open;
    repeated.push_back(open.front());
    const FenceIndex a = build_fence_index({fence(1, open)});
    const FenceIndex b = build_fence_index({fence(1, repeated)});
    EXPECT_EQ(a.entries[0].ring.size(), 5u);
    int held = 0;
    // A 15 by 25 grid at 0.001 degree steps, starting 0.002 outside, compares both indexes point
    // by point.
    for (int i = -2; i <= 12; ++i) {
        for (int j = -2; j <= 22; ++j) {
            db::PositionData pa = position(22.0 + i * 0.001, 113.0 + j * 0.001, 0);
            db::PositionData pb = pa;
            detect_fence(a, pa);
            detect_fence(b, pb);
            EXPECT_EQ(pa.fence, pb.fence) << i << " " << j;
            held += pa.fence == 1;
        }
    }
    // Ensures agreement isn't only because every point is outside.
    EXPECT_GT(held, 10);
}

TEST(Fences, EntriesAsBuilt) {
    // A fence without points gets an unbounded box and the full float band, so neither one
    // excludes a position; its empty ring holds nothing.
    const FenceIndexEntry none = polygon_from_points(fence(5, {}));
    EXPECT_TRUE(none.ring.empty());
    EXPECT_EQ(none.box.min_corner().x(), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(none.box.max_corner().y(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(none.band, std::pair(std::numeric_limits<float>::lowest(), std::numeric_limits<float>::max()));

    const FenceIndexEntry banded = polygon_from_points(fence(6, {{1, 2}, {3, 4}, {1, 5}}, std::pair{0.5f, 0.6f}));
    EXPECT_EQ(banded.id, 6);
    EXPECT_EQ(banded.band, std::pair(0.5f, 0.6f));
    // Points are (latitude, longitude) but the box is (x = longitude, y = latitude): longitudes 2
    // to 5, latitudes 1 to 3.
    EXPECT_EQ(banded.box.min_corner().x(), 2);
    EXPECT_EQ(banded.box.min_corner().y(), 1);
    EXPECT_EQ(banded.box.max_corner().x(), 5);
    EXPECT_EQ(banded.box.max_corner().y(), 3);
    ASSERT_EQ(banded.ring.size(), 4u);
    EXPECT_EQ(banded.ring.back().x(), 2);  // closed, x = longitude
    EXPECT_EQ(banded.ring.back().y(), 1);

    const FenceIndexEntry a = polygon_from_points(fence(7, square(0, 2)));
    std::vector<const FenceIndexEntry*> entries{&a, &banded};
    // At (1, 1) only fence 7's box contains the point, and its unbanded distance from height 1.5
    // is 1.5.
    const auto candidates = fence_candidates(entries, 1.5f, GeoPoint(1, 1));
    ASSERT_EQ(candidates.size(), 1u);
    EXPECT_EQ(candidates[0].id, 7);
    EXPECT_EQ(candidates[0].distance, 1.5f);
}

TEST(Fences, NeverLoadedIsNotLoadedEmptyAndOnlyFencesAreDetected) {
    FENCE_INDEX.store(std::optional<FenceIndex>{});
    db::PositionData pd = position(1, 1, 0);
    detect_fence(pd);
    EXPECT_EQ(pd.fence, 77);

    // Boundaries and GPS limiters take the same fence records but must not fill the fence index:
    // detection still leaves the mark 77.
    const std::vector<geo::Fence> holding{fence(9, square(0, 2))};
    load_boundaries(holding);
    load_gps_limiters(holding);
    detect_fence(pd);
    EXPECT_EQ(pd.fence, 77);
    EXPECT_EQ(*boundary_list(), holding);
    EXPECT_EQ(*gps_limiter_list(), holding);

    // Only the fence detector's own load sets detection: empty gives 0, then the holding square
    // gives 9.
    load_fence_detector({});
    detect_fence(pd);
    EXPECT_EQ(pd.fence, 0);
    load_fence_detector(holding);
    detect_fence(pd);
    EXPECT_EQ(pd.fence, 9);
    EXPECT_EQ(*fence_list(), holding);
}

// ---- records ---------------------------------------------------------------------------------------------------

TEST(SiteRecords, AreasAndFencesKeepUnknownKeysAndWriteTheirOwnFirst) {
    // A corner may be an object or a [latitude, longitude, height] array; unknown keys z and b
    // survive and are written after the known ones; a trailing newline is accepted.
    auto areas = geo::read_areas(
        R"([{"z":1,"id":3,"data":[[{"latitude":1,"longitude":2,"height":3},[4,5,6],)"
        R"({"latitude":7,"longitude":8,"height":9.5}]],"b":{"k":[true]}},{"free_height":true,"data":[],"id":4}])"
        "\n");
    ASSERT_TRUE(areas) << areas.error().message;
    // Numbers come out with a decimal point, and a missing free_height is written as false.
    EXPECT_EQ(geo::write_areas(*areas),
              R"([{"id":3,"data":[[{"latitude":1.0,"longitude":2.0,"height":3.0},)"
              R"({"latitude":4.0,"longitude":5.0,"height":6.0},{"latitude":7.0,"longitude":8.0,"height":9.5}]],)"
              R"("free_height":false,"b":{"k":[true]},"z":1},{"id":4,"data":[],"free_height":true}])");

    auto fences = geo::read_fences(
        R"([{"id":1,"points":[{"latitude":1,"longitude":2}],"name":"gate"},{"id":2,"points":[],"heights":[0.1,2]},)"
        R"({"id":3,"points":[],"heights":null}])");
    ASSERT_TRUE(fences) << fences.error().message;
    // Absent heights are written as null.
    EXPECT_EQ(geo::write_fences(*fences),
              R"([{"id":1,"points":[{"latitude":1.0,"longitude":2.0}],"heights":null,"name":"gate"},)"
              R"({"id":2,"points":[],"heights":[0.1,2.0]},{"id":3,"points":[],"heights":null}])");

    // Each bad record must fail with a message naming its fault: a triangle of one corner, an id
    // past 65535, an array instead of an object, an object instead of a list.
    const struct {
        const char* text;
        const char* error;  // a part of the message
    } bad_areas[] = {
        {R"([{"id":1}])", "missing field `data`"},
        {R"([{"id":1,"data":[[{"latitude":1,"longitude":2,"height":3}]]}])", "Triangle3d"},
        {R"([{"id":70000,"data":[]}])", "u16"},
        {R"([[1,[]]])", "struct Area"},
        {R"({"id":1,"data":[]})", "a sequence"},
    };
    for (const auto& c : bad_areas) {
        SCOPED_TRACE(c.text);
        auto read = geo::read_areas(c.text);
        ASSERT_FALSE(read);
        EXPECT_THAT(read.error().message, ::testing::HasSubstr(c.error));
    }
    // Rejected fences: heights of one or three values or with a null, a missing id, a point
    // without longitude, text after the list, and a bare null.
    for (const char* text : {R"([{"id":1,"points":[],"heights":[1]}])", R"([{"id":1,"points":[],"heights":[1,2,3]}])",
                             R"([{"id":1,"points":[],"heights":[null,2]}])", R"([{"points":[]}])",
                             R"([{"id":1,"points":[{"latitude":1}]}])", R"([] x)", "null"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(geo::read_fences(text));
    }
    auto wrong = geo::read_fences(R"([7])");
    ASSERT_FALSE(wrong);
    EXPECT_THAT(wrong.error().message, ::testing::HasSubstr("struct Fence"));
}

}  // namespace
}  // namespace quorvex::optimizer
