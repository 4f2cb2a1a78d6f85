// PUT /constraints of a 200-region site with connectors, over a real socket
// against a real redis-server: time from the request to its 204, median of
// 20. Beside it, in the same run, the parts of that time: reading the body
// into records, the graph build alone (the rebuild the request waits for),
// and a PUT /white-list of a few numbers (the HTTP and Redis round trips
// without the rebuild).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "env/env.hpp"
#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "json/codec.hpp"
#include "locator/constraint.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/local_plane.hpp"
#include "support/redis_server.hpp"

namespace {

using namespace quorvex;
using namespace quorvex::locator;

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

constexpr int kFloors = 4;
constexpr int kRoomsPerFloor = 50;  // 10 x 5 on each floor
constexpr float kSpacing = 25;
constexpr float kFloorHeight = 4;

db::Position2d center() { return env::env().map_center; }

db::Position2d geo(LocalPoint p) {
    db::Position3d g = local_to_geo(p, 0.0f, center());
    return db::Position2d{g.latitude, g.longitude};
}

LocalPoint room_centre(int index) {
    int on_floor = index % kRoomsPerFloor;
    return {static_cast<float>(on_floor % 10) * kSpacing, static_cast<float>(on_floor / 10) * kSpacing};
}

// 200 rooms of 24 corners (radius 9 to 11 m) on four floors, each floor a map
// of its own, every room with a pillar (a hole of 8 corners) in it.
std::vector<Constraint> site_constraints() {
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> reach(9, 11);
    std::vector<Constraint> site;
    std::uint16_t next_hole = 1000;
    for (int i = 0; i < kFloors * kRoomsPerFloor; ++i) {
        LocalPoint c = room_centre(i);
        Constraint room;
        room.id = static_cast<std::uint16_t>(i + 1);
        room.map_id = static_cast<std::uint16_t>(i / kRoomsPerFloor);
        room.height = kFloorHeight * static_cast<float>(i / kRoomsPerFloor);
        for (int k = 0; k < 24; ++k) {
            float angle = 2 * static_cast<float>(M_PI) * static_cast<float>(k) / 24;
            float r = reach(rng);
            room.points.push_back(geo({c.x + r * std::cos(angle), c.y + r * std::sin(angle)}));
        }
        site.push_back(room);
        Constraint pillar = room;
        pillar.id = next_hole++;
        pillar.hole = true;
        pillar.points.clear();
        for (int k = 0; k < 8; ++k) {
            float angle = 2 * static_cast<float>(M_PI) * static_cast<float>(k) / 8;
            pillar.points.push_back(geo({c.x + 3 + std::cos(angle), c.y + 3 + std::sin(angle)}));
        }
        site.push_back(pillar);
    }
    return site;
}

// A corridor between each room and its neighbour on the same row, and a
// stairway from the first room of each floor to the floor above.
std::vector<ConstraintConnector> site_connectors() {
    std::vector<ConstraintConnector> connectors;
    std::uint16_t id = 1;
    auto point = [](LocalPoint p, float z) { return local_to_geo(p, z, center()); };
    for (int i = 0; i < kFloors * kRoomsPerFloor; ++i) {
        float z = kFloorHeight * static_cast<float>(i / kRoomsPerFloor);
        LocalPoint c = room_centre(i);
        if (i % 10 != 9) {
            connectors.push_back({id++, {point({c.x + 5, c.y}, z), point({c.x + kSpacing - 5, c.y}, z)}, {}});
        }
        if (i % kRoomsPerFloor == 0 && i / kRoomsPerFloor + 1 < kFloors) {
            connectors.push_back(
                {id++, {point({c.x - 5, c.y}, z), point({c.x - 5, c.y + 1}, z + kFloorHeight / 2),
                        point({c.x - 5, c.y}, z + kFloorHeight)}, {}});
        }
    }
    for (auto& connector : connectors) connector.extra = nlohmann::json::object();
    return connectors;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

template <class F>
double timed_ms(F&& f) {
    auto started = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

struct Served {
    test::RedisServer redis;
    test::TestHttpServer server{http::build_routes(), test::services_for(redis.url("/?protocol=resp3"), "bench")};
    test::HttpClient client{server.port()};
};

void BM_PutConstraints(benchmark::State& state) {
    Served served;
    const std::string connectors = json::to_json(site_connectors());
    if (served.client.request(test::bhttp::verb::put, "/constraint-connectors", connectors, kJson).status != 204) {
        state.SkipWithError("connectors not stored");
        return;
    }
    const std::string body = json::to_json(site_constraints());
    std::vector<double> ms;
    for (auto _ : state) {
        unsigned status = 0;
        ms.push_back(timed_ms(
            [&] { status = served.client.request(test::bhttp::verb::put, "/constraints", body, kJson).status; }));
        if (status != 204) state.SkipWithError("PUT /constraints failed");
    }
    auto graph = CONSTRAINT_GRAPH.load();
    state.counters["median_ms"] = median(ms);
    state.counters["regions"] = static_cast<double>(graph->regions.size());
    state.counters["routes"] = static_cast<double>(graph->region_routes.size());
    state.counters["body_kib"] = static_cast<double>(body.size()) / 1024;
}
BENCHMARK(BM_PutConstraints)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_ReadConstraintBody(benchmark::State& state) {
    const std::string body = json::to_json(site_constraints());
    std::vector<double> ms;
    for (auto _ : state) {
        ms.push_back(timed_ms([&] {
            auto list = json::from_json<std::vector<Constraint>>(body);
            benchmark::DoNotOptimize(list);
        }));
    }
    state.counters["median_ms"] = median(ms);
}
BENCHMARK(BM_ReadConstraintBody)->Iterations(20)->Unit(benchmark::kMillisecond);

void BM_BuildConstraintGraph(benchmark::State& state) {
    const auto constraints = site_constraints();
    const auto connectors = site_connectors();
    std::vector<double> ms;
    for (auto _ : state) {
        ms.push_back(timed_ms([&] {
            auto graph = build_constraint_graph(constraints, connectors, {}, center());
            benchmark::DoNotOptimize(graph);
        }));
    }
    state.counters["median_ms"] = median(ms);
}
BENCHMARK(BM_BuildConstraintGraph)->Iterations(20)->Unit(benchmark::kMillisecond);

// The same route's cost without the rebuild: the reference of this run.
void BM_PutWhiteList(benchmark::State& state) {
    Served served;
    std::vector<double> ms;
    for (auto _ : state) {
        unsigned status = 0;
        ms.push_back(timed_ms(
            [&] { status = served.client.request(test::bhttp::verb::put, "/white-list", "[1,2,3]", kJson).status; }));
        if (status != 204) state.SkipWithError("PUT /white-list failed");
    }
    state.counters["median_ms"] = median(ms);
}
BENCHMARK(BM_PutWhiteList)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
