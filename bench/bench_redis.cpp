// Load driver for the Redis client against redis-benchmark on the same local
// redis-server, with the same number of commands in flight on both sides:
//   BM_SideBySide         interleaved rounds (at least three; medians reported):
//                         64 tasks doing store operations (SET and GET, one
//                         command each in flight) beside redis-benchmark -c 64
//                         -P 1, and 64 tasks sending batches of 16 with
//                         execute_all beside redis-benchmark -c 64 -P 16;
//   BM_LentGetSet         64 tasks through connections lent one holder at a
//                         time (the pool's get): no command shares a round trip.
// QXD_BENCH_REDIS_URI points the run at a running server instead
// ("redis://127.0.0.1:6379"); redis-benchmark is then given its host and port.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "redis/client/connection.hpp"
#include "redis/ops.hpp"
#include "redis/client/pool.hpp"
#include "redis/client/url.hpp"
#include "util/result.hpp"
#include "support/redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvex::redis;
namespace util = quorvex::util;

constexpr int kTasks = 64;
constexpr int kPairsPerTask = 2000;  // each pair is one SET and one GET
constexpr int kBatch = 16;
constexpr int kBatchesPerTask = 1500;

// The server and the runtime, as the process has them: one io_context run on
// every hardware thread.
struct Bench {
    std::unique_ptr<quorvex::test::RedisServer> server;
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    std::string uri;
    asio::io_context context;
    asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
    std::vector<std::thread> threads;
    std::unique_ptr<RedisPool> pool;

    Bench() {
        if (const char* given = std::getenv("QXD_BENCH_REDIS_URI")) {
            uri = given;
            auto url = parse_redis_url(uri);
            if (!url) throw std::runtime_error(url.error().message);
            host = url->endpoint.host;
            port = url->endpoint.port;
        } else {
            server = std::make_unique<quorvex::test::RedisServer>();
            port = server->port();
            uri = server->url();
        }
        pool = std::make_unique<RedisPool>(RedisManager{uri}, redis_pool_size());
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
            threads.emplace_back([this] { context.run(); });
        }
    }
    ~Bench() {
        context.stop();
        for (auto& thread : threads) thread.join();
    }
};

Bench& bench() {
    static Bench instance;
    return instance;
}

// Runs kTasks coroutines made by `task(i)` to their end.
template <class MakeTask>
void run_tasks(MakeTask task) {
    std::vector<std::future<void>> done;
    done.reserve(kTasks);
    for (int i = 0; i < kTasks; ++i) done.push_back(asio::co_spawn(bench().context, task(i), asio::use_future));
    for (auto& task_done : done) task_done.get();
}

asio::awaitable<void> lent_task(int index) {
    const std::string key = "bench:key:" + std::to_string(index);
    for (int n = 0; n < kPairsPerTask; ++n) {
        Command set_command{"SET", key, "xxx"};
        auto set_connection = co_await bench().pool->get();
        if (!set_connection) throw std::runtime_error(set_connection.error().message);
        auto set = co_await (*set_connection)->execute(std::move(set_command));
        set_connection = util::Error{};  // back to the pool before the next get
        Command get_command{"GET", key};
        auto get_connection = co_await bench().pool->get();
        if (!get_connection) throw std::runtime_error(get_connection.error().message);
        auto get = co_await (*get_connection)->execute(std::move(get_command));
        if (!set || !get) throw std::runtime_error("a command failed");
    }
}

void BM_LentGetSet(benchmark::State& state) {
    for (auto _ : state) run_tasks(lent_task);
    state.SetItemsProcessed(state.iterations() * kTasks * kPairsPerTask * 2);
    state.counters["pool_size"] = static_cast<double>(bench().pool->max_size());
}
BENCHMARK(BM_LentGetSet)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Store operations, one command in flight per task.
asio::awaitable<void> store_task(int index) {
    const Store store{*bench().pool, "bench"};
    const std::string key = "key:" + std::to_string(index);
    for (int n = 0; n < kPairsPerTask; ++n) {
        std::string k1 = key;
        std::string value = "xxx";
        auto set = co_await redis_set(store, std::move(k1), std::move(value));
        std::string k2 = key;
        auto get = co_await redis_get(store, std::move(k2));
        if (!set || !get) throw std::runtime_error("a command failed");
    }
}

// Batches of 16 (8 SET, 8 GET) on the store's shared connections.
asio::awaitable<void> batch_task(int index) {
    const std::string key = "bench:key:" + std::to_string(index);
    for (int n = 0; n < kBatchesPerTask; ++n) {
        auto connection = co_await bench().pool->shared();
        if (!connection) throw std::runtime_error(connection.error().message);
        std::vector<Command> batch;
        batch.reserve(kBatch);
        for (int i = 0; i < kBatch / 2; ++i) {
            batch.push_back({"SET", key, "xxx"});
            batch.push_back({"GET", key});
        }
        auto replies = co_await connection->execute_all(std::move(batch));
        if (!replies || replies->size() != static_cast<std::size_t>(kBatch)) throw std::runtime_error("a batch failed");
    }
}

// Commands per second of one run of the tasks.
template <class MakeTask>
double rate_of(MakeTask task, double commands) {
    const auto started = std::chrono::steady_clock::now();
    run_tasks(task);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    return commands / took.count();
}

// redis-benchmark's requests per second for SET and GET together (both
// commands over the same total time, as the tasks count them).
double redis_benchmark_rate(int pipeline) {
    const std::string command = "redis-benchmark -h " + bench().host + " -p " + std::to_string(bench().port) +
                                " -c 64 -n " + std::to_string(pipeline > 1 ? 2000000 : 400000) +
                                " -t get,set -q -P " + std::to_string(pipeline) + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> output(popen(command.c_str(), "r"), pclose);
    if (!output) throw std::runtime_error("redis-benchmark did not run");
    std::string text;
    std::array<char, 4096> chunk;
    while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), output.get())) text.append(chunk.data(), n);
    // The quiet form redraws its progress with carriage returns; the totals come last.
    static const std::regex line(R"((SET|GET): ([0-9.]+) requests per second)");
    double set_rps = 0;
    double get_rps = 0;
    for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
        ((*it)[1] == "SET" ? set_rps : get_rps) = std::stod((*it)[2]);
    }
    if (set_rps == 0 || get_rps == 0) throw std::runtime_error("no figures from redis-benchmark");
    return 2.0 / (1.0 / set_rps + 1.0 / get_rps);
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

void BM_SideBySide(benchmark::State& state) {
    const int rounds = static_cast<int>(state.range(0));
    std::vector<double> store_rates, plain_rates, batch_rates, pipelined_rates;
    try {
        for (auto _ : state) {
            for (int round = 0; round < rounds; ++round) {
                store_rates.push_back(rate_of(store_task, double(kTasks) * kPairsPerTask * 2));
                plain_rates.push_back(redis_benchmark_rate(1));
                batch_rates.push_back(rate_of(batch_task, double(kTasks) * kBatchesPerTask * kBatch));
                pipelined_rates.push_back(redis_benchmark_rate(kBatch));
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const double store = median(store_rates);
    const double plain = median(plain_rates);
    const double batch = median(batch_rates);
    const double pipelined = median(pipelined_rates);
    state.counters["store_ops_per_s"] = store;
    state.counters["rb_c64_P1_per_s"] = plain;
    state.counters["store_vs_rb_P1"] = store / plain;
    state.counters["batch16_ops_per_s"] = batch;
    state.counters["rb_c64_P16_per_s"] = pipelined;
    state.counters["batch16_vs_rb_P16"] = batch / pipelined;
    state.counters["shared_links"] = static_cast<double>(bench().pool->shared_count());
}
BENCHMARK(BM_SideBySide)->Arg(3)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
