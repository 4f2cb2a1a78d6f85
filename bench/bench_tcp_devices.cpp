// Device simulator for the TCP gateway: many JT808 connections, one device
// each, each keeping a window of unacknowledged 0x0200 reports open and
// matching the 0x8001 replies by serial. The gateway runs in a child process
// of its own (so that its memory is its own) against a local redis-server.
//
// The road after the stream cutter is the injected one of the gateway: every
// source "located" as its own device at no cost, so that each chunk's
// connection records go to Redis (with those of the other connections handed
// in meanwhile: one HSET per batch) (1, "records"), no
// source located at all (0, "none"), or the devices' own road: the locate
// pass and the optimizer, whose position is stored and sent to the event
// stream, then the records (2, "locate"; no site installed, so each pass
// answers from the device's cache).
//
// Each report of a device carries its own device time, one second after the
// one before, so that its position event is known by mac and ts. The driver
// follows the server's own GET /sse-event (HTTP/1.0, one stream, the HTTP
// server running in the gateway's process as in the real one) and matches
// each position event to the report it came from.
//
// Reported: acked reports/s, report → reply p50/p99 (µs), lost replies
// (reports still unanswered 2 s after the last was sent), report → event on
// the stream p50/p99 (µs) with the events matched per second and the located
// reports that never showed on the stream (the stream's broadcast drops what
// a lagging reader missed), and the server's resident memory per open
// connection (from /proc, RSS with the connections open minus RSS before
// they were opened); and the server's own split of a chunk's time: the stream
// cutter, the road of its sources, the records; and the CPU time per acked
// report of the gateway's process, of redis-server and of the driver itself.
//
// Each run reports for 2 s to warm the gateway up, then for the 5 s measured
// (QXD_BENCH_PLAN_SECONDS sets another time): counts, latencies and CPU are of
// reports due in the measured time. QXD_BENCH_STAMPS_FILE names a file that
// gets one line per timed event, "<due> <latency> <device> <pass ended>" (µs
// from the start of the measured time, µs, device index, µs after the report
// was due that its locate pass ended in the gateway): where in a run the slow
// ones lie, whether they share a device, a lane or a moment, and whether they
// were late before or after the gateway sent them to the stream.
//
// A run either keeps every device's window full (closed loop: with 1,000
// devices and a window of 8 there are 8,000 reports in flight, so by Little's
// law the latency is 8,000 / throughput whatever the server does), or offers a
// fixed total rate: each device sends one report every connections / rate
// seconds, devices spread evenly over that period, the window only a cap. A
// paced report's latency counts from when it was due, so a server that falls
// behind shows it in full.
//
//   BM_TcpDevices/<connections>/<window>/<road 0|1|2>/<reports per second offered, 0: closed loop>/<server threads>
#include <signal.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>
#include <memory>
#include <string_view>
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

#include "http/routes.hpp"
#include "http/server.hpp"
#include "kq4g/parse_0200.hpp"
#include "locator/position_source.hpp"
#include "parsers/jt808/generate_808.hpp"
#include "redis/client/pool.hpp"
#include "startup/background.hpp"
#include "startup/startup.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"
#include "tcp/tcp_server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kClientThreads = 2;
// The measured time: 5 s, or QXD_BENCH_PLAN_SECONDS (one stall of the machine
// weighs less in a longer run's p99).
std::chrono::seconds run_time() {
    const char* given = std::getenv("QXD_BENCH_PLAN_SECONDS");
    const long seconds = given ? std::strtol(given, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 5);
}
// Reporting runs this long before the measured time: a server runs warm, while
// here 1,000 devices start at once against a fresh gateway and Redis, a backlog
// that takes 1-1.5 s of a 50 k/s plan to clear and is no report's steady latency.
constexpr auto kWarmUp = std::chrono::seconds(2);
constexpr auto kDrainTime = std::chrono::seconds(2);

// ---- the gateway, in its own process ---------------------------------------------------------------------------------

// The road after the cutter: none located (0), every source "located" at no
// cost (1), or the devices' own road, locate and optimize (2; no site is
// installed, so every pass answers from the device's cache).
enum Road : int { kNone = 0, kRecords = 1, kLocate = 2 };

constexpr std::uint64_t kFirstMac = 13800000000ull;
// Reports per device whose pass end the gateway stamps (a 30-s plan at 50
// reports/s per device, warm-up included, is ~1,600).
constexpr std::size_t kStampedReports = 4096;

// What the gateway's process counts for the driver, in memory both share.
struct ServerCounts {
    quorvex::tcp::ChunkTimes times;
    std::atomic<std::uint64_t> located{0};
    // With stamps asked for: when each report's pass ended (steady clock, ns),
    // at device * kStampedReports + report number; shared memory of its own.
    std::atomic<std::int64_t>* pass_ended = nullptr;
    std::size_t stamped_devices = 0;
    std::int64_t first_ts = 0;  // device time of report 0, ms
};

[[noreturn]] void serve(std::uint16_t port, std::uint16_t http_port, std::string redis_url, int mode, int threads,
                        ServerCounts* counts) {
    quorvex::tcp::ChunkTimes* times = &counts->times;
    quorvex::http::raise_descriptor_limit();
    // The server's runtime: `threads` workers and as many lanes, the event
    // streams' threads sized as the server sizes them.
    const auto workers = static_cast<unsigned>(threads);
    auto* runtime = new quorvex::startup::Runtime(workers, quorvex::startup::stream_worker_count(), workers);
    asio::io_context* io = &runtime->context();
    // Sized as the server sizes the process's pool, so its shared links are the server's too.
    auto* pool = new quorvex::redis::RedisPool(quorvex::redis::RedisManager{redis_url}, quorvex::redis::redis_pool_size());
    quorvex::tcp::SourcesRoad road = [mode, counts](quorvex::redis::Store store,
                                                    std::vector<quorvex::db::PositionSource> sources)
        -> asio::awaitable<std::vector<std::uint64_t>> {
        if (mode == kLocate) {
            std::vector<std::pair<std::uint64_t, std::int64_t>> stamped;
            if (counts->pass_ended) {
                for (const auto& source : sources) stamped.emplace_back(source.pd.mac, source.pd.ts);
            }
            auto locate = quorvex::locator::locate_sources(store, true, std::move(sources));
            std::vector<std::uint64_t> located = co_await std::move(locate);
            const auto ended = stamped.empty() ? 0 : Clock::now().time_since_epoch().count();
            for (const auto& [mac, ts] : stamped) {
                if (mac < kFirstMac || mac - kFirstMac >= counts->stamped_devices || ts < counts->first_ts) continue;
                const auto report = static_cast<std::size_t>((ts - counts->first_ts) / 1000);
                if (report >= kStampedReports) continue;
                auto& slot = counts->pass_ended[(mac - kFirstMac) * kStampedReports + report];
                slot.store(ended, std::memory_order_relaxed);
            }
            counts->located.fetch_add(located.size(), std::memory_order_relaxed);
            co_return located;
        }
        std::vector<std::uint64_t> macs;
        if (mode == kRecords) {
            macs.reserve(sources.size());
            for (const auto& source : sources) macs.push_back(source.pd.mac);
        }
        co_return macs;
    };
    quorvex::tcp::TcpGateway gateway_record{quorvex::redis::Store{*pool, "bench"}, road, 60, io->get_executor()};
    gateway_record.lanes = runtime->lanes();
    // In memory shared with the driver, which reads it after the run.
    gateway_record.times = std::shared_ptr<quorvex::tcp::ChunkTimes>(times, [](quorvex::tcp::ChunkTimes*) {});
    auto gateway = std::make_shared<const quorvex::tcp::TcpGateway>(std::move(gateway_record));
    asio::co_spawn(*io, quorvex::tcp::run_tcp_server("127.0.0.1:" + std::to_string(port), gateway), asio::detached);
    // The event stream the positions go to, served as the server serves it.
    auto services = std::make_shared<quorvex::http::Services>();
    const quorvex::redis::Store store = gateway->store;
    services->store = [store] { return store; };
    services->stream_executor = runtime->streams().get_executor();
    auto router = std::make_shared<const quorvex::http::Router>(quorvex::http::build_routes());
    auto http = [](std::uint16_t http_port, std::shared_ptr<const quorvex::http::Router> router,
                   std::shared_ptr<const quorvex::http::Services> services) -> asio::awaitable<void> {
        auto bind = quorvex::http::bind_http_listener("127.0.0.1:" + std::to_string(http_port));
        auto listener = co_await std::move(bind);
        if (!listener) _exit(3);
        auto serving = quorvex::http::serve(std::move(*listener), std::move(router), std::move(services));
        (void)co_await std::move(serving);
    };
    asio::co_spawn(*io, http(http_port, std::move(router), std::move(services)), asio::detached);
    // Served until the driver kills the process.
    for (;;) pause();
}

// User and system CPU time of a process, from /proc/<pid>/stat.
std::chrono::microseconds cpu_time(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces: the fields are counted after its closing parenthesis.
    const auto close = text.rfind(')');
    if (close == std::string::npos) return std::chrono::microseconds(0);
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoll(field);
        if (i == 15) stime = std::stoll(field);
    }
    const long ticks = sysconf(_SC_CLK_TCK);
    return std::chrono::microseconds((utime + stime) * 1'000'000 / (ticks > 0 ? ticks : 100));
}

std::chrono::microseconds own_cpu_time() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto micros = [](const timeval& time) { return std::int64_t{time.tv_sec} * 1'000'000 + time.tv_usec; };
    return std::chrono::microseconds(micros(usage.ru_utime) + micros(usage.ru_stime));
}

// redis-server's own count of its CPU time (INFO cpu: seconds, user and system).
std::chrono::microseconds redis_cpu_time(const quorvex::test::RedisServer& redis) {
    const std::string info = redis.cli({"INFO", "cpu"});
    double seconds = 0;
    for (const std::string_view key : {"used_cpu_sys:", "used_cpu_user:"}) {
        const auto at = info.find(key);
        if (at == std::string::npos) continue;
        seconds += std::strtod(info.c_str() + at + key.size(), nullptr);
    }
    return std::chrono::microseconds(static_cast<std::int64_t>(seconds * 1e6));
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

// Device time of report k: 2025-01-15 10:30:00 (the trackers' China time)
// plus k seconds, so that each report of a device has a time of its own.
void put_report_time(Bytes& body, std::uint32_t k) {
    using namespace std::chrono;
    const auto local = sys_days{year{2025} / 1 / 15} + hours{10} + minutes{30} + seconds{k};
    const auto day = floor<days>(local);
    const year_month_day date{day};
    const hh_mm_ss time{local - day};
    const int fields[6] = {static_cast<int>(date.year()) - 2000, static_cast<int>(static_cast<unsigned>(date.month())),
                           static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(time.hours().count()),
                           static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count())};
    for (int i = 0; i < 6; ++i) body[22 + i] = static_cast<std::uint8_t>((fields[i] / 10) << 4 | fields[i] % 10);
}

Bytes report_body(std::uint32_t k) {
    // No alarm, status 0, 22.596192 N 113.870075 E.
    Bytes body{0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0x58, 0xCA, 0x60, 0x06, 0xC9, 0x84, 0xFB,
               0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    put_report_time(body, k);
    return body;
}

// The server's time stamp of report 0, read by the server's own reader.
std::int64_t first_report_ts() {
    const Bytes body = report_body(0);
    return *quorvex::kq4g::parse_device_time(body.data() + 22);
}

// When each device's recent reports left, for the event stream's matching:
// slot k % kSendLog of a device holds report k's send time once k is stored.
constexpr std::size_t kSendLog = 1024;
struct SendSlot {
    std::atomic<std::uint32_t> k_plus_1{0};
    std::atomic<std::int64_t> sent_ns{0};
};
struct SendLog {
    explicit SendLog(std::size_t devices) : devices(devices), slots(new SendSlot[devices * kSendLog]) {}
    void note(std::size_t device, std::uint32_t k, Clock::time_point at) {
        SendSlot& slot = slots[device * kSendLog + k % kSendLog];
        slot.k_plus_1.store(0, std::memory_order_relaxed);
        slot.sent_ns.store(at.time_since_epoch().count(), std::memory_order_relaxed);
        slot.k_plus_1.store(k + 1, std::memory_order_release);
    }
    std::optional<Clock::time_point> sent(std::size_t device, std::uint32_t k) const {
        if (device >= devices) return std::nullopt;
        const SendSlot& slot = slots[device * kSendLog + k % kSendLog];
        if (slot.k_plus_1.load(std::memory_order_acquire) != k + 1) return std::nullopt;
        return Clock::time_point(Clock::duration(slot.sent_ns.load(std::memory_order_relaxed)));
    }
    std::size_t devices;
    std::unique_ptr<SendSlot[]> slots;
};

struct Totals {
    Clock::time_point measured_from;  // reports due earlier only warm the gateway up
    std::mutex mutex;
    std::vector<std::int64_t> latencies_us;
    std::uint64_t acked = 0;
    std::uint64_t sent = 0;
    std::uint64_t unmatched = 0;
    std::atomic<std::uint64_t> not_connected{0};
};

// The serial of a 0x8001 reply's answered report, from one unescaped frame.
std::optional<std::uint16_t> answered_serial(const Bytes& frame) {
    // id(2) attributes(2) phone(6) serial(2), then answered serial(2), answered id(2), result(1), checksum.
    if (frame.size() < 17 || frame[0] != 0x80 || frame[1] != 0x01) return std::nullopt;
    return static_cast<std::uint16_t>(frame[12] << 8 | frame[13]);
}

// Connects at `connect_at`, starts reporting at `start`, sends no new report
// after `stop_sending`. Runs on a strand of its own.
// With a `period`, one report is due every period from `start` on, the
// window a cap; without, the window is kept full.
asio::awaitable<void> device(std::uint16_t port, std::size_t index, int window, Clock::duration period,
                             Clock::time_point connect_at, Clock::time_point start, Clock::time_point stop_sending,
                             std::shared_ptr<Totals> totals, std::shared_ptr<std::atomic<int>> connected,
                             SendLog* send_log) {
    const std::uint64_t mac = kFirstMac + index;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer until(executor, connect_at);
    co_await until.async_wait(asio::use_awaitable);
    tcp::socket socket(executor);
    // A connection the listener's backlog dropped is retried by the kernel for
    // minutes; one not open when the sending ends is counted as never open.
    asio::steady_timer connect_limit(executor, stop_sending);
    connect_limit.async_wait([&socket](boost::system::error_code error) {
        if (!error) socket.cancel();
    });
    auto connect = socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), kUseTuple);
    auto [connect_error] = co_await std::move(connect);
    connect_limit.cancel();
    if (connect_error) {
        totals->not_connected.fetch_add(1);
        co_return;
    }
    socket.set_option(tcp::no_delay(true));
    ++*connected;
    until.expires_at(start);
    co_await until.async_wait(asio::use_awaitable);
    Bytes body = report_body(0);
    // By serial modulo the ring: the window is far smaller than the ring.
    constexpr std::size_t kRing = 1024;
    std::vector<Clock::time_point> sent_at(kRing);
    std::vector<std::uint32_t> waiting(kRing, 0);  // the serial + 1 awaiting its reply, or 0
    std::uint16_t serial = 0;
    int outstanding = 0;
    std::uint64_t sent = 0, acked = 0, unmatched = 0;
    std::uint64_t measured_sent = 0, measured_acked = 0;
    std::vector<std::int64_t> latencies;

    // The reports that refill the window leave in one write, as a device's
    // queued reports would share a segment.
    Bytes outgoing;
    // `due` is when the reports were meant to leave: now in a closed loop, the
    // schedule's time in a paced run.
    auto send_reports = [&](int count, Clock::time_point due) -> asio::awaitable<bool> {
        outgoing.clear();
        for (int i = 0; i < count; ++i) {
            ++serial;
            const auto k = static_cast<std::uint32_t>(sent);
            put_report_time(body, k);
            auto frame = quorvex::parsers::jt808::build_frame_808(mac, 0x0200, static_cast<std::uint16_t>(body.size()),
                                                                  serial, body);
            outgoing.insert(outgoing.end(), frame->begin(), frame->end());
            sent_at[serial % kRing] = due;
            if (send_log) send_log->note(index, k, due);
            if (due >= totals->measured_from) ++measured_sent;
            waiting[serial % kRing] = serial + 1u;
            ++outstanding;
            ++sent;
        }
        auto write = asio::async_write(socket, asio::buffer(outgoing), kUseTuple);
        auto [error, n] = co_await std::move(write);
        (void)n;
        co_return !error;
    };

    const bool paced = period > Clock::duration::zero();
    bool pacing = paced;
    bool stop_pacing = false;
    asio::steady_timer tick(executor);
    if (paced) {
        // The sender of a paced device, on the device's strand: the reader below
        // only counts replies. A due report waits while the window is full.
        auto pace = [&]() -> asio::awaitable<void> {
            for (Clock::time_point due = start; due < stop_sending && !stop_pacing; due += period) {
                tick.expires_at(due);
                auto wait = tick.async_wait(kUseTuple);
                (void)co_await std::move(wait);
                while (outstanding >= window && Clock::now() < stop_sending && !stop_pacing) {
                    tick.expires_after(std::chrono::microseconds(200));
                    auto again = tick.async_wait(kUseTuple);
                    (void)co_await std::move(again);
                }
                if (Clock::now() >= stop_sending || stop_pacing) break;
                const bool ok = co_await send_reports(1, due);
                if (!ok) break;
            }
            pacing = false;
            // Nothing left to wait for: the reader would otherwise sit until the drain time ends.
            if (outstanding == 0) socket.cancel();
        };
        asio::co_spawn(executor, pace, asio::detached);
    } else {
        const bool started = co_await send_reports(window, Clock::now());
        if (!started) co_return;
    }
    Bytes pending;
    std::uint8_t buffer[8192];
    asio::steady_timer drain_timer(executor);
    const auto give_up = stop_sending + kDrainTime;
    while ((outstanding > 0 || pacing) && Clock::now() < give_up) {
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
            if (sent_at[*answered % kRing] >= totals->measured_from) {
                ++measured_acked;
                latencies.push_back(std::chrono::duration_cast<std::chrono::microseconds>(
                                        Clock::now() - sent_at[*answered % kRing])
                                        .count());
            }
            if (!paced && Clock::now() < stop_sending) ++refill;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(start));
        if (refill > 0) {
            const bool ok = co_await send_reports(refill, Clock::now());
            if (!ok) break;
        }
    }
    // The sender refers to this frame: it must end first.
    stop_pacing = true;
    while (pacing) {
        tick.cancel();
        asio::steady_timer pause(executor, std::chrono::milliseconds(1));
        co_await pause.async_wait(asio::use_awaitable);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    std::lock_guard hold(totals->mutex);
    totals->sent += measured_sent;
    totals->acked += measured_acked;
    totals->unmatched += unmatched;
    totals->latencies_us.insert(totals->latencies_us.end(), latencies.begin(), latencies.end());
}

// ---- the event stream -------------------------------------------------------------------------------------------------

struct Events {
    Clock::time_point measured_from;  // events of reports due earlier are not timed
    std::vector<std::int64_t> latencies_us;
    // With stamps asked for, each timed event's report, in step with latencies_us.
    struct Stamp {
        std::int64_t due_us;  // from measured_from
        std::size_t device;
        std::size_t report;
    };
    std::vector<Stamp> stamps;
    bool stamped = false;
    std::uint64_t positions = 0;   // position events seen
    std::uint64_t unmatched = 0;   // position events of no report the log still holds
    bool connected = false;
};

std::optional<std::int64_t> number_after(std::string_view text, std::string_view key) {
    const auto at = text.find(key);
    if (at == std::string_view::npos) return std::nullopt;
    std::int64_t value = 0;
    const char* first = text.data() + at + key.size();
    const auto [end, error] = std::from_chars(first, text.data() + text.size(), value);
    if (error != std::errc()) return std::nullopt;
    return value;
}

// One event of the stream: `data: {"id":0,"data":[b,b,...]}`, the bytes a
// position's JSON.
void take_event(std::string_view event, const SendLog& log, std::int64_t first_ts, Events& events) {
    if (!event.starts_with("data: ")) return;
    const auto id = number_after(event, "\"id\":");
    if (!id || *id != 0) return;
    const auto open = event.find('[');
    const auto close = event.rfind(']');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return;
    const auto now = Clock::now();
    std::string text;
    const char* at = event.data() + open + 1;
    const char* end = event.data() + close;
    while (at < end) {
        int byte = 0;
        const auto [next, error] = std::from_chars(at, end, byte);
        if (error != std::errc()) break;
        text.push_back(static_cast<char>(byte));
        at = next < end && *next == ',' ? next + 1 : next;
    }
    ++events.positions;
    const auto mac = number_after(text, "\"mac\":");
    const auto ts = number_after(text, "\"ts\":");
    if (!mac || !ts || *mac < static_cast<std::int64_t>(kFirstMac) || *ts < first_ts || (*ts - first_ts) % 1000 != 0) {
        ++events.unmatched;
        return;
    }
    const auto sent = log.sent(static_cast<std::size_t>(*mac) - kFirstMac, static_cast<std::uint32_t>((*ts - first_ts) / 1000));
    if (!sent) {
        ++events.unmatched;
        return;
    }
    if (*sent < events.measured_from) return;
    events.latencies_us.push_back(std::chrono::duration_cast<std::chrono::microseconds>(now - *sent).count());
    if (events.stamped) {
        const auto due = std::chrono::duration_cast<std::chrono::microseconds>(*sent - events.measured_from);
        events.stamps.push_back({due.count(), static_cast<std::size_t>(*mac) - kFirstMac,
                                 static_cast<std::size_t>((*ts - first_ts) / 1000)});
    }
}

// Follows GET /sse-event until `until`.
asio::awaitable<void> follow_events(std::uint16_t http_port, const SendLog* log, Clock::time_point until,
                                    Events* events) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto connect = socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), http_port), kUseTuple);
    auto [connect_error] = co_await std::move(connect);
    if (connect_error) co_return;
    const std::string request = "GET /sse-event HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    auto write = asio::async_write(socket, asio::buffer(request), kUseTuple);
    auto [write_error, written] = co_await std::move(write);
    (void)written;
    if (write_error) co_return;
    events->connected = true;
    const std::int64_t first_ts = first_report_ts();
    asio::steady_timer stop(executor, until);
    stop.async_wait([&socket](boost::system::error_code error) {
        if (!error) socket.cancel();
    });
    std::string pending;
    bool in_body = false;
    char buffer[65536];
    for (;;) {
        auto read = socket.async_read_some(asio::buffer(buffer), kUseTuple);
        auto [error, n] = co_await std::move(read);
        if (error) break;
        pending.append(buffer, n);
        std::size_t start = 0;
        if (!in_body) {
            const auto head_end = pending.find("\r\n\r\n");
            if (head_end == std::string::npos) continue;
            start = head_end + 4;
            in_body = true;
        }
        for (;;) {
            const auto end = pending.find("\n\n", start);
            if (end == std::string::npos) break;
            take_event(std::string_view(pending).substr(start, end - start), *log, first_ts, *events);
            start = end + 2;
        }
        pending.erase(0, start);
    }
    stop.cancel();
}

std::int64_t percentile(std::vector<std::int64_t>& values, double p) {
    if (values.empty()) return 0;
    const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
    return values[at];
}

// 10,000 devices need more descriptors than the usual soft limit of 1,024.
bool raise_fd_limit(int connections) {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    return limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > static_cast<rlim_t>(connections) + 256;
}

void BM_TcpDevices(benchmark::State& state) {
    const int connections = static_cast<int>(state.range(0));
    const int window = static_cast<int>(state.range(1));
    const int mode = static_cast<int>(state.range(2));
    const std::int64_t rate = state.range(3);
    const int server_threads = static_cast<int>(state.range(4));
    // Each device's share of the offered rate.
    const Clock::duration period =
        rate > 0 ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                       static_cast<double>(connections) / static_cast<double>(rate)))
                 : Clock::duration::zero();
    if (!raise_fd_limit(connections)) {
        state.SkipWithError("the descriptor limit is below the connections asked for");
        return;
    }
    quorvex::test::RedisServer redis;
    const std::uint16_t port = quorvex::test::free_loopback_port();
    void* shared = mmap(nullptr, sizeof(ServerCounts), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                        -1, 0);
    if (shared == MAP_FAILED) {
        state.SkipWithError("no shared memory for the chunk times");
        return;
    }
    auto* counts = new (shared) ServerCounts();
    const char* stamps_path = std::getenv("QXD_BENCH_STAMPS_FILE");
    if (stamps_path && mode == kLocate) {
        const std::size_t slots = static_cast<std::size_t>(connections) * kStampedReports;
        void* ends = mmap(nullptr, slots * sizeof(std::int64_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                          -1, 0);
        if (ends != MAP_FAILED) {
            counts->pass_ended = static_cast<std::atomic<std::int64_t>*>(ends);
            counts->stamped_devices = static_cast<std::size_t>(connections);
            counts->first_ts = first_report_ts();
        }
    }
    quorvex::tcp::ChunkTimes* times = &counts->times;
    const std::uint16_t http_port = quorvex::test::free_loopback_port();
    const pid_t server = fork();
    if (server == 0) {
        // A driver stopped from outside takes its gateway along.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        serve(port, http_port, redis.url("/?protocol=resp3"), mode, server_threads, counts);
    }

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
        // Only the locating road yields positions to follow.
        std::unique_ptr<SendLog> send_log;
        Events events;
        if (mode == kLocate) send_log = std::make_unique<SendLog>(static_cast<std::size_t>(connections));
        auto connected = std::make_shared<std::atomic<int>>(0);
        // Connections open 0.1 ms apart, as devices would; reporting starts once all are open.
        const auto now = Clock::now();
        const auto start = now + std::chrono::milliseconds(300) + std::chrono::microseconds(connections * 100);
        const auto measured_from = start + kWarmUp;
        const auto stop_sending = measured_from + run_time();
        totals->measured_from = measured_from;
        events.measured_from = measured_from;
        events.stamped = stamps_path != nullptr;
        if (send_log) {
            asio::co_spawn(asio::make_strand(io),
                           follow_events(http_port, send_log.get(), stop_sending + kDrainTime + std::chrono::seconds(1),
                                         &events),
                           asio::detached);
        }
        for (int i = 0; i < connections; ++i) {
            const auto connect_at = now + std::chrono::microseconds(i * 100);
            // Paced devices take turns evenly over one period.
            const auto first_due = start + period * i / connections;
            asio::co_spawn(asio::make_strand(io),
                           device(port, static_cast<std::size_t>(i), window, period, connect_at, first_due,
                                  stop_sending, totals, connected, send_log.get()),
                           asio::detached);
        }
        std::vector<std::thread> threads;
        for (int i = 0; i < kClientThreads; ++i) threads.emplace_back([&io] { io.run(); });
        // Sample the server's memory in the middle of the run, all connections open.
        std::this_thread::sleep_until(measured_from);
        const auto server_cpu_start = cpu_time(server);
        const auto redis_cpu_start = redis_cpu_time(redis);
        const auto own_cpu_start = own_cpu_time();
        std::this_thread::sleep_until(measured_from + run_time() / 2);
        const long rss_during = rss_kb(server);
        const int open = connected->load();
        std::this_thread::sleep_until(stop_sending);
        const auto server_cpu = cpu_time(server) - server_cpu_start;
        const auto redis_cpu = redis_cpu_time(redis) - redis_cpu_start;
        const auto own_cpu = own_cpu_time() - own_cpu_start;
        for (auto& thread : threads) thread.join();

        const double seconds = std::chrono::duration<double>(run_time()).count();
        state.counters["connections"] = open;
        state.counters["not_connected"] = static_cast<double>(totals->not_connected.load());
        state.counters["acked_per_s"] = static_cast<double>(totals->acked) / seconds;
        state.counters["p50_us"] = static_cast<double>(percentile(totals->latencies_us, 0.50));
        state.counters["p99_us"] = static_cast<double>(percentile(totals->latencies_us, 0.99));
        state.counters["lost"] = static_cast<double>(totals->sent - totals->acked);
        state.counters["unmatched"] = static_cast<double>(totals->unmatched);
        if (send_log) {
            state.counters["sse_connected"] = events.connected ? 1 : 0;
            state.counters["sse_events_per_s"] = static_cast<double>(events.latencies_us.size()) / seconds;
            if (stamps_path) {
                std::ofstream stamps(stamps_path);
                for (std::size_t i = 0; i < events.stamps.size(); ++i) {
                    const Events::Stamp& stamp = events.stamps[i];
                    // When the report's pass ended in the gateway, in µs after it was due (-1: not known).
                    std::int64_t ended_us = -1;
                    if (counts->pass_ended && stamp.device < counts->stamped_devices &&
                        stamp.report < kStampedReports) {
                        const std::int64_t ended =
                            counts->pass_ended[stamp.device * kStampedReports + stamp.report].load();
                        const auto due = measured_from + std::chrono::microseconds(stamp.due_us);
                        if (ended != 0) ended_us = (ended - due.time_since_epoch().count()) / 1000;
                    }
                    stamps << stamp.due_us << ' ' << events.latencies_us[i] << ' ' << stamp.device << ' ' << ended_us
                           << '\n';
                }
            }
            state.counters["sse_p50_us"] = static_cast<double>(percentile(events.latencies_us, 0.50));
            state.counters["sse_p99_us"] = static_cast<double>(percentile(events.latencies_us, 0.99));
            state.counters["sse_unmatched"] = static_cast<double>(events.unmatched);
            // Located reports (a connection record each) that never showed on the stream.
            state.counters["sse_missed"] =
                static_cast<double>(counts->located.load()) - static_cast<double>(events.positions);
        }
        state.counters["offered_per_s"] = static_cast<double>(rate);
        state.counters["server_threads"] = server_threads;
        // CPU time over the sending time per report acked in it (the drain's few are left out).
        const auto per_report = [&](std::chrono::microseconds cpu) {
            return totals->acked == 0 ? 0.0 : static_cast<double>(cpu.count()) / static_cast<double>(totals->acked);
        };
        state.counters["server_cpu_us_per_report"] = per_report(server_cpu);
        state.counters["redis_cpu_us_per_report"] = per_report(redis_cpu);
        state.counters["driver_cpu_us_per_report"] = per_report(own_cpu);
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
    if (counts->pass_ended) {
        munmap(counts->pass_ended, counts->stamped_devices * kStampedReports * sizeof(std::int64_t));
    }
    munmap(shared, sizeof(ServerCounts));
}

BENCHMARK(BM_TcpDevices)
    ->Args({1, 1, kRecords, 0, 4})
    ->Args({1, 8, kRecords, 0, 4})
    ->Args({1, 64, kRecords, 0, 4})
    ->Args({1, 64, kNone, 0, 4})
    ->Args({1, 1, kLocate, 0, 4})
    ->Args({1, 8, kLocate, 0, 4})
    ->Args({1, 64, kLocate, 0, 4})
    ->Args({1000, 8, kRecords, 0, 4})
    ->Args({1000, 8, kNone, 0, 4})
    ->Args({1000, 8, kLocate, 0, 4})
    // The goal's load: 50 k reports/s offered by 1,000 devices (50 each per second).
    ->Args({1000, 8, kNone, 50000, 4})
    ->Args({1000, 8, kRecords, 50000, 4})
    ->Args({1000, 8, kLocate, 10000, 4})
    ->Args({1000, 8, kLocate, 50000, 4})
    ->Args({1000, 8, kLocate, 50000, 5})
    ->Args({1000, 8, kLocate, 50000, 6})
    ->Args({10000, 1, kRecords, 0, 4})
    ->Args({10000, 1, kNone, 0, 4})
    ->Args({10000, 1, kLocate, 0, 4})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
