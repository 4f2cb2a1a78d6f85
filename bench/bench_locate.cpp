// The locate pass against a local redis-server, 10,000 warm devices, a mix of
// moving satellite fixes, static devices, three-beacon reports and engine
// reports (a quarter each):
//   BM_LocatePure          the pass between its round trips alone, one thread
//                          (the CPU part of every figure below);
//   BM_Locate/<threads>    passes per second on 1, 2, 4 and 8 runtime threads,
//                          and per thread; round trips (client counter) and
//                          commands (INFO commandstats) per pass; targets
//                          <= 2 round trips, >= 60 k passes/s on 8 threads;
//   BM_LocateLent/8        the same passes with a lent connection for each
//                          round trip instead of the shared, batching ones;
//   BM_LocateLatency/<r>/<t> r passes/s offered on t threads for 2 s (50 k on
//                          8 and 4, and 20 k and 10 k for a shared machine):
//                          p50 and p99 from the planned start (target p99 <
//                          2 ms at 50 k);
//   BM_LocateStages/<r>/<t> the same plan on 8 down to 2 threads, each
//                          pass's steps stamped (the pacer's lateness, queued
//                          before its first step, to its reads, read round
//                          trip, work, write round trip), p50 and p99 of each;
//                          QXD_BENCH_STAMPS_FILE names a file for every stamp;
//   BM_LocateSharedLinks   8 threads over 1, 2 and 4 shared connections;
// Each run also reports this process's CPU time and context switches per pass,
// the server's CPU time per pass and the load average it ran under.
//   BM_RedisReference      the same server under redis-benchmark in the same
//                          run: GET and SET with 256 clients in pipelines of 4
//                          (a pass sends two such pipelines), the bound that
//                          the server puts on passes per second.
// QXD_BENCH_REDIS_URI points the run at a running server instead.

#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "locator/constraint_graph.hpp"
#include "locator/local_plane.hpp"
#include "locator/locate.hpp"
#include "optimizer/rssi_locator_conf.hpp"
#include "optimizer/vq_rotate.hpp"
#include "redis/client/pool.hpp"
#include "redis/client/request_count.hpp"
#include "redis/ops.hpp"
#include "redis/pipeline.hpp"
#include "support/redis_server.hpp"

namespace {

namespace asio = boost::asio;
namespace db = quorvex::db;
namespace locator = quorvex::locator;
namespace optimizer = quorvex::optimizer;
namespace redis = quorvex::redis;

constexpr std::uint64_t kDevices = 10'000;
constexpr std::uint64_t kFirstMac = 860'000'000'000;
const db::Position2d kCenter{22.5, 113.9};

db::Position3d at(float x, float y) { return locator::local_to_geo(locator::LocalPoint{x, y}, 0.0f, kCenter); }

std::vector<db::Position2d> box(float x0, float y0, float x1, float y1) {
    std::vector<db::Position2d> out;
    for (auto [x, y] : {std::pair{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}) {
        auto p = at(x, y);
        out.push_back({p.latitude, p.longitude});
    }
    return out;
}

// A floor of 200 x 200 m walkable for satellite, beacon and engine positions,
// 16 beacons on a grid, engine map 1 at the centre.
void install_site() {
    std::vector<locator::Constraint> regions;
    std::uint16_t id = 1;
    for (auto kind : {locator::ConstraintKind::gnss, locator::ConstraintKind::rssi, locator::ConstraintKind::vq}) {
        locator::Constraint c;
        c.id = id++;
        c.points = box(-100, -100, 100, 100);
        c.map_id = kind == locator::ConstraintKind::vq ? 1 : 9;
        c.kind = kind;
        c.max_speed = 50;
        regions.push_back(std::move(c));
    }
    locator::install_constraint_graph(locator::build_constraint_graph(std::move(regions), {}, {}, kCenter));
    optimizer::RssiLocatorConf conf;
    for (int i = 0; i < 16; ++i) conf.beacons[1000 + i] = at(-75.0f + 50.0f * (i % 4), -75.0f + 50.0f * (i / 4));
    optimizer::set_rssi_locator_conf(conf);
    quorvex::optimizer::vq_rotate_init("1:113.9,22.5,0,0", std::nullopt, std::nullopt);
}

// Report n of device d: its kind is fixed by the device, its time moves on by
// a second a report, its place wanders a little.
db::PositionSource report(std::uint64_t d, std::uint64_t n) {
    db::PositionSource source;
    const float x = -50.0f + static_cast<float>((d * 7 + n) % 100);
    const float y = -50.0f + static_cast<float>((d * 13) % 100);
    const auto p = at(x, y);
    source.pd.mac = kFirstMac + d;
    source.pd.ts = 1'700'000'000'000 + static_cast<std::int64_t>(n) * 1000;
    source.pd.latitude = p.latitude;
    source.pd.longitude = p.longitude;
    source.pd.height = 0;
    source.pd.located_by = 3;
    source.pd.reliability = 3;
    source.moving = true;
    source.nops = 9;
    source.hdop = 2;
    switch (d % 4) {
    case 0: break;                         // a moving satellite fix
    case 1: source.moving = false; break;  // standing: static from its sixth report
    case 2: {                              // three beacons, no fix
        source.pd.reliability = 0;
        const std::uint64_t b = 1000 + (d + n) % 13;
        source.rssi_beacons = {
            {db::RssiBeacon{b, 90, -62}, db::RssiBeacon{b + 1, 90, -70}, db::RssiBeacon{b + 2, 90, -81}}};
        break;
    }
    default: {  // an engine position on map 1
        source.pd.reliability = 0;
        const double metre = 180.0 / M_PI / 6378137.0;
        source.vq_pds = {{db::VqPositionData{1, x * metre, y * metre, 0, 34, 3}}};
        break;
    }
    }
    return source;
}

// The same pass as locate, each round trip on a connection lent to it alone.
asio::awaitable<std::optional<locator::LocateResult>> locate_lent(redis::Store store,
                                                                  const locator::LocateSettings& settings,
                                                                  db::PositionSource source) {
    const std::uint64_t mac = source.pd.mac;
    auto turn_taken = locator::device_turns().take(mac);
    auto turn = co_await std::move(turn_taken);
    locator::LocateReads reads;
    bool per_field = false;
    const auto now =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    {
        auto get = store.pool.get();
        auto lent = co_await std::move(get);
        if (!lent) throw std::runtime_error(lent.error().message);
        per_field = (**lent).has_hexpire();
        auto read = redis::execute_pipeline(**lent, locator::locate_read_commands(store.ns, mac, per_field));
        auto replies = co_await std::move(read);
        reads = locator::locate_reads(std::move(replies), per_field, now);
    }
    auto outcome = locator::locate_pass(settings, std::move(source), reads, now);
    auto commands = locator::locate_write_commands(store.ns, mac, outcome.writes, settings.position_cache_lifetime_s,
                                                   per_field, now);
    if (!commands.empty()) {
        auto get = store.pool.get();
        auto lent = co_await std::move(get);
        if (!lent) throw std::runtime_error(lent.error().message);
        auto write = redis::execute_pipeline(**lent, std::move(commands));
        co_await std::move(write);
    }
    co_return std::move(outcome.result);
}

struct Bench {
    std::unique_ptr<quorvex::test::RedisServer> server;
    std::string uri;
    locator::LocateSettings settings;
    std::atomic<std::uint64_t> next_report{1};  // reports 0 warmed every device

    Bench() {
        if (const char* given = std::getenv("QXD_BENCH_REDIS_URI")) {
            uri = given;
        } else {
            server = std::make_unique<quorvex::test::RedisServer>();
            uri = server->url("/?protocol=resp3");
        }
        settings.rssi_beacon_cache_lifetime_ms = 3000;
        install_site();
        run_on(
            8, [this](redis::Store store, std::uint64_t d) { return pass(store, d, 0, false); }, kDevices);
    }

    asio::awaitable<void> pass(redis::Store store, std::uint64_t device, std::uint64_t n, bool lent) {
        auto located = lent ? locate_lent(store, settings, report(device, n))
                            : locator::locate(store, settings, report(device, n));
        auto result = co_await std::move(located);
        if (!result) throw std::runtime_error("a pass gave no position");
    }

    // `total` passes of `make(store, k)` on a runtime of `threads` threads
    // with a pool of its own (a pool's links live on the runtime that made
    // them), 256 in flight at a time (the devices of one batch differ);
    // seconds taken.
    template <class Make>
    double run_on(unsigned threads, Make make, std::uint64_t total, std::size_t shared_links = 0) {
        asio::io_context context(static_cast<int>(threads));
        auto work = asio::make_work_guard(context);
        std::vector<std::thread> runners;
        for (unsigned i = 0; i < threads; ++i) runners.emplace_back([&] { context.run(); });
        double seconds = 0;
        {
            redis::RedisPool pool(redis::RedisManager{uri}, redis::redis_pool_size(), shared_links);
            const redis::Store store{pool, "bench"};
            const auto started = std::chrono::steady_clock::now();
            constexpr std::uint64_t kInFlight = 256;
            std::atomic<std::uint64_t> next{0};
            auto worker = [&]() -> asio::awaitable<void> {
                for (;;) {
                    const std::uint64_t k = next.fetch_add(1);
                    if (k >= total) co_return;
                    co_await make(store, k);
                }
            };
            std::vector<std::future<void>> done;
            for (std::uint64_t i = 0; i < kInFlight; ++i) {
                done.push_back(asio::co_spawn(context, worker(), asio::use_future));
            }
            for (auto& d : done) d.get();
            const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
            seconds = took.count();
        }
        work.reset();
        context.stop();
        for (auto& t : runners) t.join();
        return seconds;
    }

    // The server's own CPU seconds so far (user and system), from INFO cpu.
    double redis_cpu_s() {
        if (!server) return 0;
        const std::string cpu = server->cli({"INFO", "cpu"});
        static const std::regex line("used_cpu_(sys|user):([0-9.]+)");
        double total = 0;
        for (std::sregex_iterator it(cpu.begin(), cpu.end(), line), end; it != end; ++it) {
            total += std::stod((*it)[2]);
        }
        return total;
    }

    std::int64_t commands_processed() {
        if (!server) return 0;
        const std::string stats = server->cli({"INFO", "stats"});
        std::smatch m;
        static const std::regex line("total_commands_processed:([0-9]+)");
        return std::regex_search(stats, m, line) ? std::stoll(m[1]) : 0;
    }
};

// What a run cost: this process's CPU seconds and context switches (every
// thread; the driver's share is small beside the passes), and the server's CPU.
struct Usage {
    double cpu_s = 0;
    double switches = 0;
    double redis_cpu_s = 0;
};

Usage usage_now(Bench& b) {
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    Usage u;
    u.cpu_s = static_cast<double>(self.ru_utime.tv_sec + self.ru_stime.tv_sec) +
              static_cast<double>(self.ru_utime.tv_usec + self.ru_stime.tv_usec) / 1e6;
    u.switches = static_cast<double>(self.ru_nvcsw + self.ru_nivcsw);
    u.redis_cpu_s = b.redis_cpu_s();
    return u;
}

void report_usage(benchmark::State& state, const Usage& before, const Usage& after, double passes) {
    state.counters["cpu_us_per_pass"] = (after.cpu_s - before.cpu_s) * 1e6 / passes;
    state.counters["switches_per_pass"] = (after.switches - before.switches) / passes;
    state.counters["redis_cpu_us_per_pass"] = (after.redis_cpu_s - before.redis_cpu_s) * 1e6 / passes;
    state.counters["load_avg_1m"] = [] {
        double load[1] = {0};
        return getloadavg(load, 1) == 1 ? load[0] : 0.0;
    }();
}

Bench& bench() {
    static Bench instance;
    return instance;
}

void BM_LocatePure(benchmark::State& state) {
    Bench& b = bench();
    // Reads as a warm device of each kind finds them.
    std::vector<std::pair<db::PositionSource, locator::LocateReads>> inputs;
    for (std::uint64_t d = 0; d < 4; ++d) {
        locator::LocateReads reads;
        auto text = b.server ? b.server->cli({"HGET", "bench:position_cache", std::to_string(kFirstMac + d)}) : "";
        if (!text.empty()) reads.position_cache = text;
        auto beacons =
            b.server ? b.server->cli({"HGET", "bench:rssi_beacon_cache", std::to_string(kFirstMac + d)}) : "";
        if (!beacons.empty()) reads.rssi_beacon_cache = beacons;
        inputs.emplace_back(report(d, 1), std::move(reads));
    }
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& [source, reads] = inputs[i++ % inputs.size()];
        auto outcome = locator::locate_pass(b.settings, source, reads, 1'700'000'000'500);
        benchmark::DoNotOptimize(outcome);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LocatePure)->Unit(benchmark::kMicrosecond);

void locate_on(benchmark::State& state, bool lent, std::size_t shared_links = 0) {
    Bench& b = bench();
    const auto threads = static_cast<unsigned>(state.range(0));
    const std::uint64_t total = 40'000 * threads;
    double seconds = 0;
    std::uint64_t round_trips = 0;
    std::int64_t commands = 0;
    const Usage before = usage_now(b);
    for (auto _ : state) {
        const std::uint64_t first = b.next_report.fetch_add(total / kDevices + 1);
        const std::uint64_t requests = redis::request_count();
        const std::int64_t processed = b.commands_processed();
        seconds += b.run_on(
            threads,
            [&](redis::Store store, std::uint64_t k) {
                return b.pass(store, k % kDevices, first + k / kDevices, lent);
            },
            total, shared_links);
        round_trips += redis::request_count() - requests;
        // Less the INFO call itself.
        commands += b.commands_processed() - processed - 1;
    }
    const double passes = static_cast<double>(total) * static_cast<double>(state.iterations());
    report_usage(state, before, usage_now(b), passes);
    state.counters["passes_per_s"] = passes / seconds;
    state.counters["passes_per_s_per_thread"] = passes / seconds / threads;
    state.counters["round_trips_per_pass"] = static_cast<double>(round_trips) / passes;
    if (b.server) state.counters["commands_per_pass"] = static_cast<double>(commands) / passes;
}

void BM_Locate(benchmark::State& state) { locate_on(state, false); }
BENCHMARK(BM_Locate)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_LocateLent(benchmark::State& state) { locate_on(state, true); }
BENCHMARK(BM_LocateLent)->Arg(8)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// 8 threads over 1, 2 and 4 shared connections: fewer carry larger batches
// (fewer system calls on both sides), more spread the replies' reading.
void BM_LocateSharedLinks(benchmark::State& state) {
    state.SetLabel(std::to_string(state.range(1)) + " shared links");
    locate_on(state, false, static_cast<std::size_t>(state.range(1)));
}
BENCHMARK(BM_LocateSharedLinks)
    ->Args({8, 1})
    ->Args({8, 2})
    ->Args({8, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// When each step of one pass came: the plan, the pacer starting it, its first
// step on a runtime thread, its reads sent and answered, its writes sent and
// answered.
struct Stamps {
    using Time = std::chrono::steady_clock::time_point;
    Time planned, spawned, started, read_sent, read_answered, write_sent, done;
};

// The pass as locate makes it, on the shared connections, each step stamped:
// the probe that says where a slow pass lost its time.
asio::awaitable<void> locate_stamped(redis::Store store, const locator::LocateSettings& settings,
                                     db::PositionSource source, Stamps& stamps) {
    const auto now = [] { return std::chrono::steady_clock::now(); };
    stamps.started = now();
    const std::uint64_t mac = source.pd.mac;
    auto turn_taken = locator::device_turns().take(mac);
    auto turn = co_await std::move(turn_taken);
    auto shared = store.pool.shared();
    auto connection = co_await std::move(shared);
    if (!connection) throw std::runtime_error(connection.error().message);
    locator::LocateReads reads;
    const bool per_field = connection->has_hexpire();
    stamps.read_sent = now();
    auto read = redis::execute_pipeline(*connection, locator::locate_read_commands(store.ns, mac, per_field));
    auto replies = co_await std::move(read);
    stamps.read_answered = now();
    const auto wall =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    reads = locator::locate_reads(std::move(replies), per_field, wall);
    auto outcome = locator::locate_pass(settings, std::move(source), reads, wall);
    auto commands = locator::locate_write_commands(store.ns, mac, outcome.writes, settings.position_cache_lifetime_s,
                                                   per_field, wall);
    stamps.write_sent = now();
    if (!commands.empty()) {
        auto write = redis::execute_pipeline(*connection, std::move(commands));
        co_await std::move(write);
    }
    stamps.done = now();
    if (!outcome.result) throw std::runtime_error("a pass gave no position");
}

// Open loop: passes start on a fixed plan whatever the earlier ones do, so a
// slow pass shows in the latency of those behind it. Each latency runs from
// the pass's planned start, not from when the pacer got round to it, so a
// late pacer (or a runtime too busy to run it) is counted, never hidden.
// `stamped`: the passes go through the stamping probe, and the counters say
// how long each step took at p50 and p99.
void locate_paced(benchmark::State& state, bool stamped) {
    Bench& b = bench();
    const auto kThreads = static_cast<unsigned>(state.range(1));
    state.SetLabel(std::to_string(kThreads) + " threads");
    const double kRate = static_cast<double>(state.range(0));
    // Half a second of the plan to warm up, then the seconds measured (2, or
    // QXD_BENCH_PLAN_SECONDS: one stall of the machine weighs less in a longer
    // plan's p99). A server runs warm: the first passes of a fresh pool wait
    // for its links to connect and the fresh threads' allocator to grow (10-15
    // ms each in the first 30 ms here), a start-up cost that is no pass's latency.
    const std::uint64_t kWarm = static_cast<std::uint64_t>(state.range(0)) / 2;
    const char* seconds = std::getenv("QXD_BENCH_PLAN_SECONDS");
    const std::uint64_t kPasses = static_cast<std::uint64_t>(state.range(0)) * (seconds ? std::stoul(seconds) : 2);
    const std::uint64_t kPlanned = kWarm + kPasses;
    std::vector<double> latencies_ms(kPlanned);
    std::vector<Stamps> stamps(stamped ? kPlanned : 0);
    double offered = 0;
    const Usage before = usage_now(b);
    for (auto _ : state) {
        const std::uint64_t first = b.next_report.fetch_add(kPlanned / kDevices + 1);
        asio::io_context context(kThreads);
        auto work = asio::make_work_guard(context);
        std::vector<std::thread> runners;
        for (unsigned i = 0; i < kThreads; ++i) runners.emplace_back([&] { context.run(); });
        auto pool = std::make_unique<redis::RedisPool>(redis::RedisManager{b.uri}, redis::redis_pool_size());
        const redis::Store store{*pool, "bench"};
        std::atomic<std::uint64_t> finished{0};
        std::promise<void> all_done;
        const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        auto one = [&](std::uint64_t k, std::chrono::steady_clock::time_point planned) -> asio::awaitable<void> {
            if (stamped) {
                auto pass = locate_stamped(store, b.settings, report(k % kDevices, first + k / kDevices), stamps[k]);
                co_await std::move(pass);
            } else {
                co_await b.pass(store, k % kDevices, first + k / kDevices, false);
            }
            const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - planned;
            latencies_ms[k] = took.count();
            if (finished.fetch_add(1) + 1 == kPlanned) all_done.set_value();
        };
        // The plan is kept by a pacer that starts every pass whose time has
        // come. Each pass is posted, as a report read from a socket would be,
        // and begins on whichever runtime thread takes it: spawned straight
        // from the pacer, every pass of a tick would run its first steps one
        // after another inside the pacer's own turn, so one late tick made a
        // longer burst, which made the next tick later still.
        auto pacer = [&]() -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            std::uint64_t k = 0;
            while (k < kPlanned) {
                const auto now = std::chrono::steady_clock::now();
                while (k < kPlanned) {
                    const auto planned = start + std::chrono::nanoseconds(
                                                     static_cast<std::int64_t>(1e9 * static_cast<double>(k) / kRate));
                    if (planned > now) break;
                    if (stamped) {
                        stamps[k].planned = planned;
                        stamps[k].spawned = std::chrono::steady_clock::now();
                    }
                    asio::post(context, [&one, &context, k, planned] {
                        asio::co_spawn(context, one(k, planned), asio::detached);
                    });
                    ++k;
                }
                timer.expires_after(std::chrono::microseconds(100));
                co_await timer.async_wait(asio::use_awaitable);
            }
        };
        const auto began = std::chrono::steady_clock::now();
        asio::co_spawn(context, pacer(), asio::detached);
        all_done.get_future().get();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
        offered = static_cast<double>(kPlanned) / took.count();
        pool.reset();
        work.reset();
        context.stop();
        for (auto& t : runners) t.join();
    }
    report_usage(state, before, usage_now(b), static_cast<double>(kPlanned) * static_cast<double>(state.iterations()));
    latencies_ms.erase(latencies_ms.begin(), latencies_ms.begin() + static_cast<std::ptrdiff_t>(kWarm));
    if (stamped) stamps.erase(stamps.begin(), stamps.begin() + static_cast<std::ptrdiff_t>(kWarm));
    std::sort(latencies_ms.begin(), latencies_ms.end());
    state.counters["achieved_per_s"] = offered;
    state.counters["p50_ms"] = latencies_ms[kPasses / 2];
    state.counters["p99_ms"] = latencies_ms[kPasses * 99 / 100];
    state.counters["max_ms"] = latencies_ms.back();
    if (!stamped) return;
    using Step = Stamps::Time Stamps::*;
    const std::pair<const char*, std::pair<Step, Step>> steps[] = {
        {"pacer_late", {&Stamps::planned, &Stamps::spawned}},
        {"queued", {&Stamps::spawned, &Stamps::started}},
        {"to_read", {&Stamps::started, &Stamps::read_sent}},
        {"read_rt", {&Stamps::read_sent, &Stamps::read_answered}},
        {"work", {&Stamps::read_answered, &Stamps::write_sent}},
        {"write_rt", {&Stamps::write_sent, &Stamps::done}},
    };
    std::vector<double> took(kPasses);
    if (const char* path = std::getenv("QXD_BENCH_STAMPS_FILE")) {
        // Every pass's steps in µs after the first plan, for a look at when the slow ones came.
        std::unique_ptr<FILE, int (*)(FILE*)> out(std::fopen(path, "w"), std::fclose);
        const auto origin = stamps.front().planned;
        const auto us = [&](Stamps::Time t) { return std::chrono::duration<double, std::micro>(t - origin).count(); };
        for (const auto& s : stamps) {
            std::fprintf(out.get(), "%.1f %.1f %.1f %.1f %.1f %.1f %.1f\n", us(s.planned), us(s.spawned),
                         us(s.started), us(s.read_sent), us(s.read_answered), us(s.write_sent), us(s.done));
        }
    }
    for (const auto& [name, step] : steps) {
        for (std::uint64_t k = 0; k < kPasses; ++k) {
            const std::chrono::duration<double, std::micro> d = stamps[k].*step.second - stamps[k].*step.first;
            took[k] = d.count();
        }
        std::sort(took.begin(), took.end());
        state.counters[std::string(name) + "_p50_us"] = took[kPasses / 2];
        state.counters[std::string(name) + "_p99_us"] = took[kPasses * 99 / 100];
    }
}

void BM_LocateLatency(benchmark::State& state) { locate_paced(state, false); }
// The goal's 50 k passes/s, and lighter plans that a shared machine can still keep.
// The goal's plan on fewer runtime threads too: on a machine shared with the
// server, idle threads cost a wake-up each time work reaches them.
BENCHMARK(BM_LocateLatency)
    ->Args({50'000, 8})
    ->Args({50'000, 4})
    ->Args({20'000, 8})
    ->Args({10'000, 8})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The same plans through the stamping probe: where the slow passes wait.
void BM_LocateStages(benchmark::State& state) { locate_paced(state, true); }
BENCHMARK(BM_LocateStages)
    ->Args({50'000, 8})
    ->Args({50'000, 7})
    ->Args({50'000, 6})
    ->Args({50'000, 5})
    ->Args({50'000, 4})
    ->Args({50'000, 3})
    ->Args({50'000, 2})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// redis-benchmark's GET and SET requests per second on the bench's server.
void BM_RedisReference(benchmark::State& state) {
    Bench& b = bench();
    if (!b.server) {
        state.SkipWithError("only against the bench's own server");
        return;
    }
    double set_rps = 0, get_rps = 0;
    for (auto _ : state) {
        const std::string command = "redis-benchmark -h 127.0.0.1 -p " + std::to_string(b.server->port()) +
                                    " -c 256 -P 4 -n 1000000 -t get,set -q 2>&1";
        std::unique_ptr<FILE, int (*)(FILE*)> output(popen(command.c_str(), "r"), pclose);
        if (!output) {
            state.SkipWithError("redis-benchmark did not run");
            return;
        }
        std::string text;
        std::array<char, 4096> chunk;
        while (const std::size_t n = std::fread(chunk.data(), 1, chunk.size(), output.get()))
            text.append(chunk.data(), n);
        static const std::regex line(R"((SET|GET): ([0-9.]+) requests per second)");
        for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
            ((*it)[1] == "SET" ? set_rps : get_rps) = std::stod((*it)[2]);
        }
    }
    state.counters["rb_set_per_s"] = set_rps;
    state.counters["rb_get_per_s"] = get_rps;
}
BENCHMARK(BM_RedisReference)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
