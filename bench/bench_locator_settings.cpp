// The locator's settings tables on the hot path. Targets: find_smooth_boundary
// among 10,000 boundaries, median under 2 us; distance_smooth with its lookup
// under 3 us; loading 10,000 boundaries under 50 ms, with readers waiting no
// longer than the swap; detect_fast_switch missing 1,000 switches of 10
// beacons under 5 us. Each comes with a reference measured in the same run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include <GeographicLib/Geodesic.hpp>
#include <benchmark/benchmark.h>

#include "locator/cache/distance_smooth.hpp"
#include "locator/fast_switch.hpp"
#include "optimizer/smooth_boundary.hpp"

namespace {

using namespace quorvex::locator;
using namespace quorvex::locator::cache;
using namespace quorvex::optimizer;
namespace db = quorvex::db;

constexpr double kLat0 = 22.5, kLon0 = 113.8;
constexpr double kCell = 2e-4;  // about 20 m

// 10,000 rooms on a 100 x 100 grid, each a slightly irregular octagon a bit
// larger than its cell so that neighbours overlap, half with a height band.
std::vector<SmoothBoundaryJson> boundaries(std::size_t count = 10000) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> reach(0.55 * kCell, 0.75 * kCell);
    std::vector<SmoothBoundaryJson> list;
    const std::size_t side = static_cast<std::size_t>(std::sqrt(static_cast<double>(count)));
    for (std::size_t i = 0; i < count; ++i) {
        const double cx = kLon0 + static_cast<double>(i % side) * kCell;
        const double cy = kLat0 + static_cast<double>(i / side) * kCell;
        SmoothBoundaryJson b;
        for (int k = 0; k < 8; ++k) {
            const double angle = k * M_PI / 4;
            const double r = reach(rng);
            b.boundary.push_back({cy + r * std::sin(angle), cx + r * std::cos(angle)});
        }
        if (i % 2 == 0) b.heights = std::pair{static_cast<float>(i % 7), static_cast<float>(i % 7) + 4.0f};
        b.max_distance = 3 + static_cast<double>(i % 5);
        b.smooth_distance = 1;
        list.push_back(std::move(b));
    }
    return list;
}

struct Query {
    double lon, lat;
    float h;
};

std::vector<Query> queries() {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> lon(kLon0, kLon0 + 100 * kCell), lat(kLat0, kLat0 + 100 * kCell);
    std::uniform_real_distribution<float> height(-1, 12);
    std::vector<Query> out(4096);
    for (auto& q : out) q = {lon(rng), lat(rng), height(rng)};
    return out;
}

void BM_FindSmoothBoundary(benchmark::State& state) {
    load_smooth_boundaries(boundaries());
    const auto points = queries();
    std::size_t i = 0, found = 0;
    for (auto _ : state) {
        const Query& q = points[i++ & 4095];
        auto hit = find_smooth_boundary(q.lon, q.lat, q.h);
        found += hit.has_value();
        benchmark::DoNotOptimize(hit);
    }
    state.counters["found"] = benchmark::Counter(static_cast<double>(found) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_FindSmoothBoundary)->Repetitions(9)->ReportAggregatesOnly(true);

// Reference: the exact test run over every entry, without the index.
void BM_FindSmoothBoundaryReferenceFullScan(benchmark::State& state) {
    std::vector<SmoothBoundaryEntry> entries;
    for (const auto& b : boundaries()) entries.push_back(smooth_boundary_polygon(b));
    const auto points = queries();
    std::size_t i = 0;
    for (auto _ : state) {
        const Query& q = points[i++ & 4095];
        const SmoothBoundaryEntry* best = nullptr;
        for (const auto& e : entries) {
            if (e.band_min > q.h || q.h > e.band_max) continue;
            if (quorvex::geometry::inside_nonzero({q.lon, q.lat}, e.polygon)) best = &e;
        }
        benchmark::DoNotOptimize(best);
    }
}
BENCHMARK(BM_FindSmoothBoundaryReferenceFullScan);

// A previous point inside the grid, a new one about 30 m away: lookup,
// inverse problem and a stepped direct problem.
void BM_DistanceSmooth(benchmark::State& state) {
    load_smooth_boundaries(boundaries());
    const auto points = queries();
    const SmoothDistances configured;
    std::size_t i = 0;
    for (auto _ : state) {
        const Query& q = points[i++ & 4095];
        auto moved = distance_smooth(q.lat, q.lon, q.h, q.lat + 2.7e-4, q.lon, configured);
        benchmark::DoNotOptimize(moved);
    }
}
BENCHMARK(BM_DistanceSmooth)->Repetitions(9)->ReportAggregatesOnly(true);

// Reference: the two geodesic problems alone.
void BM_DistanceSmoothReferenceGeodesicsOnly(benchmark::State& state) {
    const auto points = queries();
    const auto& wgs84 = GeographicLib::Geodesic::WGS84();
    std::size_t i = 0;
    for (auto _ : state) {
        const Query& q = points[i++ & 4095];
        double s12, azi1, azi2, lat2, lon2;
        wgs84.Inverse(q.lat, q.lon, q.lat + 2.7e-4, q.lon, s12, azi1, azi2);
        wgs84.Direct(q.lat, q.lon, azi1, 10.0, lat2, lon2);
        benchmark::DoNotOptimize(lat2);
        benchmark::DoNotOptimize(lon2);
    }
}
BENCHMARK(BM_DistanceSmoothReferenceGeodesicsOnly);

void BM_LoadSmoothBoundaries(benchmark::State& state) {
    const auto list = boundaries();
    for (auto _ : state) {
        state.PauseTiming();
        auto copy = list;
        state.ResumeTiming();
        load_smooth_boundaries(std::move(copy));
    }
}
BENCHMARK(BM_LoadSmoothBoundaries)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

// Reference: reading the same list from its stored text.
void BM_LoadSmoothBoundariesReferenceParse(benchmark::State& state) {
    const std::string text = write_smooth_boundaries(boundaries());
    for (auto _ : state) {
        auto list = read_smooth_boundaries(text);
        benchmark::DoNotOptimize(list);
    }
}
BENCHMARK(BM_LoadSmoothBoundariesReferenceParse)->Unit(benchmark::kMillisecond);

// Three readers look up while one thread loads 10,000 boundaries again and
// again: the slowest single lookup of the readers is reported beside the
// median, in microseconds.
void BM_LookupsDuringLoads(benchmark::State& state) {
    load_smooth_boundaries(boundaries());
    const auto list = boundaries();
    const auto points = queries();
    std::atomic<bool> stop{false};
    std::thread loader([&] {
        while (!stop.load()) load_smooth_boundaries(list);
    });
    std::vector<double> waits;
    waits.reserve(1 << 20);
    std::size_t i = 0;
    for (auto _ : state) {
        const Query& q = points[i++ & 4095];
        auto start = std::chrono::steady_clock::now();
        auto hit = find_smooth_boundary(q.lon, q.lat, q.h);
        auto took = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(hit);
        if (waits.size() < waits.capacity()) waits.push_back(std::chrono::duration<double, std::micro>(took).count());
    }
    stop = true;
    loader.join();
    std::sort(waits.begin(), waits.end());
    if (!waits.empty()) {
        state.counters["median_us"] = waits[waits.size() / 2];
        state.counters["p99.9_us"] = waits[waits.size() * 999 / 1000];
        state.counters["max_us"] = waits.back();
    }
}
BENCHMARK(BM_LookupsDuringLoads)->Iterations(500000);

// 1,000 switches of 10 beacons; the report's first beacon is in none of them.
void BM_DetectFastSwitchMiss(benchmark::State& state) {
    std::vector<FastSwitch> switches(1000);
    for (std::size_t s = 0; s < switches.size(); ++s) {
        switches[s].id = static_cast<std::uint16_t>(s);
        for (std::uint64_t b = 0; b < 10; ++b) switches[s].beacons.push_back(1000 + s * 10 + b);
        switches[s].threshold = -90;
    }
    FAST_SWITCHES.store(FastSwitchTable(std::move(switches)));
    const std::optional<std::vector<db::RssiBeacon>> report{{{7, 90, -40}, {1005, 90, -40}}};
    for (auto _ : state) {
        auto hit = detect_fast_switch(42, report);
        benchmark::DoNotOptimize(hit);
    }
}
BENCHMARK(BM_DetectFastSwitchMiss)->Repetitions(9)->ReportAggregatesOnly(true);

// Reference: one search through the same 10,000 numbers laid out flat, which
// is what a walk of the list without the beacon index comes to.
void BM_DetectFastSwitchReferenceFlatFind(benchmark::State& state) {
    std::vector<std::uint64_t> flat(10000);
    for (std::size_t k = 0; k < flat.size(); ++k) flat[k] = 1000 + k;
    std::uint64_t wanted = 7;
    for (auto _ : state) {
        benchmark::DoNotOptimize(wanted);
        auto it = std::find(flat.begin(), flat.end(), wanted);
        benchmark::DoNotOptimize(it);
    }
}
BENCHMARK(BM_DetectFastSwitchReferenceFlatFind);

}  // namespace
