// The non-zero winding test with exact orientation: checked against integer
// arithmetic on near-collinear points, where a plain double determinant errs.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "geometry/winding.hpp"

namespace quorvex::geometry {
namespace {

TEST(Orientation, ExactOnNearlyCollinearPoints) {
    // Points on one line a + k (dx, dy), some nudged by one unit; coordinates
    // are integers below 2^51 scaled by 2^-30, so the true determinant is an
    // integer multiple of 2^-60 that 128-bit integers hold exactly.
    std::mt19937_64 random(7);
    std::uniform_int_distribution<std::int64_t> start(-(std::int64_t{1} << 49), std::int64_t{1} << 49);
    std::uniform_int_distribution<std::int64_t> step(-(std::int64_t{1} << 20), std::int64_t{1} << 20);
    std::uniform_int_distribution<std::int64_t> far(1, std::int64_t{1} << 29);
    std::uniform_int_distribution<std::int64_t> nudge(-1, 1);
    const double scale = std::ldexp(1.0, -30);
    int naive_wrong = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::int64_t ax = start(random), ay = start(random), dx = step(random), dy = step(random);
        const std::int64_t m = far(random), k = far(random) - (std::int64_t{1} << 28);
        const std::int64_t bx = ax + m * dx, by = ay + m * dy;
        const std::int64_t px = ax + k * dx + nudge(random), py = ay + k * dy + nudge(random);
        const __int128 det = static_cast<__int128>(bx - ax) * (py - ay) - static_cast<__int128>(by - ay) * (px - ax);
        const int expected = (det > 0) - (det < 0);
        const PlanePoint a{ax * scale, ay * scale}, b{bx * scale, by * scale}, p{px * scale, py * scale};
        ASSERT_EQ(orientation_sign(a, b, p), expected) << i;
        ASSERT_EQ(orientation_sign(b, p, a), expected) << i;
        ASSERT_EQ(orientation_sign(b, a, p), -expected) << i;
        const double naive = (b.x - a.x) * (p.y - a.y) - (b.y - a.y) * (p.x - a.x);
        naive_wrong += ((naive > 0) - (naive < 0)) != expected;
    }
    // The table is only worth anything if the plain determinant gets some wrong.
    EXPECT_GT(naive_wrong, 0);
}

std::vector<PlanePoint> pentagram() {
    std::vector<PlanePoint> ring;
    for (int k = 0; k < 5; ++k) {
        const double angle = M_PI / 2 + k * 4 * M_PI / 5;  // every second corner of a pentagon
        ring.push_back({113.8 + 1e-4 * std::cos(angle), 22.5 + 1e-4 * std::sin(angle)});
    }
    return ring;
}

TEST(InsideNonzero, EdgesAndVerticesAreOutsideAndTheStarCentreInside) {
    const std::vector<PlanePoint> square{{0, 0}, {0.1, 0}, {0.1, 0.3}, {0, 0.3}, {0, 0}};
    const std::vector<PlanePoint> open_square{{0, 0}, {0.1, 0}, {0.1, 0.3}, {0, 0.3}};
    const std::vector<PlanePoint> clockwise{{0, 0}, {0, 0.3}, {0.1, 0.3}, {0.1, 0}};
    const struct {
        const char* what;
        PlanePoint p;
        bool inside;
    } cases[] = {
        {"interior", {0.05, 0.1}, true},
        {"on the bottom edge", {0.05, 0}, false},
        {"on the right edge", {0.1, 0.2}, false},
        {"a vertex", {0.1, 0.3}, false},
        {"just inside the right edge", {std::nextafter(0.1, 0.0), 0.2}, true},
        {"just outside the right edge", {std::nextafter(0.1, 1.0), 0.2}, false},
        {"level with the top vertex, outside", {0.2, 0.3}, false},
        {"NaN", {NAN, 0.1}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(inside_nonzero(c.p, square), c.inside) << c.what;
        EXPECT_EQ(inside_nonzero(c.p, open_square), c.inside) << c.what;
        EXPECT_EQ(inside_nonzero(c.p, clockwise), c.inside) << c.what;
    }
    const auto star = pentagram();
    const PlanePoint centre{113.8, 22.5};
    EXPECT_TRUE(inside_nonzero(centre, star));
    EXPECT_TRUE(inside_nonzero({113.8, 22.5 + 0.9e-4}, star));  // a tip
    EXPECT_FALSE(inside_nonzero({113.8, 22.5 + 1.1e-4}, star));

    // Fewer than three distinct points hold nothing.
    EXPECT_FALSE(inside_nonzero({0, 0}, std::vector<PlanePoint>{}));
    EXPECT_FALSE(inside_nonzero({0, 0}, std::vector<PlanePoint>{{0, 0}}));
    EXPECT_FALSE(inside_nonzero({0.5, 0.4}, std::vector<PlanePoint>{{0, 0}, {1, 1}, {0, 0}}));
}

}  // namespace
}  // namespace quorvex::geometry
