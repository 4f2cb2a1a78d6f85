// The optimizer on the device path: area height projection and fence
// detection together on a site of 1,000 areas (10,000 triangles) and 1,000
// fences (target: median under 2 us), the pipeline's own part for a 10-point
// route (target: median under 15 us), and loading 100,000 area triangles
// (target: under 100 ms).
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "geometry/geo_point.hpp"
#include "optimizer/fence_detector.hpp"
#include "optimizer/height_projector.hpp"
#include "optimizer/optimize.hpp"

namespace {

using namespace quorvex::optimizer;
namespace db = quorvex::db;

constexpr double kLat0 = 22.5;
constexpr double kLon0 = 113.9;
constexpr double kBuilding = 0.0005;  // about 50 m
constexpr double kStreet = 0.0002;

// Buildings on a grid, `floors` areas each; every floor a fan of
// `triangles` triangles over the building's square footprint.
std::vector<geo::Area> site_areas(int buildings_per_side, int floors, int triangles) {
    std::vector<geo::Area> areas;
    std::uint16_t id = 1;
    for (int bx = 0; bx < buildings_per_side; ++bx) {
        for (int by = 0; by < buildings_per_side; ++by) {
            // Each building's centre is its cell start plus half a footprint: for by = 2 the
            // latitude is 22.5 + 2 × 0.0007 + 0.00025 = 22.50165.
            const double lat = kLat0 + by * (kBuilding + kStreet) + kBuilding / 2;
            const double lon = kLon0 + bx * (kBuilding + kStreet) + kBuilding / 2;
            for (int floor = 0; floor < floors; ++floor) {
                // The third member is true on every fourth floor (floors 3 and 7 of ten); each
                // area gets an empty JSON object.
                geo::Area area{id++, {}, floor % 4 == 3, nlohmann::json::object()};
                const double h = 3.0 * floor;
                for (int t = 0; t < triangles; ++t) {
                    const double a0 = 2 * M_PI * t / triangles, a1 = 2 * M_PI * (t + 1) / triangles;
                    // r is half the footprint's diagonal, so the fan's outer corners lie on the
                    // circle through the square's corners; latitude takes the sine and longitude
                    // the cosine of each angle.
                    const double r = kBuilding / 2 * std::sqrt(2.0);
                    // The third corner is 0.1 higher than the other two, so every triangle is
                    // slightly tilted instead of flat at 3 × floor.
                    area.data.push_back({{lat, lon, h},
                                         {lat + r * std::sin(a0), lon + r * std::cos(a0), h},
                                         {lat + r * std::sin(a1), lon + r * std::cos(a1), h + 0.1}});
                }
                areas.push_back(std::move(area));
            }
        }
    }
    return areas;
}

// Rooms in every building: `rooms` octagons of their own, half of them with a band.
std::vector<geo::Fence> site_fences(int buildings_per_side, int rooms) {
    std::vector<geo::Fence> fences;
    std::uint16_t id = 1;
    for (int bx = 0; bx < buildings_per_side; ++bx) {
        for (int by = 0; by < buildings_per_side; ++by) {
            for (int room = 0; room < rooms; ++room) {
                // Rooms sit in five rows (room % 5, at 0.1, 0.3 … 0.9 of the footprint) and, for
                // ten rooms, two columns (room / 5, at 0.25 and 0.75). With half-extents of
                // kBuilding / 8 and kBuilding / 3, neighbouring octagons overlap in both
                // directions.
                const double lat = kLat0 + by * (kBuilding + kStreet) + kBuilding * (room % 5 + 0.5) / 5;
                const double lon = kLon0 + bx * (kBuilding + kStreet) + kBuilding * (room / 5 + 0.5) / 2;
                geo::Fence fence{id++, {}, std::nullopt, nlohmann::json::object()};
                for (int k = 0; k < 8; ++k) {
                    const double a = 2 * M_PI * k / 8;
                    fence.points.push_back({lat + kBuilding / 8 * std::sin(a), lon + kBuilding / 3 * std::cos(a)});
                }
                // Only even rooms carry the (0, 6) height band; odd rooms keep heights empty.
                if (room % 2 == 0) fence.heights = std::pair{0.0f, 6.0f};
                fences.push_back(std::move(fence));
            }
        }
    }
    return fences;
}

// Positions are spread uniformly over the whole grid, streets included, so some fall outside every
// area and fence. Heights from -1 to 30 reach below floor 0 and above the top floor at 27.
std::vector<db::PositionData> positions_on_site(int buildings_per_side, std::size_t count) {
    std::mt19937 rng(11);
    const double span = buildings_per_side * (kBuilding + kStreet);
    std::uniform_real_distribution<double> lat(kLat0, kLat0 + span), lon(kLon0, kLon0 + span);
    std::uniform_real_distribution<float> height(-1.0f, 30.0f);
    std::vector<db::PositionData> out(count);
    for (auto& p : out) {
        p.mac = 1;
        p.latitude = lat(rng);
        p.longitude = lon(rng);
        p.height = height(rng);
        p.located_by = 21;
    }
    return out;
}

void BM_ProjectAndDetect(benchmark::State& state) {
    // 10 x 10 buildings of 10 floors of 10 triangles; 10 rooms each.
    load_height_projector(site_areas(10, 10, 10));
    load_fence_detector(site_fences(10, 10));
    const auto positions = positions_on_site(10, 4096);
    std::size_t i = 0;
    std::size_t in_area = 0, in_fence = 0;
    for (auto _ : state) {
        // The mask wraps over the 4096 samples, which works only because 4096 is a power of two;
        // copying each sample keeps what projection and detection write from leaking into later
        // iterations.
        db::PositionData p = positions[i++ & 4095];
        project_area_height(p);
        detect_fence(p);
        in_area += p.area != 0;
        in_fence += p.fence != 0;
        benchmark::DoNotOptimize(p);
    }
    // Reported as the fraction of iterations whose position got a non-zero area or fence.
    state.counters["in_area"] = static_cast<double>(in_area) / static_cast<double>(state.iterations());
    state.counters["in_fence"] = static_cast<double>(in_fence) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ProjectAndDetect)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_OptimizeTenPointRoute(benchmark::State& state) {
    load_height_projector(site_areas(10, 10, 10));
    load_fence_detector(site_fences(10, 10));
    LocatedPosition located;
    located.position.mac = 9;
    located.position.ts = 20000;
    located.position.latitude = kLat0 + 0.0004;
    located.position.longitude = kLon0 + 0.0004;
    located.position.height = 3.2f;
    located.position.custom_data = {1.0f, 2.0f};
    quorvex::db::PositionCache previous;
    previous.position = located.position;
    previous.position.ts = 10000;
    previous.position.latitude = kLat0 + 0.0001;
    previous.position.longitude = kLon0 + 0.0001;
    located.previous = previous;
    // The route steps 0.00003 degrees per point from the previous position, so point 10 lands at
    // +0.0004, exactly the located position.
    for (int k = 1; k <= 10; ++k) {
        located.route.push_back({kLat0 + 0.0001 + 0.00003 * k, kLon0 + 0.0001 + 0.00003 * k, 3.0});
    }
    std::size_t points = 0;
    for (auto _ : state) {
        OptimizedPosition out = optimize_located_position(located);
        points += out.via.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["points"] = static_cast<double>(points) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_OptimizeTenPointRoute)->Repetitions(9)->ReportAggregatesOnly(true);

// Reference for the machine's speed in the same run: one 3-D geodesic leg,
// the unit of which the route timing makes eleven.
void BM_ReferenceGeodesicLeg(benchmark::State& state) {
    db::Position3d a{kLat0, kLon0, 0}, b{kLat0 + 0.0003, kLon0 + 0.0004, 3};
    for (auto _ : state) {
        benchmark::DoNotOptimize(quorvex::geometry::distance_3d(a, b));
        // Nudging the latitude changes the input on each iteration, so the distance call cannot be
        // hoisted out of the loop as a constant.
        a.latitude += 1e-12;
    }
}
BENCHMARK(BM_ReferenceGeodesicLeg)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_LoadHeightProjector100kTriangles(benchmark::State& state) {
    // 10,000 areas of 10 triangles: 20 x 20 buildings of 25 floors.
    const auto areas = site_areas(20, 25, 10);
    for (auto _ : state) load_height_projector(areas);
    // Reads the size of the index left by the last load; 20 × 20 buildings × 25 floors × 10
    // triangles gives 100,000 triangles fed in.
    state.counters["triangles"] = static_cast<double>((*AREA_INDEX.load())->entries.size());
}
BENCHMARK(BM_LoadHeightProjector100kTriangles)->Unit(benchmark::kMillisecond)->Iterations(5)->Repetitions(3)->ReportAggregatesOnly(true);

}  // namespace
