// Smooth boundaries: the stored JSON form, the index entry of a record, and
// the lookup table (bands, edges, overlaps, winding), through the process-wide
// tables as the loader fills them.
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "optimizer/smooth_boundary.hpp"

namespace quorvex::optimizer {
namespace {

// Lowest and highest finite floats are the band a boundary spreads over when its heights are
// absent, too narrow or inverted, as the band table below shows.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
constexpr float kLowest = std::numeric_limits<float>::lowest();
constexpr float kHighest = std::numeric_limits<float>::max();
constexpr float kInf = std::numeric_limits<float>::infinity();

// A rectangle of longitudes [x0, x1] and latitudes [y0, y1], counter-clockwise.
SmoothBoundaryJson area(double x0, double y0, double x1, double y1, std::optional<std::pair<float, float>> heights,
                        double max_distance, double smooth_distance = 1) {
    SmoothBoundaryJson b;
    // Points are written latitude first. The polygon entry turns them into x longitude, y
    // latitude, giving the corners (x0, y0), (x1, y0), (x1, y1), (x0, y1).
    b.boundary = {{y0, x0}, {y0, x1}, {y1, x1}, {y1, x0}};
    b.heights = heights;
    b.max_distance = max_distance;
    b.smooth_distance = smooth_distance;
    return b;
}

SmoothBoundaryJson square(std::optional<std::pair<float, float>> heights, double max_distance) {
    // Each side is 0.01 degrees, so the point 113.805, 22.505 used in the lookup tests lies at its
    // centre.
    return area(113.80, 22.50, 113.81, 22.51, heights, max_distance);
}

std::optional<double> max_at(double lon, double lat, float h) {
    auto found = find_smooth_boundary(lon, lat, h);
    // Reduces a hit to its max_distance, so that both a miss and a hit compare directly against an
    // optional in the tables.
    return found ? std::optional(found->max_distance) : std::nullopt;
}

class SmoothBoundaries : public ::testing::Test {
protected:
    void SetUp() override { forget(); }
    void TearDown() override { forget(); }
    // Resets both shared tables. An empty optional tree stands for never loaded, which is what the
    // first lookup test checks.
    static void forget() {
        SMOOTH_BOUNDARY_TREE.store(std::optional<SmoothBoundaryTree>{});
        SMOOTH_BOUNDARIES.store(std::vector<SmoothBoundaryJson>{});
    }
};

// Absent heights are written as null, and unknown keys follow the four known ones sorted by name.
// Heights are read as 32-bit floats, so 1.1000000001 rounds to the float nearest 1.1 and is
// written back as 1.1.
TEST(SmoothBoundaryJson, HeightsAreOptional32BitPairsAndKeptKeysFollow) {
    const struct {
        std::string in, out;
    } cases[] = {
        {R"([{"boundary":[[22.5,113.8]],"max_distance":3,"smooth_distance":1}])",
         R"([{"boundary":[{"latitude":22.5,"longitude":113.8}],"heights":null,"max_distance":3.0,"smooth_distance":1.0}])"},
        {R"([{"boundary":[],"heights":null,"max_distance":3.5,"smooth_distance":1,"name":"hall","a":[true]}])",
         R"([{"boundary":[],"heights":null,"max_distance":3.5,"smooth_distance":1.0,"a":[true],"name":"hall"}])"},
        // Rounded to 32 bits, written in their shortest 32-bit form.
        {R"([{"heights":[0.1,1.1000000001],"boundary":[],"smooth_distance":1,"max_distance":3}])",
         R"([{"boundary":[],"heights":[0.1,1.1],"max_distance":3.0,"smooth_distance":1.0}])"},
    };
    for (const auto& c : cases) {
        auto read = read_smooth_boundaries(c.in);
        ASSERT_TRUE(read) << c.in << ": " << read.error().message;
        EXPECT_EQ(write_smooth_boundaries(*read), c.out) << c.in;
    }
    // Beyond the 32-bit range a height would be an infinity, written as null,
    // which no longer reads: the document is refused instead.
    EXPECT_FALSE(read_smooth_boundaries(R"([{"boundary":[],"heights":[-1e39,5],"max_distance":3,"smooth_distance":1}])"));
}

// Heights must be exactly two non-null numbers: [1] reports invalid length and [1,2,3] trailing
// characters. Key names are case sensitive, so Max_distance is an unknown kept key and the null
// smooth_distance is what fails. Text after the closing bracket is refused.
TEST(SmoothBoundaryJson, OneBadRecordRefusesTheDocument) {
    const struct {
        std::string in, error;
    } cases[] = {
        {R"([{"boundary":[],"smooth_distance":1}])", "missing field `max_distance`"},
        {R"([{"boundary":[],"max_distance":1}])", "missing field `smooth_distance`"},
        {R"([{"max_distance":1,"smooth_distance":1}])", "missing field `boundary`"},
        {R"([{"boundary":[],"heights":[1],"max_distance":1,"smooth_distance":1}])", "invalid length 1"},
        {R"([{"boundary":[],"heights":[1,2,3],"max_distance":1,"smooth_distance":1}])", "trailing characters"},
        {R"([{"boundary":[],"heights":"low","max_distance":1,"smooth_distance":1}])", "invalid type: string"},
        {R"([{"boundary":[],"heights":[1,null],"max_distance":1,"smooth_distance":1}])", "invalid type: null"},
        {R"([{"boundary":[],"heights":null,"heights":null,"max_distance":1,"smooth_distance":1}])",
         "duplicate field `heights`"},
        {R"([{"boundary":[],"Max_distance":1,"max_distance":1,"smooth_distance":null}])", "invalid type: null"},
        {R"([[[],null,1,1]])", "invalid type: sequence, expected struct SmoothBoundaryJson"},
        {R"([{"boundary":[],"max_distance":1,"smooth_distance":1}] x)", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto read = read_smooth_boundaries(c.in);
        ASSERT_FALSE(read) << c.in;
        EXPECT_NE(read.error().message.find(c.error), std::string::npos) << c.in << ": " << read.error().message;
    }
    // Blanks after the document, a newline included, are still accepted.
    EXPECT_TRUE(read_smooth_boundaries("[]\n "));
}

TEST(SmoothBoundaryEntry, RingIsClosedAndBandsNarrowerThanATenthCoverEverything) {
    auto entry = smooth_boundary_polygon(square(std::pair{0.0f, 5.0f}, 3));
    // Four corners plus the first one repeated at the end make five points, and the box is the
    // bounding box in longitude and latitude.
    ASSERT_EQ(entry.polygon.size(), 5u);
    EXPECT_EQ(entry.polygon.front(), entry.polygon.back());
    EXPECT_EQ(entry.polygon[1], (geometry::PlanePoint{113.81, 22.50}));  // x longitude, y latitude
    EXPECT_EQ(entry.box.min_corner().get<0>(), 113.80);
    EXPECT_EQ(entry.box.min_corner().get<1>(), 22.50);
    EXPECT_EQ(entry.box.max_corner().get<0>(), 113.81);
    EXPECT_EQ(entry.box.max_corner().get<1>(), 22.51);

    auto closed = square(std::nullopt, 3);
    // A boundary already closed by the caller is not closed a second time.
    closed.boundary.push_back(closed.boundary.front());
    EXPECT_EQ(smooth_boundary_polygon(closed).polygon.size(), 5u);
    closed.boundary.clear();
    // No points give an empty polygon.
    EXPECT_TRUE(smooth_boundary_polygon(closed).polygon.empty());

    // In these cases a band is kept as given when max minus min reaches 0.1f, and narrower,
    // inverted or absent bands become the whole float range. For [0, 0.1] the difference is
    // exactly 0.1f, and 1.1f - 1.0f is not below 0.1f, so both stay.
    const struct {
        std::optional<std::pair<float, float>> heights;
        float min, max;
    } bands[] = {
        {std::pair{0.0f, 5.0f}, 0.0f, 5.0f},
        {std::nullopt, kLowest, kHighest},
        {std::pair{2.0f, 2.05f}, kLowest, kHighest},
        {std::pair{2.0f, 2.1f}, kLowest, kHighest},  // 2.1f - 2.0f falls just below 0.1f
        {std::pair{5.0f, 1.0f}, kLowest, kHighest},
        {std::pair{0.0f, 0.1f}, 0.0f, 0.1f},
        {std::pair{1.0f, 1.1f}, 1.0f, 1.1f},
    };
    for (const auto& c : bands) {
        auto band = smooth_boundary_polygon(square(c.heights, 3));
        EXPECT_EQ(band.band_min, c.min);
        EXPECT_EQ(band.band_max, c.max);
    }
}

// Until the first load the tree is an empty optional and lookups find nothing. After loading an
// empty list the tree exists but holds no entries, and each later load replaces both the tree and
// the boundary list.
TEST_F(SmoothBoundaries, AbsentUntilTheFirstLoadThenPresentEvenWhenEmpty) {
    EXPECT_FALSE(*SMOOTH_BOUNDARY_TREE.load());
    EXPECT_FALSE(find_smooth_boundary(113.805, 22.505, 0));
    load_smooth_boundaries({});
    ASSERT_TRUE(*SMOOTH_BOUNDARY_TREE.load());
    EXPECT_TRUE((*SMOOTH_BOUNDARY_TREE.load())->empty());

    load_smooth_boundaries({square(std::nullopt, 3)});
    EXPECT_EQ(SMOOTH_BOUNDARIES.load()->size(), 1u);
    EXPECT_EQ(max_at(113.805, 22.505, 0), 3.0);
    load_smooth_boundaries({});
    EXPECT_TRUE(SMOOTH_BOUNDARIES.load()->empty());
    EXPECT_FALSE(max_at(113.805, 22.505, 0));
}

// The top of a band counts as inside, and a NaN height still matches a band. Points on an edge or
// vertex, points outside, and points with a NaN coordinate find nothing. Where bands overlap, the
// cases fit a pick of the band whose middle lies nearest the height: at 3, [0, 4] (middle 2) is 1
// away and [1, 9] (middle 5) is 2 away, while at 3.6 the distances are 1.6 and 1.4. Input order
// does not change the winner.
TEST_F(SmoothBoundaries, LookupTable) {
    const double x = 113.805, y = 22.505;  // inside the square
    const struct {
        const char* what;
        std::vector<SmoothBoundaryJson> boundaries;
        double lon, lat;
        float h;
        std::optional<double> max;
    } cases[] = {
        {"band [0, 5] at 2", {square(std::pair{0.0f, 5.0f}, 3)}, x, y, 2, 3.0},
        {"band [0, 5] at its top", {square(std::pair{0.0f, 5.0f}, 3)}, x, y, 5, 3.0},
        {"band [0, 5] at 6", {square(std::pair{0.0f, 5.0f}, 3)}, x, y, 6, std::nullopt},
        {"band [0, 5] at NaN", {square(std::pair{0.0f, 5.0f}, 3)}, x, y, kNaNf, 3.0},
        {"on an edge", {square(std::pair{0.0f, 5.0f}, 3)}, 113.80, y, 2, std::nullopt},
        {"on a vertex", {square(std::nullopt, 3)}, 113.81, 22.51, 2, std::nullopt},
        {"outside", {square(std::nullopt, 3)}, 113.82, y, 2, std::nullopt},
        {"NaN longitude", {square(std::nullopt, 3)}, std::nan(""), y, 2, std::nullopt},
        {"NaN latitude", {square(std::nullopt, 3)}, x, std::nan(""), 2, std::nullopt},
        {"[2, 2.1] is whole-range", {square(std::pair{2.0f, 2.1f}, 3)}, x, y, 100, 3.0},
        {"[2, 2.05] is whole-range", {square(std::pair{2.0f, 2.05f}, 3)}, x, y, -100, 3.0},
        {"[5, 1] is whole-range", {square(std::pair{5.0f, 1.0f}, 3)}, x, y, 7, 3.0},
        {"no heights", {square(std::nullopt, 3)}, x, y, kHighest, 3.0},
        {"[0, 0.1] as given, inside", {square(std::pair{0.0f, 0.1f}, 3)}, x, y, 0.05f, 3.0},
        {"[0, 0.1] as given, above", {square(std::pair{0.0f, 0.1f}, 3)}, x, y, 0.2f, std::nullopt},
        {"[1, 1.1] as given, below", {square(std::pair{1.0f, 1.1f}, 3)}, x, y, 0.9f, std::nullopt},
        {"[0, 4] beats [1, 9] at 3",
         {square(std::pair{1.0f, 9.0f}, 9), square(std::pair{0.0f, 4.0f}, 4)}, x, y, 3, 4.0},
        {"[0, 4] beats [1, 9] at 3, other order",
         {square(std::pair{0.0f, 4.0f}, 4), square(std::pair{1.0f, 9.0f}, 9)}, x, y, 3, 4.0},
        {"[1, 9] beats [0, 4] at 3.6",
         {square(std::pair{0.0f, 4.0f}, 4), square(std::pair{1.0f, 9.0f}, 9)}, x, y, 3.6f, 9.0},
        {"a middle that is not a number never beats a number",
         {square(std::pair{-kInf, kInf}, 7), square(std::pair{0.0f, 4.0f}, 4)},
         x, y, 3, 4.0},
        {"the same, other order",
         {square(std::pair{0.0f, 4.0f}, 4), square(std::pair{-kInf, kInf}, 7)}, x, y, 3, 4.0},
        {"the only kept entry wins whatever its key", {square(std::pair{-kInf, kInf}, 7)},
         x, y, 3, 7.0},
        {"a smaller box inside a larger one",
         {square(std::nullopt, 9), area(113.804, 22.504, 113.806, 22.506, std::pair{0.0f, 6.0f}, 2)}, x, y, 3, 2.0},
        {"two points never hold anything",
         {SmoothBoundaryJson{{{22.50, 113.80}, {22.51, 113.81}}, std::nullopt, 3, 1, nlohmann::json::object()}},
         x, y, 0, std::nullopt},
        {"an empty boundary has no entry",
         {SmoothBoundaryJson{{}, std::nullopt, 5, 1, nlohmann::json::object()}, square(std::nullopt, 3)}, x, y, 0,
         3.0},
    };
    for (const auto& c : cases) {
        // Each load replaces the previous case's tables, so cases never see one another's
        // boundaries.
        load_smooth_boundaries(c.boundaries);
        EXPECT_EQ(max_at(c.lon, c.lat, c.h), c.max) << c.what;
    }
}

// The star joins every second point of a regular pentagon, so its edges cross and the centre is
// circled twice. The lookup still finds the centre, so it counts the ring's turns around a point
// rather than the parity of crossings.
TEST_F(SmoothBoundaries, ThePentagramCentreIsInsideByWinding) {
    SmoothBoundaryJson star;
    for (int k = 0; k < 5; ++k) {
        // Starts at 90 degrees and steps 144 degrees, visiting the angles 90, 234, 18, 162 and 306
        // degrees on a circle of radius 0.001 degrees.
        const double angle = M_PI / 2 + k * 4 * M_PI / 5;
        // Sine moves the latitude and cosine the longitude, around the centre 22.5, 113.8.
        star.boundary.push_back({22.5 + 1e-3 * std::sin(angle), 113.8 + 1e-3 * std::cos(angle)});
    }
    star.max_distance = 6;
    star.smooth_distance = 2;
    // An even-odd count of the ray's crossings finds the centre outside: it
    // crosses two edges of the star.
    int crossings = 0;
    // Casts a ray east from the centre along latitude 22.5 and counts the edges it crosses.
    for (std::size_t i = 0; i < star.boundary.size(); ++i) {
        const auto& a = star.boundary[i];
        const auto& b = star.boundary[(i + 1) % star.boundary.size()];
        // An edge is crossed only when its ends lie on opposite sides of the ray's latitude.
        if ((a.latitude > 22.5) != (b.latitude > 22.5)) {
            // This is the longitude where the edge meets latitude 22.5, found by linear
            // interpolation along the edge.
            const double lon = a.longitude + (22.5 - a.latitude) / (b.latitude - a.latitude) * (b.longitude - a.longitude);
            crossings += lon > 113.8;
        }
    }
    EXPECT_EQ(crossings % 2, 0);
    load_smooth_boundaries({star});
    auto found = find_smooth_boundary(113.8, 22.5, 0);
    ASSERT_TRUE(found);
    // Both distances of the found record come back: max 6 and smooth 2.
    EXPECT_EQ(*found, (BoundaryDistances{6, 2}));
}

}  // namespace
}  // namespace quorvex::optimizer
