// Two background duties beside their yardsticks, in the same run:
//   BM_TrafficTick        one counter tick (four histories read, folded and
//                         stored) against a local redis-server;
//   BM_TrafficFoldOnly    the same tick's folds without Redis;
//   BM_BareSetGet         the reference: one SET and one GET round trip on the
//                         same pool (a tick is four of these, one after another);
//   BM_BroadcastCycle     one broadcast message built from twelve 5 KB
//                         ephemeris blocks (snapshot, frame, hex, cut to the
//                         gateway's packet limit);
//   BM_BareHexSent / BM_BareHexAll  the reference: upper-case hex of the bytes
//                         the message carries, and of all twelve blocks.

#include <array>
#include <chrono>
#include <optional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "agps/agps_data.hpp"
#include "agps/broadcast.hpp"
#include "counter/traffic.hpp"
#include "redis/client/pool.hpp"
#include "redis/ops.hpp"
#include "support/redis_server.hpp"
#include "util/text.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvex;

struct RedisBench {
    test::RedisServer server;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::thread thread{[this] { context.run(); }};
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};

    ~RedisBench() {
        work.reset();
        context.stop();
        thread.join();
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        return asio::co_spawn(context, std::move(task), asio::use_future).get();
    }
    redis::Store store() { return redis::Store{pool, "bench"}; }
};

RedisBench& redis_bench() {
    static RedisBench bench;
    return bench;
}

asio::awaitable<void> ticks(redis::Store store, std::int64_t first_ms, int count) {
    for (int i = 0; i < count; ++i) {
        // A second apart, as the task's ticks are: the minute's history holds 61 entries at full size.
        auto tick = counter::fold_traffic_tick(store, 1500, 300, first_ms + i * 1000LL, 8);
        co_await std::move(tick);
    }
}

void BM_TrafficTick(benchmark::State& state) {
    auto& bench = redis_bench();
    std::int64_t now = 1704225600000;
    bench.run(ticks(bench.store(), now, 120));  // the histories at their steady size
    now += 120 * 1000;
    for (auto _ : state) {
        bench.run(ticks(bench.store(), now, 1));
        now += 1000;
    }
}
BENCHMARK(BM_TrafficTick)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The tick's own work without Redis: the four folds on histories at their steady size.
void BM_TrafficFoldOnly(benchmark::State& state) {
    std::int64_t now = 1704225600000;
    std::array<std::optional<std::string>, 4> stored;
    auto fold_all = [&] {
        for (std::size_t i = 0; i < 4; ++i) {
            stored[i] = counter::fold_traffic(counter::kTrafficHistories[i], stored[i], 1500, 300, now, 8);
        }
        now += 1000;
    };
    for (int i = 0; i < 120; ++i) fold_all();
    for (auto _ : state) fold_all();
}
BENCHMARK(BM_TrafficFoldOnly)->Unit(benchmark::kMicrosecond);

asio::awaitable<void> set_get(redis::Store store, std::string value) {
    auto write = redis::redis_set(store, "bench_key", std::move(value));
    auto written = co_await std::move(write);
    benchmark::DoNotOptimize(written);
    auto read = redis::redis_get(store, "bench_key");
    auto got = co_await std::move(read);
    benchmark::DoNotOptimize(got);
}

void BM_BareSetGet(benchmark::State& state) {
    auto& bench = redis_bench();
    // About the size of the minute's history at full length.
    const std::string value(61 * 50, 'x');
    for (auto _ : state) bench.run(set_get(bench.store(), value));
}
BENCHMARK(BM_BareSetGet)->UseRealTime()->Unit(benchmark::kMicrosecond);

void fill_twelve_blocks() {
    static const bool filled = [] {
        agps::replace_agps_time_data(std::vector<std::uint8_t>(64, 0x11));
        for (int i = 0; i < 12; ++i) agps::append_agps_ephemeris(std::vector<std::uint8_t>(5000, std::uint8_t(i)));
        return true;
    }();
    (void)filled;
}

constexpr std::size_t kRoom = 10240 - 7 - 11;  // the packet limit less the publish's header and "kq/down/sgw"

void BM_BroadcastCycle(benchmark::State& state) {
    fill_twelve_blocks();
    std::size_t size = 0;
    for (auto _ : state) {
        auto message = agps::build_agps_broadcast(*agps::agps_snapshot(), kRoom);
        size = message->message.size();
        benchmark::DoNotOptimize(message);
    }
    state.counters["message_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_BroadcastCycle);

void bare_hex(benchmark::State& state, std::size_t blocks) {
    fill_twelve_blocks();
    const auto data = agps::agps_snapshot();
    std::vector<std::uint8_t> bytes = data->time;
    for (std::size_t i = data->ephemeris.size() - blocks; i < data->ephemeris.size(); ++i)
        bytes.insert(bytes.end(), data->ephemeris[i].begin(), data->ephemeris[i].end());
    for (auto _ : state) {
        std::string out;
        out.reserve(2 * bytes.size());
        for (const std::uint8_t byte : bytes) util::append_hex_byte(out, byte, util::kHexDigitsUpper);
        benchmark::DoNotOptimize(out);
    }
    state.counters["bytes"] = static_cast<double>(bytes.size());
}
void BM_BareHexSent(benchmark::State& state) { bare_hex(state, 1); }
void BM_BareHexAll(benchmark::State& state) { bare_hex(state, 12); }
BENCHMARK(BM_BareHexSent);
BENCHMARK(BM_BareHexAll);

}  // namespace
