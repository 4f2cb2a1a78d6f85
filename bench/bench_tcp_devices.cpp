// Device simulator for the TCP gateway: many JT808 connections, one device
// each, each keeping a window of unacknowledged 0x0200 reports open and
// matching the 0x8001 replies by serial. The gateway runs in a child process
// of its own (so that its memory is its own) against a local redis-server.
//
// The road after the stream cutter is the injected one of the gateway: every
// source "located" as its own device at no cost, so that each chunk's
// connection records go to Redis in one pipelined batch (1, "records"), no
// source located at all (0, "none"), or the devices' own road: the locate
// pass and the optimizer, whose position is stored and sent to the event
// stream, then the records (2, "locate"; no site installed, so each pass
// answers from the device's cache).
//
// Reported: acked reports/s, report → reply p50/p99 (µs), lost replies
// (reports still unanswered 2 s after the last was sent), and the server's
// resident memory per open connection (from /proc, RSS with the connections
// open minus RSS before they were opened); and the server's own split of a
// chunk's time: the stream cutter, the road of its sources, the records.
//
//   BM_TcpDevices/<connections>/<window>/<road 0|1|2>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "locator/position_source.hpp"
#include "parsers/jt808/generate_808.hpp"
#include "redis/client/pool.hpp"
#include "startup/background.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"
#include "tcp/tcp_server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kServerThreads = 4;
constexpr int kClientThreads = 2;
constexpr auto kRunTime = std::chrono::seconds(5);
constexpr auto kDrainTime = std::chrono::seconds(2);

// ---- the gateway, in its own process ---------------------------------------------------------------------------------

// The road after the cutter: none located (0), every source "located" at no
// cost (1), or the devices' own road, locate and optimize (2; no site is
// installed, so every pass answers from the device's cache).
enum Road : int { kNone = 0, kRecords = 1, kLocate = 2 };

[[noreturn]] void serve(std::uint16_t port, std::string redis_url, int mode, quorvex::tcp::ChunkTimes* times) {
    auto* io = new asio::io_context(kServerThreads);
    quorvex::startup::set_background_executor(io->get_executor());
    auto* pool = new quorvex::redis::RedisPool(quorvex::redis::RedisManager{redis_url}, 2);
    quorvex::tcp::SourcesRoad road = [mode](quorvex::redis::Store store,
                                            std::vector<quorvex::db::PositionSource> sources)
        -> asio::awaitable<std::vector<std::uint64_t>> {
        if (mode == kLocate) {
            auto located = quorvex::locator::locate_sources(store, true, std::move(sources));
            co_return co_await std::move(located);
        }
        std::vector<std::uint64_t> macs;
        if (mode == kRecords) {
            macs.reserve(sources.size());
            for (const auto& source : sources) macs.push_back(source.pd.mac);
        }
        co_return macs;
    };
    quorvex::tcp::TcpGateway gateway_record{quorvex::redis::Store{*pool, "bench"}, road, 60, io->get_executor()};
    // In memory shared with the driver, which reads it after the run.
    gateway_record.times = std::shared_ptr<quorvex::tcp::ChunkTimes>(times, [](quorvex::tcp::ChunkTimes*) {});
    auto gateway = std::make_shared<const quorvex::tcp::TcpGateway>(std::move(gateway_record));
    asio::co_spawn(*io, quorvex::tcp::run_tcp_server("127.0.0.1:" + std::to_string(port), gateway), asio::detached);
    auto work = asio::make_work_guard(*io);
    std::vector<std::thread> threads;
    for (int i = 0; i < kServerThreads; ++i) threads.emplace_back([io] { io->run(); });
    for (auto& thread : threads) thread.join();
    _exit(0);
}

long rss_kb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// ---- the devices ---------------------------------------------------------------------------------------------------------

Bytes report_body() {
    // No alarm, status 0, 22.596192 N 113.870075 E, 2025-01-15 10:30:00.
    return {0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x58, 0xCA, 0x60, 0x06, 0xC9, 0x84, 0xFB,
            0, 0, 0, 0, 0, 0, 0x25, 0x01, 0x15, 0x10, 0x30, 0x00};
}

struct Totals {
    std::mutex mutex;
    std::vector<std::int64_t> latencies_us;
    std::uint64_t acked = 0;
    std::uint64_t sent = 0;
    std::uint64_t unmatched = 0;
};

// The serial of a 0x8001 reply's answered report, from one unescaped frame.
std::optional<std::uint16_t> answered_serial(const Bytes& frame) {
    // id(2) attributes(2) phone(6) serial(2), then answered serial(2), answered id(2), result(1), checksum.
    if (frame.size() < 17 || frame[0] != 0x80 || frame[1] != 0x01) return std::nullopt;
    return static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
}

// Connects at `connect_at`, starts reporting at `start`, sends no new report
// after `stop_sending`. Runs on a strand of its own.
asio::awaitable<void> device(std::uint16_t port, std::uint64_t mac, int window, Clock::time_point connect_at,
                             Clock::time_point start, Clock::time_point stop_sending, std::shared_ptr<Totals> totals,
                             std::shared_ptr<std::atomic<int>> connected) {
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer until(executor, connect_at);
    co_await until.async_wait(asio::use_awaitable);
    tcp::socket socket(executor);
    auto connect = socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUseTuple);
    auto [connect_error] = co_await std::move(connect);
    if (connect_error) co_return;
    socket.set_option(tcp::no_delay(true));
    ++*connected;
    until.expires_at(start);
    co_await until.async_wait(asio::use_awaitable);
    const Bytes body = report_body();
    // By serial modulo the ring: the window is far smaller than the ring.
    constexpr std::size_t kRing = 1024;
    std::vector<Clock::time_point> sent_at(kRing);
    std::vector<std::uint32_t> waiting(kRing, 0);  // the serial + 1 awaiting its reply, or 0
    std::uint16_t serial = 0;
    int outstanding = 0;
    std::uint64_t sent = 0, acked = 0, unmatched = 0;
    std::vector<std::int64_t> latencies;

    // The reports that refill the window leave in one write, as a device's
    // queued reports would share a segment.
    Bytes outgoing;
    auto send_reports = [&](int count) -> asio::awaitable<bool> {
        outgoing.clear();
        for (int i = 0; i < count; ++i) {
            ++serial;
            auto frame = quorvex::parsers::jt808::build_frame_808(mac, 0x0200, static_cast<std::uint16_t>(body.size()),
                                                                  serial, body);
            outgoing.insert(outgoing.end(), frame->begin(), frame->end());
            sent_at[serial % kRing] = Clock::now();
            waiting[serial % kRing] = serial + 1u;
            ++outstanding;
            ++sent;
        }
        auto write = asio::async_write(socket, asio::buffer(outgoing), kUseTuple);
        auto [error, n] = co_await std::move(write);
        (void)n;
        co_return !error;
    };

    const bool started = co_await send_reports(window);
    if (!started) co_return;
    Bytes pending;
    std::uint8_t buffer[8192];
    asio::steady_timer drain_timer(executor);
    const auto give_up = stop_sending + kDrainTime;
    while (outstanding > 0 && Clock::now() < give_up) {
        // A read that outlives the drain time ends the device: what is still open is lost.
        drain_timer.expires_at(give_up);
        drain_timer.async_wait([&socket](boost::system::error_code error) {
            if (!error) socket.cancel();
        });
        auto read = socket.async_read_some(asio::buffer(buffer), kUseTuple);
        auto [error, n] = co_await std::move(read);
        drain_timer.cancel();
        if (error) break;
        pending.insert(pending.end(), buffer, buffer + n);
        // Cut whole 7E ... 7E frames and unescape them.
        std::size_t start = 0;
        int refill = 0;
        while (true) {
            const auto open = std::find(pending.begin() + static_cast<std::ptrdiff_t>(start), pending.end(), 0x7E);
            if (open == pending.end()) break;
            const auto close = std::find(open + 1, pending.end(), 0x7E);
            if (close == pending.end()) break;
            Bytes frame;
            for (auto at = open + 1; at != close; ++at) {
                if (*at == 0x7D && at + 1 != close) {
                    ++at;
                    frame.push_back(*at == 0x02 ? 0x7E : 0x7D);
                } else {
                    frame.push_back(*at);
                }
            }
            start = static_cast<std::size_t>(close - pending.begin()) + 1;
            const auto answered = answered_serial(frame);
            if (!answered || waiting[*answered % kRing] != *answered + 1u) {
                ++unmatched;
                continue;
            }
            waiting[*answered % kRing] = 0;
            --outstanding;
            ++acked;
            latencies.push_back(
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent_at[*answered % kRing]).count());
            if (Clock::now() < stop_sending) ++refill;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
        if (refill > 0) {
            const bool ok = co_await send_reports(refill);
            if (!ok) break;
        }
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    std::lock_guard hold(totals->mutex);
    totals->sent += sent;
    totals->acked += acked;
    totals->unmatched += unmatched;
    totals->latencies_us.insert(totals->latencies_us.end(), latencies.begin(), latencies.end());
}

std::int64_t percentile(std::vector<std::int64_t>& values, double p) {
    if (values.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

void BM_TcpDevices(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const int window = static_cast<int>(state.range(1));
    const int mode = static_cast<int>(state.range(2));
    quorvex::test::RedisServer redis;
    const std::uint16_t port = quorvex::test::free_loopback_port();
    void* shared = mmap(nullptr, sizeof(quorvex::tcp::ChunkTimes), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                        -1, 0);
    if (shared == MAP_FAILED) {
        state.SkipWithError("no shared memory for the chunk times");
        return;
    }
    auto* times = new (shared) quorvex::tcp::ChunkTimes();
    const pid_t server = fork();
    if (server == 0) serve(port, redis.url("/?protocol=resp3"), mode, times);

    // Wait for the listener.
    {
        asio::io_context probe_io;
        for (int attempt = 0; attempt < 200; ++attempt) {
            tcp::socket probe(probe_io);
            boost::system::error_code error;
            probe.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), error);
            if (!error) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the probe's connection ends
    const long rss_before = rss_kb(server);

    for (auto _ : state) {
        asio::io_context io(kClientThreads);
        auto totals = std::make_shared<Totals>();
        auto connected = std::make_shared<std::atomic<int>>(0);
        // Connections open 0.1 ms apart, as devices would; reporting starts once all are open.
        const auto now = Clock::now();
        const auto start = now + std::chrono::milliseconds(300) + std::chrono::microseconds(connections * 100);
        const auto stop_sending = start + kRunTime;
        for (int i = 0; i < connections; ++i) {
            const auto connect_at = now + std::chrono::microseconds(i * 100);
            asio::co_spawn(asio::make_strand(io),
                           device(port, 13800000000ull + static_cast<std::uint64_t>(i), window, connect_at, start,
                                  stop_sending, totals, connected),
                           asio::detached);
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&io] { io.run(); });
        // Sample the server's memory in the middle of the run, all connections open.
        std::this_thread::sleep_until(start + kRunTime / 2);
        const long rss_during = rss_kb(server);
        const int open = connected->load();
        for (auto& thread : threads) thread.join();

        const double seconds = std::chrono::duration<double>(kRunTime).count();
        state.counters["connections"] = open;
        state.counters["acked_per_s"] = static_cast<double>(totals->acked) / seconds;
        state.counters["p50_us"] = static_cast<double>(percentile(totals->latencies_us, 0.50));
        state.counters["p99_us"] = static_cast<double>(percentile(totals->latencies_us, 0.99));
        state.counters["lost"] = static_cast<double>(totals->sent - totals->acked);
        state.counters["unmatched"] = static_cast<double>(totals->unmatched);
        state.counters["rss_kb_per_conn"] = open > 0 ? static_cast<double>(rss_during - rss_before) / open : 0;
        // The server's time per chunk in each step, in microseconds.
        auto mean_us = [](const quorvex::tcp::ChunkTimes::Part& part) {
            const auto count = part.count.load();
            return count == 0 ? 0.0 : static_cast<double>(part.total_ns.load()) / 1000.0 / static_cast<double>(count);
        };
        state.counters["chunks_per_s"] = static_cast<double>(times->parse.count.load()) / seconds;
        state.counters["parse_us_per_chunk"] = mean_us(times->parse);
        state.counters["road_us_per_chunk"] = mean_us(times->road);
        state.counters["records_us_per_chunk"] = mean_us(times->records);
        state.counters["load_avg_1m"] = [] {
            double load[1] = {0};
            return getloadavg(load, 1) == 1 ? load[0] : 0.0;
        }();
    }
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    munmap(shared, sizeof(quorvex::tcp::ChunkTimes));
}

BENCHMARK(BM_TcpDevices)
    ->Args({1, 1, kRecords})
    ->Args({1, 8, kRecords})
    ->Args({1, 64, kRecords})
    ->Args({1, 64, kNone})
    ->Args({1, 64, kLocate})
    ->Args({1000, 8, kRecords})
    ->Args({1000, 8, kNone})
    ->Args({1000, 8, kLocate})
    ->Args({10000, 1, kRecords})
    ->Args({10000, 1, kNone})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
