// Shortest paths on the navigation mesh against a brute-force oracle: the
// visibility graph over the region's vertices and the two end points, searched
// with Dijkstra. Regions are generated: a star-shaped outline with small holes
// strictly inside it, apart from each other.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "locator/navmesh.hpp"

namespace quorvex::locator {
namespace {

struct Site {
    Polygon polygon;
    // The corners are filled by dropping each closed ring's repeated last vertex, so every vertex
    // appears exactly once.
    std::vector<LocalPoint> corners;  // every ring vertex once
};

// The sign gives the side of line a-b on which c lies, and zero means the three points are
// collinear. The result is long double so that near-collinear cases keep their precision.
long double cross(LocalPoint a, LocalPoint b, LocalPoint c) { return detail::orient(a.x, a.y, b.x, b.y, c.x, c.y); }

double length(LocalPoint a, LocalPoint b) { return std::hypot(double{b.x} - a.x, double{b.y} - a.y); }

// The corners are placed at random angles around the centre, each at a distance between
// 0.45·radius and radius.
Ring star(std::mt19937& rng, double cx, double cy, double radius, int corners) {
    std::uniform_real_distribution<double> turn(0, 2 * M_PI);
    std::uniform_real_distribution<double> reach(0.45 * radius, radius);
    // Sorted angles with no gap of half a turn or more give a simple ring.
    std::vector<double> angles(corners);
    double widest = 2 * M_PI;
    while (widest >= 0.9 * M_PI) {
        for (double& a : angles) a = turn(rng);
        std::sort(angles.begin(), angles.end());
        // The wrap-around gap from the last angle back to the first counts as well. For angles
        // 0.1, 2 and 4, the gaps are 1.9, 2.0 and 0.1+2π−4 ≈ 2.38, all below 0.9π ≈ 2.83, so these
        // angles are accepted.
        widest = angles.front() + 2 * M_PI - angles.back();
        for (std::size_t i = 1; i < angles.size(); ++i) widest = std::max(widest, angles[i] - angles[i - 1]);
    }
    Ring ring;
    for (double a : angles) {
        double r = reach(rng);
        ring.push_back(LocalPoint{static_cast<float>(cx + r * std::cos(a)), static_cast<float>(cy + r * std::sin(a))});
    }
    close_ring(ring);
    return ring;
}

// The point is projected onto the segment and the parameter u is clamped to [0,1], so the end
// points are nearest beyond either end. For p=(1,1) and a segment from (0,0) to (2,0), u=0.5 and
// the distance is 1.
double segment_distance(double px, double py, LocalPoint a, LocalPoint b) {
    double dx = double{b.x} - a.x, dy = double{b.y} - a.y;
    double u = std::clamp(((px - a.x) * dx + (py - a.y) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
    return std::hypot(a.x + u * dx - px, a.y + u * dy - py);
}

// Even-odd ray casting toward +x. The half-open test on y counts a vertex shared by two edges only
// once. The result is unreliable for points exactly on an edge, which is why callers also check
// on_ring.
bool inside_ring(double px, double py, const Ring& ring) {
    bool in = false;
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        LocalPoint a = ring[i], b = ring[i + 1];
        if ((a.y > py) != (b.y > py)) {
            double x = a.x + (py - a.y) * (double{b.x} - a.x) / (double{b.y} - a.y);
            if (px < x) in = !in;
        }
    }
    return in;
}

bool on_ring(double px, double py, const Ring& ring) {
    for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
        if (segment_distance(px, py, ring[i], ring[i + 1]) < 1e-9) return true;
    }
    return false;
}

// Only points strictly inside the outline and outside and off every hole count as interior, so
// boundary points are excluded here.
bool interior(const Polygon& polygon, double px, double py) {
    if (!inside_ring(px, py, polygon.exterior) || on_ring(px, py, polygon.exterior)) return false;
    for (const Ring& hole : polygon.holes) {
        if (inside_ring(px, py, hole) || on_ring(px, py, hole)) return false;
    }
    return true;
}

// The closure of the interior: a point on a wall counts when walkable ground
// lies right beside it, not where a pillar stands against the wall.
bool walkable(const Polygon& polygon, double px, double py) {
    if (interior(polygon, px, py)) return true;
    constexpr double kNear = 1e-4;
    // The centre and its eight neighbours at a 1e-4 offset are probed. Where a pillar's side lies
    // along the outline, every probe lands outside or in the hole, so that point is rejected.
    for (int dx = -1; dx <= 1; ++dx) {
        for (int dy = -1; dy <= 1; ++dy) {
            if (interior(polygon, px + dx * kNear, py + dy * kNear)) return true;
        }
    }
    return false;
}

Site generate_site(std::mt19937& rng) {
    std::uniform_real_distribution<double> unit(0, 1);
    Site site;
    // The outline radius lies in [40,200] and the centre lies in [-300,300]², with 6 to 35
    // corners.
    double radius = 40 + 160 * unit(rng);
    double cx = -300 + 600 * unit(rng), cy = -300 + 600 * unit(rng);
    site.polygon.exterior = star(rng, cx, cy, radius, 6 + static_cast<int>(unit(rng) * 30));
    // Up to 9 holes are wanted, but only 200 placements are tried, so fewer holes may result.
    int wanted = static_cast<int>(unit(rng) * 10);
    std::vector<std::array<double, 3>> circles;
    for (int attempt = 0; attempt < 200 && static_cast<int>(circles.size()) < wanted; ++attempt) {
        double hr = radius * (0.05 + 0.2 * unit(rng));
        double hx = cx + (unit(rng) * 2 - 1) * radius, hy = cy + (unit(rng) * 2 - 1) * radius;
        if (!inside_ring(hx, hy, site.polygon.exterior)) continue;
        bool clear = true;
        const Ring& outer = site.polygon.exterior;
        for (std::size_t i = 0; i + 1 < outer.size() && clear; ++i) {
            // Every star vertex lies within hr of its centre, so a circle kept 0.5 away from each
            // outline edge and from the other circles keeps its hole strictly inside the outline
            // and apart from the other holes.
            clear = segment_distance(hx, hy, outer[i], outer[i + 1]) > hr + 0.5;
        }
        for (const auto& c : circles) clear = clear && std::hypot(c[0] - hx, c[1] - hy) > c[2] + hr + 0.5;
        if (!clear) continue;
        circles.push_back({hx, hy, hr});
        site.polygon.holes.push_back(star(rng, hx, hy, hr, 3 + static_cast<int>(unit(rng) * 6)));
    }
    auto add = [&](const Ring& ring) { site.corners.insert(site.corners.end(), ring.begin(), ring.end() - 1); };
    add(site.polygon.exterior);
    for (const Ring& hole : site.polygon.holes) add(hole);
    return site;
}

// Whether the segment p-q lies in the closed walkable surface.
bool sees(const Site& site, LocalPoint p, LocalPoint q) {
    // The segment's parameters at which it touches a ring vertex, plus both ends, split it into
    // pieces whose midpoints are tested below.
    std::vector<double> cuts{0.0, 1.0};
    auto check_ring = [&](const Ring& ring) {
        for (std::size_t i = 0; i + 1 < ring.size(); ++i) {
            LocalPoint u = ring[i], v = ring[i + 1];
            long double d1 = cross(p, q, u), d2 = cross(p, q, v), d3 = cross(u, v, p), d4 = cross(u, v, q);
            // Only a proper crossing, with strict opposite signs on both lines, rejects here.
            // Touching a vertex or running along an edge falls through to the midpoint tests.
            if (((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0))) return false;
            // A vertex collinear with p-q may be a place where the segment grazes a corner and
            // leaves the region. Its parameter is recorded so that each side of it is tested
            // separately.
            if (d1 == 0) {
                double dx = double{q.x} - p.x, dy = double{q.y} - p.y;
                double t = ((u.x - p.x) * dx + (u.y - p.y) * dy) / (dx * dx + dy * dy);
                if (t > 0 && t < 1) cuts.push_back(t);
            }
        }
        return true;
    };
    if (!check_ring(site.polygon.exterior)) return false;
    for (const Ring& hole : site.polygon.holes) {
        if (!check_ring(hole)) return false;
    }
    std::sort(cuts.begin(), cuts.end());
    // Each piece between consecutive cuts touches no vertex inside it, so the walkability of its
    // midpoint stands for the whole piece.
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
        double t = (cuts[i] + cuts[i + 1]) / 2;
        if (!walkable(site.polygon, p.x + t * (double{q.x} - p.x), p.y + t * (double{q.y} - p.y))) return false;
    }
    return true;
}

// Builds a visibility graph: the corner-to-corner visibility is computed once per site, while the
// end points' visibility is computed per query.
struct Oracle {
    const Site& site;
    // The matrix is symmetric, and its diagonal stays 0.
    std::vector<std::vector<char>> visible;  // between corners

    explicit Oracle(const Site& s) : site(s) {
        std::size_t n = site.corners.size();
        visible.assign(n, std::vector<char>(n, 0));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = i + 1; j < n; ++j) {
                visible[i][j] = visible[j][i] = sees(site, site.corners[i], site.corners[j]) ? 1 : 0;
            }
        }
    }

    // Length and turning points (the destination last), or nothing.
    std::optional<std::pair<double, std::vector<LocalPoint>>> path(LocalPoint from, LocalPoint to) const {
        // With a direct line of sight, the path is the straight segment, given as the destination
        // alone.
        if (sees(site, from, to)) return std::pair{length(from, to), std::vector<LocalPoint>{to}};
        std::size_t n = site.corners.size();
        std::vector<char> from_sees(n), to_sees(n);
        for (std::size_t i = 0; i < n; ++i) {
            from_sees[i] = sees(site, from, site.corners[i]);
            to_sees[i] = sees(site, site.corners[i], to);
        }
        // Nodes 0..n-1 are the corners, n the destination.
        std::vector<double> best(n + 1, std::numeric_limits<double>::infinity());
        // The value n+1 marks a node without a predecessor. The start point is not a node, so
        // corners seeded from it keep this mark.
        std::vector<std::size_t> previous(n + 1, n + 1);
        using Entry = std::pair<double, std::size_t>;
        std::priority_queue<Entry, std::vector<Entry>, std::greater<>> open;
        // Only corners visible from the start are seeded, each at its straight-line distance.
        for (std::size_t i = 0; i < n; ++i) {
            if (from_sees[i]) {
                best[i] = length(from, site.corners[i]);
                open.emplace(best[i], i);
            }
        }
        while (!open.empty()) {
            auto [d, i] = open.top();
            open.pop();
            // Heap entries made stale by a later improvement are skipped, and the destination is
            // never expanded because it has no outgoing edges.
            if (d > best[i] || i == n) continue;
            auto relax = [&](std::size_t j, double w) {
                if (d + w < best[j]) {
                    best[j] = d + w;
                    previous[j] = i;
                    open.emplace(best[j], j);
                }
            };
            for (std::size_t j = 0; j < n; ++j) {
                if (visible[i][j]) relax(j, length(site.corners[i], site.corners[j]));
            }
            if (to_sees[i]) relax(n, length(site.corners[i], to));
        }
        if (!std::isfinite(best[n])) return std::nullopt;
        std::vector<LocalPoint> points{to};
        // The chain ends when a seeded corner's predecessor n+1 is reached. For start → c3 → c7 →
        // destination, previous[n]=7, previous[7]=3 and previous[3]=n+1, which gives c3, c7,
        // destination.
        for (std::size_t i = previous[n]; i < n; i = previous[i]) points.insert(points.begin(), site.corners[i]);
        return std::pair{best[n], points};
    }
};

// Drops points where the path goes straight on, so that two descriptions of
// one path compare equal.
std::vector<LocalPoint> turns(LocalPoint from, const std::vector<LocalPoint>& points) {
    std::vector<LocalPoint> out;
    LocalPoint last = from;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (i + 1 < points.size()) {
            LocalPoint next = points[i + 1];
            double ax = double{points[i].x} - last.x, ay = double{points[i].y} - last.y;
            double bx = double{next.x} - points[i].x, by = double{next.y} - points[i].y;
            double c = ax * by - ay * bx;
            // A point is dropped when the legs on either side of it are parallel within a
            // tolerance relative to their lengths and point the same way. A reversal is kept, and
            // so is the last point.
            if (std::fabs(c) <= 1e-9 * std::hypot(ax, ay) * std::hypot(bx, by) && ax * bx + ay * by > 0) continue;
        }
        out.push_back(points[i]);
        last = points[i];
    }
    return out;
}

// Rejection sampling within the outline's bounding box, repeated until a strictly interior point
// is found.
LocalPoint random_walkable(std::mt19937& rng, const Site& site) {
    float lo_x = site.polygon.exterior[0].x, hi_x = lo_x, lo_y = site.polygon.exterior[0].y, hi_y = lo_y;
    for (LocalPoint p : site.polygon.exterior) {
        lo_x = std::min(lo_x, p.x), hi_x = std::max(hi_x, p.x), lo_y = std::min(lo_y, p.y), hi_y = std::max(hi_y, p.y);
    }
    std::uniform_real_distribution<float> x(lo_x, hi_x), y(lo_y, hi_y);
    while (true) {
        LocalPoint p{x(rng), y(rng)};
        if (interior(site.polygon, p.x, p.y)) return p;
    }
}

TEST(NavMeshOracle, ShortestPathsMatchTheVisibilityGraph) {
    // The fixed seed makes every generated region and query reproducible.
    std::mt19937 rng(20240607);
    int regions = 0, queries = 0, unreachable = 0, turning = 0;
    for (int round = 0; round < 300; ++round) {
        Site site = generate_site(rng);
        auto mesh = build_navmesh(site.polygon);
        ASSERT_TRUE(mesh) << "region " << round << ": " << mesh.error().message;
        ++regions;
        Oracle oracle(site);
        for (int q = 0; q < 6; ++q) {
            LocalPoint from = random_walkable(rng, site);
            LocalPoint to = random_walkable(rng, site);
            // Every other query starts or ends at a corner of the outline or a hole.
            if (q % 2 == 1) from = site.corners[rng() % site.corners.size()];
            auto expected = oracle.path(from, to);
            auto found = mesh_path(*mesh, from, to);
            ++queries;
            std::string where = "region " + std::to_string(round) + " query " + std::to_string(q);
            // The mesh and the oracle must agree on whether the destination is reachable at all.
            ASSERT_EQ(expected.has_value(), found.has_value()) << where;
            if (!expected) {
                ++unreachable;
                continue;
            }
            EXPECT_NEAR(found->length, expected->first, 1e-3) << where;
            // Both descriptions are reduced to their turning points, so collinear corners that one
            // of them passes through do not cause a mismatch.
            auto want = turns(from, expected->second);
            auto got = turns(from, found->points);
            // A query counts as a detour when at least one turning point comes before the
            // destination.
            turning += want.size() > 1;
            ASSERT_EQ(want.size(), got.size()) << where << " from " << from.x << "," << from.y << " length "
                                               << expected->first << " vs " << found->length << " turns "
                                               << (got.size() > 1 ? got[0].x : 0.f) << ","
                                               << (got.size() > 1 ? got[0].y : 0.f);
            for (std::size_t i = 0; i < want.size(); ++i) {
                EXPECT_NEAR(got[i].x, want[i].x, 1e-3) << where << " point " << i;
                EXPECT_NEAR(got[i].y, want[i].y, 1e-3) << where << " point " << i;
            }
        }
    }
    // The generated cases must exercise detours, not only straight lines.
    EXPECT_EQ(regions, 300);
    EXPECT_GT(turning, queries / 3);
    // The counts are recorded as test properties, for example in the XML report, and are not
    // asserted here.
    RecordProperty("queries", queries);
    RecordProperty("unreachable", unreachable);
}

// Rooms on a one-metre grid with rectangular pillars, apart from each other,
// some against the walls: corners line up with each other and with the end
// points, and equally short paths are common, so a found path must be
// walkable leg by leg and as short as the oracle's.
Site generate_grid_site(std::mt19937& rng) {
    // Returns a number in the inclusive range [lo, hi].
    auto pick = [&](int lo, int hi) { return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1)); };
    Site site;
    int width = pick(8, 40), height = pick(8, 40);
    auto rect = [](int x0, int y0, int x1, int y1) {
        // Corners are listed counter-clockwise from (x0,y0), so exterior[2] is (width,height).
        Ring ring{{float(x0), float(y0)}, {float(x1), float(y0)}, {float(x1), float(y1)}, {float(x0), float(y1)}};
        close_ring(ring);
        return ring;
    };
    site.polygon.exterior = rect(0, 0, width, height);
    std::vector<std::array<int, 4>> taken;
    for (int attempt = 0; attempt < 40; ++attempt) {
        // Pillars may stand against the walls.
        int x0 = pick(0, width - 2), y0 = pick(0, height - 2);
        int x1 = std::min(width, x0 + pick(1, 6)), y1 = std::min(height, y0 + pick(1, 6));
        // A pillar spanning the full width or height would cut the room in two, and the grid test
        // requires every pair of points to be connected.
        if ((x0 == 0 && x1 == width) || (y0 == 0 && y1 == height)) continue;
        if (x1 <= x0 || y1 <= y0) continue;
        bool apart = true;
        // The comparisons are strict, so pillars that touch or share an edge are rejected, which
        // leaves at least one metre between any two pillars.
        for (const auto& t : taken) apart = apart && (x1 < t[0] || t[2] < x0 || y1 < t[1] || t[3] < y0);
        if (!apart) continue;
        taken.push_back({x0, y0, x1, y1});
        site.polygon.holes.push_back(rect(x0, y0, x1, y1));
    }
    auto add = [&](const Ring& ring) { site.corners.insert(site.corners.end(), ring.begin(), ring.end() - 1); };
    add(site.polygon.exterior);
    for (const Ring& hole : site.polygon.holes) add(hole);
    return site;
}

TEST(NavMeshOracle, PathsOnAGridAreWalkableAndShortest) {
    std::mt19937 rng(7);
    int turning = 0, queries = 0;
    for (int round = 0; round < 200; ++round) {
        Site site = generate_grid_site(rng);
        auto mesh = build_navmesh(site.polygon);
        ASSERT_TRUE(mesh) << "region " << round << ": " << mesh.error().message;
        Oracle oracle(site);
        float width = site.polygon.exterior[2].x, height = site.polygon.exterior[2].y;
        for (int q = 0; q < 8; ++q) {
            // Grid points (on pillar sides and corners too) and half-grid points.
            float step = q % 2 == 0 ? 1.0f : 0.5f;
            auto grid_point = [&] {
                while (true) {
                    // The modulus gives width/step+1 choices that include both walls. For width 10
                    // and step 0.5 there are 21 values, from 0 to 10.
                    LocalPoint p{step * static_cast<float>(rng() % static_cast<unsigned>(width / step + 1)),
                                 step * static_cast<float>(rng() % static_cast<unsigned>(height / step + 1))};
                    if (walkable(site.polygon, p.x, p.y)) return p;
                }
            };
            LocalPoint from = grid_point(), to = grid_point();
            auto expected = oracle.path(from, to);
            auto found = mesh_path(*mesh, from, to);
            ++queries;
            std::string where = "grid region " + std::to_string(round) + " query " + std::to_string(q);
            ASSERT_TRUE(expected.has_value()) << where;
            ASSERT_TRUE(found.has_value()) << where;
            EXPECT_NEAR(found->length, expected->first, 1e-3) << where;
            double walked = 0;
            LocalPoint last = from;
            for (LocalPoint p : found->points) {
                // Equally short paths are common here, so the found path's points are not compared
                // with the oracle's. Instead each leg is checked for walkability, and the legs'
                // total length is compared.
                EXPECT_TRUE(sees(site, last, p)) << where << " leg to " << p.x << "," << p.y;
                walked += length(last, p);
                last = p;
            }
            EXPECT_NEAR(walked, expected->first, 1e-3) << where;
            // The path must end exactly on the destination, not merely near it.
            EXPECT_EQ(last, to) << where;
            turning += found->points.size() > 1;
        }
    }
    // At least a quarter of the grid queries must need a turn, so the test covers more than
    // straight lines.
    EXPECT_GT(turning, queries / 4);
}

}  // namespace
}  // namespace quorvex::locator
