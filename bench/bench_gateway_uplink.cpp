// Gateway uplink on a real redis-server: mode-3 reports of 1,000 devices, one
// gateway message each, all handed over at once as the broker's event loop
// does (one task per message, no limit), until every position is stored.
// Reference in the same run: the same reports as ready-made sources through
// the locate road directly, one call each, so that the difference is what the
// gateway message adds (raw record, JSON, hex, frame, connection record).
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "gateway/gateway_message.hpp"
#include "kqnb/device_frame.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/local_plane.hpp"
#include "locator/position_source.hpp"
#include "mac_table/mac_connections.hpp"
#include "mac_table/mac_connection.hpp"
#include "parsers/tm7e.hpp"
#include "redis/client/pool.hpp"
#include "support/redis_server.hpp"
#include "util/text.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvex;

constexpr std::uint64_t kDevices = 1000;
constexpr int kReportsPerDevice = 10;
const db::Position2d kCenter{22.5, 113.9};

struct World {
    World() {
        db::Position2d corners[4];
        const float xs[4] = {-500, 500, 500, -500};
        const float ys[4] = {-500, -500, 500, 500};
        locator::Constraint region;
        region.id = 1;
        region.map_id = 9;
        region.kind = locator::ConstraintKind::gnss;
        region.max_speed = 1000;
        for (int i = 0; i < 4; ++i) {
            auto p = locator::local_to_geo(locator::LocalPoint{xs[i], ys[i]}, 0.0f, kCenter);
            corners[i] = {p.latitude, p.longitude};
            region.points.push_back(corners[i]);
        }
        locator::install_constraint_graph(locator::build_constraint_graph({region}, {}, {}, kCenter));
        for (int i = 0; i < 4; ++i) threads.emplace_back([this] { io.run(); });
    }
    ~World() {
        work.reset();
        io.stop();
        for (auto& t : threads) t.join();
    }
    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    std::vector<std::thread> threads;
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 4};
};

World& world() {
    static World w;
    return w;
}

std::uint8_t bcd(int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); }

// Report n of device d: time moves on by a second a report, the place by a metre.
std::vector<std::uint8_t> frame(std::uint64_t d, int n, int round) {
    std::vector<std::uint8_t> data{0x25, 0x06, 0x15, bcd(round % 24), bcd(d % 60), bcd(n), 80, 0};
    auto p = locator::local_to_geo(locator::LocalPoint{static_cast<float>(d % 400) + n, 0}, 0.0f, kCenter);
    for (std::int32_t v : {static_cast<std::int32_t>(p.latitude * 1e6), static_cast<std::int32_t>(p.longitude * 1e6)}) {
        for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(v) >> s));
    }
    data.insert(data.end(), {0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 3});
    std::vector<std::uint8_t> payload{3};
    payload.insert(payload.end(), data.begin(), data.end());
    return parsers::tm7e::generate_tm7e(2, static_cast<std::uint32_t>(10000 + d), payload);
}

template <class MakeTask>
void run_all(benchmark::State& state, MakeTask make_task) {
    auto& w = world();
    const redis::Store store{w.pool, "uplink"};
    int round = 0;
    for (auto _ : state) {
        w.server.cli({"FLUSHALL"});
        ++round;
        std::atomic<std::size_t> left{kDevices * kReportsPerDevice};
        std::promise<void> done;
        for (int n = 0; n < kReportsPerDevice; ++n) {
            for (std::uint64_t d = 0; d < kDevices; ++d) {
                asio::co_spawn(w.io, make_task(store, d, n, round), [&](std::exception_ptr) {
                    if (left.fetch_sub(1) == 1) done.set_value();
                });
            }
        }
        done.get_future().wait();
    }
    state.SetItemsProcessed(state.iterations() * kDevices * kReportsPerDevice);
    // Devices with a stored position after the last round: each must have one.
    state.counters["devices_stored"] = std::stod(w.server.cli({"HLEN", "uplink:position_data"}));
}

void BM_GatewayMessages(benchmark::State& state) {
    run_all(state, [](redis::Store store, std::uint64_t d, int n, int round) {
        std::string hex;
        for (auto b : frame(d, n, round)) util::append_hex_byte(hex, b);
        std::string payload = R"([{"cmd":100,"data":")" + hex + R"("}])";
        gateway::GatewayMessageContext context{store, world().io.get_executor(), false};
        return gateway::handle_gateway_message(context, "kq/up/sgw/G1/data", std::move(payload));
    });
}
BENCHMARK(BM_GatewayMessages)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_ReferenceLocateSources(benchmark::State& state) {
    run_all(state, [](redis::Store store, std::uint64_t d, int n, int round) -> asio::awaitable<void> {
        auto source = kqnb::decode_nb_device_frame(frame(d, n, round), nullptr).source;
        std::vector<db::PositionSource> sources{std::move(*source)};
        auto located = co_await locator::locate_sources(store, false, std::move(sources));
        (void)located;
    });
}
BENCHMARK(BM_ReferenceLocateSources)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The locate road plus the connection record each located device gets: the
// Redis work a gateway message must do, without the message's own reading.
// Beside the two above it splits the gap between them into that write and the rest.
void BM_ReferenceLocateAndRecord(benchmark::State& state) {
    run_all(state, [](redis::Store store, std::uint64_t d, int n, int round) -> asio::awaitable<void> {
        auto source = kqnb::decode_nb_device_frame(frame(d, n, round), nullptr).source;
        std::vector<db::PositionSource> sources{std::move(*source)};
        auto located = co_await locator::locate_sources(store, false, std::move(sources));
        for (const std::uint64_t mac : located) {
            auto saved = co_await mac_table::save_mac_connection(store, mac, mac_table::kProtocolMqtt,
                                                                 "kq/up/sgw/G1/data");
            (void)saved;
        }
    });
}
BENCHMARK(BM_ReferenceLocateAndRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
