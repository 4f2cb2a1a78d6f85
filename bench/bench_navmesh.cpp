// Navigation meshes: one path query on a site of 500 vertices with 20 holes
// (target: median under 20 us), and the rebuild of a site of 200 regions and 50
// connectors (target: under 500 ms).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "locator/constraint_graph.hpp"
#include "locator/navmesh.hpp"

namespace {

using namespace quorvex::locator;
namespace db = quorvex::db;

// The configuration's default map centre.
const db::Position2d kCenter{22.596192358944826, 113.87007494845723};

// Copies the points into a Ring and passes it through close_ring before returning, so every
// outline and hole built in this file has gone through close_ring.
Ring closed(std::vector<LocalPoint> points) {
    Ring ring(points.begin(), points.end());
    close_ring(ring);
    return ring;
}

// A star-shaped ring of `corners` points with radii between 80 % and 100 %.
std::vector<LocalPoint> star(std::mt19937& rng, float cx, float cy, float radius, int corners) {
    std::uniform_real_distribution<float> reach(0.8f * radius, radius);
    std::vector<LocalPoint> points;
    for (int i = 0; i < corners; ++i) {
        // Corners are evenly spaced by angle (2πi/corners, so 36 degrees apart for 10 corners) and
        // run counter-clockwise around (cx, cy); only the radius varies, which keeps the ring
        // star-shaped around its centre.
        float angle = 2 * static_cast<float>(M_PI) * static_cast<float>(i) / static_cast<float>(corners);
        float r = reach(rng);
        points.push_back({cx + r * std::cos(angle), cy + r * std::sin(angle)});
    }
    return points;
}

// 300 outline corners and 20 holes of 10 corners: 500 vertices.
Polygon large_site() {
    // The fixed seed makes the same site on every run, so timings stay comparable between runs.
    std::mt19937 rng(5);
    Polygon site{closed(star(rng, 0, 0, 200, 300)), {}};
    for (int i = 0; i < 20; ++i) {
        float angle = 2 * static_cast<float>(M_PI) * static_cast<float>(i) / 20;
        // Holes alternate between 70 and 125 from the centre, 18 degrees apart. With radius 14, a
        // hole reaches from 56 to 139. The outline's corners sit at 160 or more, and the nearest
        // hole centres are about 43 (same ring) or 62 (alternate rings) apart, more than two hole
        // radii, so the holes stay inside the outline and apart.
        float r = i % 2 == 0 ? 70.0f : 125.0f;
        site.holes.push_back(closed(star(rng, r * std::cos(angle), r * std::sin(angle), 14, 10)));
    }
    return site;
}

// A point counts only if it is strictly inside the outline and strictly outside every hole, so any
// other RingPosition (such as a point on an edge) rejects it and no query starts or ends on a
// boundary.
bool walkable(const Polygon& site, LocalPoint p) {
    if (ring_position(p, site.exterior) != RingPosition::inside) return false;
    for (const Ring& hole : site.holes) {
        if (ring_position(p, hole) != RingPosition::outside) return false;
    }
    return true;
}

// The mesh is built once, outside the timed loop, so only mesh_path is measured; a failed build
// skips the benchmark with the builder's message.
void BM_PathQuery(benchmark::State& state) {
    Polygon site = large_site();
    auto mesh = build_navmesh(site);
    if (!mesh) {
        state.SkipWithError(mesh.error().message.c_str());
        return;
    }
    // Endpoints are drawn over the square that bounds the outline and rejected until 2000 pairs
    // have both ends walkable; the fixed seed gives the same query set on every run.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> coordinate(-200, 200);
    std::vector<std::pair<LocalPoint, LocalPoint>> queries;
    while (queries.size() < 2000) {
        LocalPoint a{coordinate(rng), coordinate(rng)}, b{coordinate(rng), coordinate(rng)};
        if (walkable(site, a) && walkable(site, b)) queries.emplace_back(a, b);
    }
    std::vector<double> micros;
    std::size_t next = 0, found = 0, turns = 0;
    for (auto _ : state) {
        // The index wraps with a modulo, so a run longer than 2000 iterations repeats the same
        // queries in the same order.
        const auto& [from, to] = queries[next++ % queries.size()];
        // Each query is timed on its own so the distribution (median, p90, max) can be reported,
        // not just the framework's mean.
        auto started = std::chrono::steady_clock::now();
        auto path = mesh_path(*mesh, from, to);
        auto took = std::chrono::steady_clock::now() - started;
        benchmark::DoNotOptimize(path);
        micros.push_back(std::chrono::duration<double, std::micro>(took).count());
        found += path.has_value();
        // A path of n points has n - 1 legs, which is counted as its turns; a query with no path
        // adds nothing.
        turns += path ? path->points.size() - 1 : 0;
    }
    // Percentiles come from the sorted samples: with 1000 samples, the median is sample 500, p90
    // is sample 900 and the max is the last one.
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
    state.counters["max_us"] = micros.back();
    state.counters["found_pct"] = 100.0 * static_cast<double>(found) / static_cast<double>(micros.size());
    // Dividing by max(found, 1) keeps the average at zero instead of dividing by zero when no
    // query found a path.
    state.counters["turns_per_path"] = static_cast<double>(turns) / static_cast<double>(std::max<std::size_t>(found, 1));
    state.counters["triangles"] = static_cast<double>(mesh->triangles.size());
}
BENCHMARK(BM_PathQuery);

// 200 rooms on 4 floors (jagged outlines of 16 corners, 50 rooms a floor, each
// floor's outlines merged), 100 pillars as hole outlines, 50 connectors between
// neighbouring rooms and to 10 stairs.
struct Site {
    std::vector<Constraint> constraints;
    std::vector<ConstraintConnector> connectors;
    std::vector<RssiStair> stairs;
};

Site large_building() {
    std::mt19937 rng(3);
    const db::Position2d center = kCenter;
    auto geo = [&](float x, float y) {
        db::Position3d p = local_to_geo(LocalPoint{x, y}, 0.0f, center);
        return db::Position2d{p.latitude, p.longitude};
    };
    auto geo3 = [&](float x, float y, float z) { return local_to_geo(LocalPoint{x, y}, z, center); };
    Site site;
    std::uint16_t id = 1;
    for (std::uint16_t floor = 0; floor < 4; ++floor) {
        std::vector<Constraint> pillars;
        for (int room = 0; room < 50; ++room) {
            float x0 = static_cast<float>(room % 10) * 25, y0 = static_cast<float>(room / 10) * 25;
            Constraint c;
            c.id = id++;
            c.map_id = floor;
            c.height = 3.0f * floor;
            for (LocalPoint p : star(rng, x0 + 10, y0 + 10, 10, 16)) c.points.push_back(geo(p.x, p.y));
            site.constraints.push_back(std::move(c));
            if (room % 2 == 0) {
                Constraint pillar;
                pillar.id = static_cast<std::uint16_t>(1000 + floor * 100 + room);
                pillar.map_id = floor;
                pillar.hole = true;
                for (LocalPoint p : star(rng, x0 + 10, y0 + 10, 2, 6)) pillar.points.push_back(geo(p.x, p.y));
                pillars.push_back(std::move(pillar));
            }
        }
        site.constraints.insert(site.constraints.end(), pillars.begin(), pillars.end());
    }
    for (std::uint16_t s = 0; s < 10; ++s) {
        RssiStair stair;
        stair.id = static_cast<std::uint16_t>(500 + s);
        float x = -20.0f, y = static_cast<float>(s) * 12;
        for (int k = 0; k <= 12; ++k) stair.route.push_back(geo3(x - static_cast<float>(k), y, 0.75f * k));
        site.stairs.push_back(std::move(stair));
    }
    for (std::uint16_t k = 0; k < 50; ++k) {
        ConstraintConnector c;
        c.id = k;
        float y = static_cast<float>(k % 5) * 25 + 10;
        if (k < 40) {
            // Between neighbouring rooms of a floor.
            float x = static_cast<float>(k / 5) * 25 + 10;
            float z = 3.0f * (k % 4);
            c.points = {geo3(x + 5, y, z), geo3(x + 12.5f, y, z), geo3(x + 20, y, z)};
        } else {
            // From a room at the west end towards the stairs.
            c.points = {geo3(5, y, 0), geo3(-10, y, 0), geo3(-20, y, 1)};
        }
        site.connectors.push_back(std::move(c));
    }
    return site;
}

void BM_Rebuild(benchmark::State& state) {
    Site site = large_building();
    std::size_t regions = 0, meshes = 0, routes = 0;
    for (auto _ : state) {
        rebuild_constraint_graph(site.constraints, site.connectors, site.stairs, kCenter);
        auto graph = CONSTRAINT_GRAPH.load();
        const RegionTable& table = graph->regions;
        regions = table.size();
        meshes = static_cast<std::size_t>(
            std::count_if(table.begin(), table.end(), [](const auto& entry) { return entry.second.mesh != nullptr; }));
        routes = graph->region_routes.size() + graph->stair_routes.size();
    }
    state.counters["regions"] = static_cast<double>(regions);
    state.counters["meshes"] = static_cast<double>(meshes);
    state.counters["route_keys"] = static_cast<double>(routes);
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMillisecond);

}  // namespace
