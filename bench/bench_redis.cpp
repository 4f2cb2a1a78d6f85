// Load driver for the Redis client: 64 concurrent tasks doing GET and SET
// against a local redis-server, beside redis-benchmark -c 64 -t get,set on the
// same server. Three ways through our client:
//   BM_PoolGetSet           the operations through the pool: one command per
//                           connection at a time, no pipelining;
//   BM_SharedGetSet/<n>     the 64 tasks share n connections, whose writers
//                           batch the concurrent commands (pipelining);
//   BM_RedisBenchmark/<p>   redis-benchmark itself, -P <p> (1: no pipelining).
// QXD_BENCH_REDIS_URI points the run at a running server instead
// ("redis://127.0.0.1:6379"); redis-benchmark is then given its host and port.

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
#include "support/redis_server.hpp"

namespace {

namespace asio = boost::asio;
using namespace quorvex::redis;

constexpr int kTasks = 64;
constexpr int kPairsPerTask = 250;  // each pair is one SET and one GET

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

asio::awaitable<void> pool_task(int index) {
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

void BM_PoolGetSet(benchmark::State& state) {
    for (auto _ : state) run_tasks(pool_task);
    state.SetItemsProcessed(state.iterations() * kTasks * kPairsPerTask * 2);
    state.counters["pool_size"] = static_cast<double>(bench().pool->max_size());
    state.counters["connections"] = static_cast<double>(bench().pool->size());
}
BENCHMARK(BM_PoolGetSet)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

asio::awaitable<void> shared_task(RedisConnection connection, int index) {
    const std::string key = "bench:key:" + std::to_string(index);
    for (int n = 0; n < kPairsPerTask; ++n) {
        Command set_command{"SET", key, "xxx"};
        auto set = co_await connection.execute(std::move(set_command));
        Command get_command{"GET", key};
        auto get = co_await connection.execute(std::move(get_command));
        if (!set || !get || set->is_error() || get->is_error()) throw std::runtime_error("a command failed");
    }
}

asio::awaitable<RedisConnection> connect_or_throw(std::string uri) {
    auto connection = co_await redis_connect(std::move(uri));
    if (!connection) throw std::runtime_error(connection.error().message);
    co_return std::move(*connection);
}

void BM_SharedGetSet(benchmark::State& state) {
    std::vector<RedisConnection> connections;
    try {
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            connections.push_back(
                asio::co_spawn(bench().context, connect_or_throw(bench().uri), asio::use_future).get());
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    for (auto _ : state) {
        run_tasks([&](int i) { return shared_task(connections[static_cast<std::size_t>(i) % connections.size()], i); });
    }
    state.SetItemsProcessed(state.iterations() * kTasks * kPairsPerTask * 2);
}
BENCHMARK(BM_SharedGetSet)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

// redis-benchmark's requests per second for SET and GET, from its quiet output.
void BM_RedisBenchmark(benchmark::State& state) {
    const std::string command = "redis-benchmark -h " + bench().host + " -p " + std::to_string(bench().port) +
                                " -c 64 -n 400000 -t get,set -q -P " + std::to_string(state.range(0)) + " 2>&1";
    double set_rps = 0;
    double get_rps = 0;
    for (auto _ : state) {
        std::unique_ptr<FILE, int (*)(FILE*)> output(popen(command.c_str(), "r"), pclose);
        if (!output) {
            state.SkipWithError("redis-benchmark did not run");
            return;
        }
        std::string text;
        std::array<char, 4096> chunk;
        while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), output.get()))
            text.append(chunk.data(), n);
        // The quiet form redraws its progress with carriage returns; the totals come last.
        static const std::regex line(R"((SET|GET): ([0-9.]+) requests per second)");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
            ((*it)[1] == "SET" ? set_rps : get_rps) = std::stod((*it)[2]);
        }
    }
    if (set_rps == 0 || get_rps == 0) {
        state.SkipWithError("no figures from redis-benchmark");
        return;
    }
    state.counters["SET_rps"] = set_rps;
    state.counters["GET_rps"] = get_rps;
    // Both commands over the same total time, as the other benchmarks count them.
    state.counters["items_per_second"] = 2.0 / (1.0 / set_rps + 1.0 / get_rps);
}
BENCHMARK(BM_RedisBenchmark)->Arg(1)->Arg(16)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
