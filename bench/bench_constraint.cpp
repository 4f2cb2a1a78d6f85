// Candidate checks against the site: constraint_rssi over 200 regions of 30
// corners with the point inside one (target: median under 10 us), and
// get_constraint_result with a detour on a region of 500 vertices (under
// 15 us) and through a connector between two regions (under 25 us). The bare
// mesh path queries of the same movements are measured beside them.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "locator/constraint_graph.hpp"
#include "locator/constraint_result.hpp"
#include "locator/navmesh.hpp"
#include "locator/region_check.hpp"

namespace {

using namespace quorvex::locator;
namespace db = quorvex::db;

// Origin of the local plane for every conversion in this file; the same centre goes to
// build_constraint_graph, so outlines, candidates and moves share one frame.
const db::Position2d kCenter{22.5, 113.9};

// Converts at height 0 and keeps only latitude and longitude, the form that constraint outlines
// and candidates store.
db::Position2d geo(LocalPoint p) {
    db::Position3d g = local_to_geo(p, 0.0f, kCenter);
    return db::Position2d{g.latitude, g.longitude};
}

db::Position3d geo3(float x, float y, float z) { return local_to_geo(LocalPoint{x, y}, z, kCenter); }

// A star-shaped outline of `corners` points with radii between 80 % and 100 %.
std::vector<LocalPoint> star(std::mt19937& rng, float cx, float cy, float radius, int corners) {
    // Each corner's radius is drawn uniformly from 80 % to 100 % of `radius`; with radius 10 every
    // corner lies 8 to 10 m from the centre.
    std::uniform_real_distribution<float> reach(0.8f * radius, radius);
    std::vector<LocalPoint> points;
    for (int i = 0; i < corners; ++i) {
        // Evenly spaced angles in increasing order, so the outline walks once round the centre; 30
        // corners are 12 degrees apart.
        float angle = 2 * static_cast<float>(M_PI) * static_cast<float>(i) / static_cast<float>(corners);
        float r = reach(rng);
        points.push_back({cx + r * std::cos(angle), cy + r * std::sin(angle)});
    }
    return points;
}

// Every outline here is a satellite (gnss) region with max_speed 1000; `hole` marks a cut-out of
// the region on the same map.
Constraint outline(std::uint16_t id, std::uint16_t map_id, const std::vector<LocalPoint>& points, bool hole = false) {
    Constraint c;
    c.id = id;
    c.map_id = map_id;
    c.kind = ConstraintKind::gnss;
    c.hole = hole;
    c.max_speed = 1000;
    for (LocalPoint p : points) c.points.push_back(geo(p));
    return c;
}

db::PositionData candidate(LocalPoint p) {
    db::PositionData pd;
    pd.mac = 1;
    db::Position2d g = geo(p);
    pd.latitude = g.latitude;
    pd.longitude = g.longitude;
    pd.height = 0;
    return pd;
}

// Sorts the samples in place and reads the median at index size/2 and p90 at size*9/10, e.g. 500
// and 900 for 1000 samples; needs at least one sample.
void report(benchmark::State& state, std::vector<double>& micros) {
    std::sort(micros.begin(), micros.end());
    state.counters["median_us"] = micros[micros.size() / 2];
    state.counters["p90_us"] = micros[micros.size() * 9 / 10];
}

// Times a single call, so the percentiles describe individual checks rather than the loop's
// average.
template <class F>
double timed(F&& f) {
    auto started = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - started).count();
}

// 200 rooms of 30 corners on a 20 x 10 grid, 25 m apart, each on a map of its own.
void BM_ConstraintRssi(benchmark::State& state) {
    std::mt19937 rng(11);
    std::vector<Constraint> rooms;
    for (std::uint16_t i = 0; i < 200; ++i) {
        // Room i sits at column i % 20, row i / 20, e.g. i = 47 at (175, 50); rooms reach at most
        // 10 m, leaving at least 5 m between neighbours.
        float cx = static_cast<float>(i % 20) * 25, cy = static_cast<float>(i / 20) * 25;
        // Region ids start at 1 while map ids start at 0, one map per room.
        rooms.push_back(outline(static_cast<std::uint16_t>(i + 1), i, star(rng, cx, cy, 10, 30)));
    }
    install_constraint_graph(build_constraint_graph(std::move(rooms), {}, {}, kCenter));
    std::uniform_int_distribution<int> room(0, 199);
    // With both offsets within 5 m a point lies at most about 7.1 m from its room's centre, short
    // of the 8 m least corner reach; matched_pct reports how many actually matched.
    std::uniform_real_distribution<float> offset(-5, 5);
    std::vector<db::PositionData> points;
    for (int i = 0; i < 1000; ++i) {
        int r = room(rng);
        points.push_back(candidate({static_cast<float>(r % 20) * 25 + offset(rng),
                                    static_cast<float>(r / 20) * 25 + offset(rng)}));
    }
    std::vector<double> micros;
    std::size_t next = 0, inside = 0;
    for (auto _ : state) {
        // Cycles through the 1000 prepared points whatever the iteration count.
        const db::PositionData& pd = points[next++ % points.size()];
        std::optional<RegionMatch> match;
        micros.push_back(timed([&] { match = constraint_rssi(pd, 0, 0, ConstraintKind::gnss); }));
        inside += match && match->region;
        benchmark::DoNotOptimize(match);
    }
    report(state, micros);
    state.counters["matched_pct"] = 100.0 * static_cast<double>(inside) / static_cast<double>(micros.size());
    // Installing an empty graph clears the global one so the next benchmark builds its own site.
    install_constraint_graph({});
}
BENCHMARK(BM_ConstraintRssi);

// 300 outline corners and 20 holes of 10 corners: 500 vertices. Movements from
// one side of a hole to the other, so that every way turns.
struct LargeRegion {
    std::vector<std::pair<LocalPoint, LocalPoint>> moves;
    std::shared_ptr<const Region> region;
};

LargeRegion large_region() {
    std::mt19937 rng(5);
    std::vector<Constraint> site{outline(1, 0, star(rng, 0, 0, 200, 300))};
    std::vector<LocalPoint> centres;
    for (int i = 0; i < 20; ++i) {
        float angle = 2 * static_cast<float>(M_PI) * static_cast<float>(i) / 20;
        // Hole centres alternate between rings of 70 m and 125 m, 18 degrees apart, with holes
        // reaching at most 14 m.
        float r = i % 2 == 0 ? 70.0f : 125.0f;
        centres.push_back({r * std::cos(angle), r * std::sin(angle)});
        site.push_back(outline(static_cast<std::uint16_t>(100 + i), 0, star(rng, centres.back().x, centres.back().y, 14, 10),
                               true));
    }
    install_constraint_graph(build_constraint_graph(std::move(site), {}, {}, kCenter));
    LargeRegion out;
    out.region = get_region(1);
    // 200 moves share out the 20 holes; each is a 40 m segment through a hole's centre at angle i
    // * 0.7 rad, both ends 20 m out, beyond the hole's 14 m reach, so a straight line would cross
    // it.
    for (int i = 0; i < 200; ++i) {
        LocalPoint c = centres[static_cast<std::size_t>(i) % centres.size()];
        float angle = static_cast<float>(i) * 0.7f;
        float dx = 20 * std::cos(angle), dy = 20 * std::sin(angle);
        out.moves.push_back({{c.x - dx, c.y - dy}, {c.x + dx, c.y + dy}});
    }
    return out;
}

void BM_ConstraintResultDetour(benchmark::State& state) {
    LargeRegion site = large_region();
    // Without a mesh on region 1 there is nothing to detour through, so the benchmark stops
    // instead of timing nothing.
    if (!site.region || !site.region->mesh) {
        state.SkipWithError("no mesh");
        return;
    }
    std::vector<double> micros;
    std::size_t next = 0, turns = 0, found = 0;
    for (auto _ : state) {
        const auto& [from, to] = site.moves[next++ % site.moves.size()];
        // A fresh cache each iteration places the previous position at the move's start in region
        // 1.
        db::PositionCache cache;
        cache.region_id = 1;
        cache.position = candidate(from);
        std::optional<ConstraintResult> result;
        micros.push_back(timed(
            [&] { result = get_constraint_result(site.region, cache, to, 100000, std::nullopt, 0, true); }));
        found += result.has_value();
        turns += result ? result->route.size() : 0;
        benchmark::DoNotOptimize(result);
    }
    report(state, micros);
    state.counters["found_pct"] = 100.0 * static_cast<double>(found) / static_cast<double>(micros.size());
    // Average route length per found result; the max with 1 keeps a run with no results from
    // dividing by zero.
    state.counters["turns"] = static_cast<double>(turns) / static_cast<double>(std::max<std::size_t>(found, 1));
    install_constraint_graph({});
}
BENCHMARK(BM_ConstraintResultDetour);

// The reference: the mesh path queries alone.
void BM_MeshPathDetour(benchmark::State& state) {
    LargeRegion site = large_region();
    std::vector<double> micros;
    std::size_t next = 0;
    for (auto _ : state) {
        const auto& [from, to] = site.moves[next++ % site.moves.size()];
        std::optional<MeshPath> path;
        // Same moves, same mesh, but only the path query, so the gap to the detour benchmark is
        // what get_constraint_result adds.
        micros.push_back(timed([&] { path = mesh_path(*site.region->mesh, from, to); }));
        benchmark::DoNotOptimize(path);
    }
    report(state, micros);
    install_constraint_graph({});
}
BENCHMARK(BM_MeshPathDetour);

// Two rooms of 40 corners with pillars, at heights 0 and 4, joined by a ramp.
void BM_ConstraintResultTwoRegions(benchmark::State& state) {
    std::mt19937 rng(7);
    // Two rooms of radius up to 30 m centred 80 m apart; region ids equal their map ids, 10 and
    // 20.
    std::vector<Constraint> site{outline(10, 10, star(rng, 0, 0, 30, 40)), outline(20, 20, star(rng, 80, 0, 30, 40))};
    site[1].height = 4;
    for (std::uint16_t k = 0; k < 6; ++k) {
        // 1.047 rad is close to 60 degrees: six pillars 12 m from each centre, each reaching up to
        // 3 m.
        float angle = static_cast<float>(k) * 1.047f;
        site.push_back(outline(static_cast<std::uint16_t>(100 + k), 10, star(rng, 12 * std::cos(angle), 12 * std::sin(angle), 3, 8), true));
        site.push_back(outline(static_cast<std::uint16_t>(200 + k), 20,
                               star(rng, 80 + 12 * std::cos(angle), 12 * std::sin(angle), 3, 8), true));
    }
    // The ramp runs from x = 20 in the lower room to x = 60 in the upper one, rising from height 0
    // to 4 to match the rooms' heights.
    ConstraintConnector ramp{1, {geo3(20, 0, 0), geo3(40, 3, 2), geo3(60, 0, 4)}, nlohmann::json::object()};
    install_constraint_graph(build_constraint_graph(std::move(site), {ramp}, {}, kCenter));
    auto upper = get_region(20);
    // Skips unless the upper room has a mesh and the graph holds at least one route between
    // regions.
    if (!upper || !upper->mesh || CONSTRAINT_GRAPH.load()->region_routes.empty()) {
        state.SkipWithError("site not built");
        return;
    }
    std::uniform_real_distribution<float> offset(-18, 18);
    std::vector<std::pair<LocalPoint, LocalPoint>> moves;
    // Starts fall in x from -23 to 13 in the lower room and ends around x = 80 in the upper one,
    // so each move must use the ramp.
    for (int i = 0; i < 200; ++i) moves.push_back({{offset(rng) - 5, offset(rng)}, {80 + offset(rng), offset(rng)}});
    std::vector<double> micros;
    std::size_t next = 0, found = 0;
    for (auto _ : state) {
        const auto& [from, to] = moves[next++ % moves.size()];
        db::PositionCache cache;
        cache.region_id = 10;
        cache.position = candidate(from);
        std::optional<ConstraintResult> result;
        micros.push_back(timed([&] { result = get_constraint_result(upper, cache, to, 100000, std::nullopt, 4, true); }));
        found += result.has_value();
        benchmark::DoNotOptimize(result);
    }
    report(state, micros);
    state.counters["found_pct"] = 100.0 * static_cast<double>(found) / static_cast<double>(micros.size());
    install_constraint_graph({});
}
BENCHMARK(BM_ConstraintResultTwoRegions);

}  // namespace
