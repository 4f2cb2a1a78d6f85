// A Redis outage under load. The server binary of this build runs against a
// redis-server of its own on a loopback port, started as a service manager
// would start it (soft descriptor limit 1,024), while
//   - 1,100 connections sit idle without sending a byte,
//   - 4 event-stream readers ask for GET /sse-event and never read,
//   - one event-stream reader takes every event (the watching stream),
//   - other clients ask GET /dfu/4g, on one kept-alive connection and on a
//     new connection each time,
//   - POST /send-event goes out at a steady rate, each on a connection of its
//     own, with events large enough to fill the stalled readers' sockets.
// Then Redis goes away for 10 s and comes back. Two ways of going away:
//   stop    redis-server is killed and started again on the same port later
//           (connections reset, new ones refused);
//   silent  the server reaches Redis through a forwarder that stops moving
//           bytes on the connections it has without closing them, while
//           redis-server is killed behind it: a peer that vanished without a
//           word (host crash, partition), noticed only by deadlines.
// Measured per phase (before, during, after the outage): the other clients'
// latency (median, p99, maximum), every POST's answer and its latency, events
// answered 204 that the watching stream never got, the server's resident
// memory; and the time from Redis's return until an event posted through the
// API reaches an event stream opened at that moment.
// Goals, checked at the end of each run (exit status 1 when one fails):
//   - the other clients get every answer, in every phase;
//   - every POST sent during the outage is answered (204 or 500) within the
//     5 s command deadline (plus 0.5 s for the HTTP round trip);
//   - an event posted after Redis's return reaches the fresh stream within 10 s;
//   - the idle connections are still open at the end, and the server is alive.
//
//   load_outage [--server PATH] [--mode stop|silent|both] [--before S]
//               [--outage S] [--after S] [--idle N] [--stalled N]

#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "load_support.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"
#include "support/tcp_proxy.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

struct Options {
    std::string server = QUORVEX_SERVER_BINARY;
    std::vector<std::string> modes{"stop", "silent"};
    int before_s = 10;
    int outage_s = 10;
    int after_s = 20;
    int idle = 1100;
    int stalled = 4;
    int post_rate = 40;        // POST /send-event per second, each on a connection of its own
    int get_rate = 100;        // GET /dfu/4g per second on one kept-alive connection
    int fresh_get_rate = 20;   // GET /dfu/4g per second, each on a new connection
    int event_bytes = 2000;    // bytes of each event's data (about 8 KB of JSON)
    rlim_t server_soft_descriptors = 1024;
};

constexpr auto kCommandDeadline = 5s;
constexpr auto kRoundTripSlack = 500ms;
constexpr auto kClientPatience = 30s;
constexpr auto kDeliveryGoal = 10s;

enum Phase { kBefore, kOutage, kAfter, kPhases };
constexpr std::array<const char*, kPhases> kPhaseNames{"before", "outage", "after"};

using quorvex::bench::count_open;
using quorvex::bench::ms;
using quorvex::bench::seconds;

// One request and its answer; status 0: none came (refused, reset, or not within the client's patience).
struct Exchange {
    Clock::time_point sent;
    Clock::duration took;
    int status = 0;
    std::uint64_t id = 0;
};

class Journal {
public:
    void add(const Exchange& exchange) {
        std::lock_guard lock(mutex_);
        entries_.push_back(exchange);
    }
    std::vector<Exchange> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Exchange> entries_;
};

// What an event-stream reader received: the time each event id arrived.
struct StreamLog {
    mutable std::mutex mutex;
    std::unordered_map<std::uint64_t, Clock::time_point> received;
    std::optional<Clock::time_point> first;
    std::atomic<bool> started{false};

    void add(std::uint64_t id, Clock::time_point at) {
        std::lock_guard lock(mutex);
        received.emplace(id, at);
        if (!first) first = at;
    }
    std::optional<Clock::time_point> got(std::uint64_t id) const {
        std::lock_guard lock(mutex);
        const auto found = received.find(id);
        if (found == received.end()) return std::nullopt;
        return found->second;
    }
};

// The requests still out; the run's end waits for them.
struct Traffic {
    std::atomic<bool> on{true};
    std::atomic<int> in_flight{0};
};

struct Outstanding {
    Traffic& traffic;
    ~Outstanding() { --traffic.in_flight; }
};

// ---- HTTP over plain sockets ------------------------------------------------

// Reads one answer with a content-length body; gives its status, 0 when the connection ends first.
asio::awaitable<int> read_answer(tcp::socket& socket) {
    std::string in;
    std::array<char, 8192> chunk;
    const auto space = asio::buffer(chunk);
    std::size_t head_end = std::string::npos;
    for (;;) {
        head_end = in.find("\r\n\r\n");
        if (head_end != std::string::npos) break;
        auto [ec, n] = co_await socket.async_read_some(space, kUseTuple);
        if (ec) co_return 0;
        in.append(chunk.data(), n);
    }
    if (!in.starts_with("HTTP/1.") || in.size() < 12) co_return 0;
    const int status = std::atoi(in.c_str() + 9);
    std::string head = in.substr(0, head_end);
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::size_t length = 0;
    const auto field = head.find("\r\ncontent-length:");
    if (field != std::string::npos) length = std::strtoull(head.c_str() + field + 17, nullptr, 10);
    while (in.size() < head_end + 4 + length) {
        auto [ec, n] = co_await socket.async_read_some(space, kUseTuple);
        if (ec) co_return 0;
        in.append(chunk.data(), n);
    }
    co_return status;
}

asio::awaitable<int> exchange(tcp::socket& socket, const std::string& request) {
    const auto bytes = asio::buffer(request);
    auto [ec, written] = co_await asio::async_write(socket, bytes, kUseTuple);
    if (ec) co_return 0;
    auto read = read_answer(socket);
    co_return co_await std::move(read);
}

asio::awaitable<int> connect_and_exchange(tcp::socket& socket, tcp::endpoint server, const std::string& request) {
    auto [ec] = co_await socket.async_connect(server, kUseTuple);
    if (ec) co_return 0;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    auto run = exchange(socket, request);
    co_return co_await std::move(run);
}

// The status `work` gives within `limit`, or 0.
asio::awaitable<int> within(asio::awaitable<int> work, Clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, limit);
    auto expire = timer.async_wait(kUseTuple);
    auto first = co_await (std::move(work) || std::move(expire));
    if (first.index() == 1) co_return 0;
    co_return std::get<0>(first);
}

std::string get_request() { return "GET /dfu/4g HTTP/1.1\r\nHost: load\r\n\r\n"; }

std::string post_request(std::uint64_t id, const std::string& data) {
    const std::string body = "{\"id\":" + std::to_string(id) + ",\"data\":[" + data + "]}";
    return "POST /send-event HTTP/1.1\r\nHost: load\r\nContent-Type: application/json\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One request on a connection of its own.
asio::awaitable<void> request_once(tcp::endpoint server, std::string request, std::uint64_t id, Journal& journal,
                                   Traffic& traffic) {
    Outstanding outstanding{traffic};
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    const auto sent = Clock::now();
    auto work = connect_and_exchange(socket, server, request);
    const int status = co_await within(std::move(work), kClientPatience);
    journal.add(Exchange{sent, Clock::now() - sent, status, id});
}

// Starts a request on a connection of its own `rate` times a second while the traffic is on.
template <class MakeRequest>
asio::awaitable<void> paced(tcp::endpoint server, int rate, MakeRequest make, Journal& journal, Traffic& traffic) {
    Outstanding outstanding{traffic};
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
    auto at = Clock::now();
    while (traffic.on) {
        at += period;
        timer.expires_at(at);
        co_await timer.async_wait(kUseTuple);
        auto [id, request] = make();
        ++traffic.in_flight;
        asio::co_spawn(asio::make_strand(executor), request_once(server, std::move(request), id, journal, traffic),
                       asio::detached);
    }
}

// GET /dfu/4g `rate` times a second on one kept-alive connection, made anew when it breaks.
asio::awaitable<void> kept_alive_gets(tcp::endpoint server, int rate, Journal& journal, Traffic& traffic) {
    Outstanding outstanding{traffic};
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / rate);
    const std::string request = get_request();
    std::optional<tcp::socket> socket;
    auto at = Clock::now();
    while (traffic.on) {
        at = std::max(at + period, Clock::now() - period);  // a slow answer is not made up by a burst
        timer.expires_at(at);
        co_await timer.async_wait(kUseTuple);
        const auto sent = Clock::now();
        int status = 0;
        if (!socket) {
            socket.emplace(executor);
            auto work = connect_and_exchange(*socket, server, request);
            status = co_await within(std::move(work), kClientPatience);
        } else {
            auto work = exchange(*socket, request);
            status = co_await within(std::move(work), kClientPatience);
        }
        journal.add(Exchange{sent, Clock::now() - sent, status, 0});
        if (status == 0) socket.reset();
    }
}

// An event-stream reader that takes everything: notes each event's id and arrival.
asio::awaitable<void> read_stream(tcp::endpoint server, StreamLog& log) {
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    auto [connect_ec] = co_await socket.async_connect(server, kUseTuple);
    if (connect_ec) co_return;
    const std::string request = "GET /sse-event HTTP/1.1\r\nHost: load\r\n\r\n";
    const auto request_bytes = asio::buffer(request);
    auto [write_ec, written] = co_await asio::async_write(socket, request_bytes, kUseTuple);
    if (write_ec) co_return;
    static constexpr std::string_view kEvent = "data: {\"id\":";
    std::string pending;
    std::vector<char> buffer(1 << 16);
    const auto space = asio::buffer(buffer);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(space, kUseTuple);
        if (ec) co_return;
        const auto now = Clock::now();
        pending.append(buffer.data(), n);
        if (!log.started) {
            const auto end = pending.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            if (!pending.starts_with("HTTP/1.1 200")) co_return;
            pending.erase(0, end + 4);
            log.started = true;
        }
        // Each event goes out whole within one chunk: "data: " up to the empty line is one event.
        std::size_t at = 0;
        for (;;) {
            const auto start = pending.find(kEvent, at);
            if (start == std::string::npos) break;
            const auto end = pending.find("\n\n", start);
            if (end == std::string::npos) break;
            log.add(std::strtoull(pending.c_str() + start + kEvent.size(), nullptr, 10), now);
            at = end + 2;
        }
        // Keep an unfinished event; drop what lies before it.
        const auto open = pending.find(kEvent, at);
        pending.erase(0, open == std::string::npos ? std::max(at, pending.size() > 64 ? pending.size() - 64 : 0) : open);
    }
}

// ---- the server process -----------------------------------------------------

// The soft limit of open descriptors in force in the process.
long open_descriptor_limit(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("Max open files")) return std::strtol(line.c_str() + 26, nullptr, 10);
    }
    return -1;
}

// ---- figures ----------------------------------------------------------------

struct Timeline {
    Clock::time_point start;
    Clock::time_point down;
    Clock::time_point back;
    Phase phase_of(Clock::time_point t) const { return t < down ? kBefore : t < back ? kOutage : kAfter; }
};

// The exchanges of a phase: how many, their answers, and the time those answered took.
struct Spread {
    std::size_t count = 0;
    std::map<int, std::size_t> statuses;
    quorvex::bench::Spread took;
};

Spread spread(const std::vector<Exchange>& exchanges) {
    Spread s;
    std::vector<double> took;
    for (const auto& e : exchanges) {
        ++s.count;
        ++s.statuses[e.status];
        if (e.status != 0) took.push_back(ms(e.took));
    }
    s.took = quorvex::bench::spread(std::move(took));
    return s;
}

std::array<std::vector<Exchange>, kPhases> by_phase(const std::vector<Exchange>& all, const Timeline& timeline) {
    std::array<std::vector<Exchange>, kPhases> phases;
    for (const auto& e : all) phases[timeline.phase_of(e.sent)].push_back(e);
    return phases;
}

std::string statuses_text(const Spread& s) {
    std::string text;
    for (const auto& [status, n] : s.statuses) {
        if (!text.empty()) text += ' ';
        text += (status == 0 ? std::string("none") : std::to_string(status)) + "×" + std::to_string(n);
    }
    return text.empty() ? "-" : text;
}

void print_spread_table(const char* title, const std::array<std::vector<Exchange>, kPhases>& phases) {
    std::printf("  %s\n", title);
    std::printf("    %-7s %7s  %9s %9s %9s  %s\n", "phase", "count", "p50 ms", "p99 ms", "max ms", "answers");
    for (int p = 0; p < kPhases; ++p) {
        const Spread s = spread(phases[p]);
        std::printf("    %-7s %7zu  %9.2f %9.2f %9.2f  %s\n", kPhaseNames[p], s.count, s.took.p50, s.took.p99, s.took.max,
                    statuses_text(s).c_str());
    }
}

struct Goal {
    std::string what;
    bool met;
};

// ---- one run ----------------------------------------------------------------

bool run_scenario(const Options& options, const std::string& mode) {
    const bool silent = mode == "silent";
    quorvex::test::RedisServer redis;
    std::optional<quorvex::test::TcpProxy> proxy;
    if (silent) proxy.emplace(redis.port());
    const std::uint16_t redis_port = silent ? proxy->port() : redis.port();
    const std::uint16_t http_port = quorvex::test::free_loopback_port();
    const std::string work = quorvex::test::make_temp_dir("quorvex-load");
    const std::string log_path = work + "/server.log";

    quorvex::bench::ChildProcess server({
        .program = options.server,
        .environment = quorvex::bench::server_environment(http_port, redis_port, {"SPDLOG_LEVEL=info"}),
        .log_path = log_path,
        .soft_descriptors = options.server_soft_descriptors,
        .stop_grace = 5s,
    });
    if (!quorvex::test::wait_for_listener(http_port, 30s)) {
        std::fprintf(stderr, "the server did not listen on %u; its log: %s\n", http_port, log_path.c_str());
        return false;
    }
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), http_port);

    std::printf("\n== Redis outage of %d s, mode \"%s\": %s\n", options.outage_s, mode.c_str(),
                silent ? "the forwarder to Redis stops moving bytes without closing, redis-server killed behind it"
                       : "redis-server killed, started again on the same port");
    std::printf("  server pid %d, descriptor limit given %lu, in force %ld; log %s\n", server.pid(),
                static_cast<unsigned long>(options.server_soft_descriptors), open_descriptor_limit(server.pid()),
                log_path.c_str());

    // The clients' side. These records outlive the runtime that writes them.
    Journal posts, kept_gets, fresh_gets;
    StreamLog watching, fresh;
    Traffic traffic;
    std::atomic<std::uint64_t> next_id{1000};
    std::string data;
    // Appended in two steps: GCC 12 takes a literal + a temporary for an
    // overlapping copy (-Wrestrict) in the Release build.
    for (int i = 0; i < options.event_bytes; ++i) {
        if (i > 0) data += ',';
        data += std::to_string(100 + i % 100);
    }

    std::vector<int> idle, stalled;
    {
        asio::io_context io;
        auto guard = asio::make_work_guard(io);
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) threads.emplace_back([&] { io.run(); });

        asio::co_spawn(asio::make_strand(io), read_stream(endpoint, watching), asio::detached);
        for (int i = 0; i < 100 && !watching.started; ++i) std::this_thread::sleep_for(20ms);

        // A receive buffer of 4 KB: the stalled readers' sockets fill after a few events.
        const std::string stream_request = "GET /sse-event HTTP/1.1\r\nHost: load\r\n\r\n";
        for (int i = 0; i < options.stalled; ++i) {
            const int fd = quorvex::bench::connect_loopback(http_port, {.receive_buffer = 4096});
            if (fd >= 0) (void)::send(fd, stream_request.data(), stream_request.size(), MSG_NOSIGNAL);
            stalled.push_back(fd);
        }
        for (int i = 0; i < options.idle; ++i) idle.push_back(quorvex::bench::connect_loopback(http_port));
        std::this_thread::sleep_for(500ms);
        const int idle_at_start = count_open(idle);

        auto make_post = [&] {
            const std::uint64_t id = next_id++;
            return std::pair<std::uint64_t, std::string>(id, post_request(id, data));
        };
        auto make_get = [] { return std::pair<std::uint64_t, std::string>(0, get_request()); };
        traffic.in_flight += 3;
        asio::co_spawn(asio::make_strand(io), paced(endpoint, options.post_rate, make_post, posts, traffic),
                       asio::detached);
        asio::co_spawn(asio::make_strand(io), paced(endpoint, options.fresh_get_rate, make_get, fresh_gets, traffic),
                       asio::detached);
        asio::co_spawn(asio::make_strand(io), kept_alive_gets(endpoint, options.get_rate, kept_gets, traffic),
                       asio::detached);

        // The server's memory, sampled through the run.
        std::array<long, kPhases> rss_max{};
        Timeline timeline;
        auto sample_until = [&](Clock::time_point end, Phase phase) {
            while (Clock::now() < end) {
                rss_max[phase] = std::max(rss_max[phase], quorvex::bench::proc_status_field(server.pid(), "VmRSS:"));
                std::this_thread::sleep_for(200ms);
            }
        };
        timeline.start = Clock::now();
        timeline.down = timeline.start + std::chrono::seconds(options.before_s);
        timeline.back = Clock::time_point::max();
        sample_until(timeline.down, kBefore);

        timeline.down = Clock::now();
        if (silent) proxy->stall_open_connections();
        redis.kill();
        sample_until(timeline.down + std::chrono::seconds(options.outage_s), kOutage);
        const int idle_at_return = count_open(idle);
        const int stalled_at_return = count_open(stalled);
        redis.start();
        timeline.back = Clock::now();
        asio::co_spawn(asio::make_strand(io), read_stream(endpoint, fresh), asio::detached);
        sample_until(timeline.back + std::chrono::seconds(options.after_s), kAfter);

        traffic.on = false;
        // Outstanding requests end by their answer or the client's patience.
        const auto wait_end = Clock::now() + kClientPatience + 5s;
        while (traffic.in_flight > 0 && Clock::now() < wait_end) std::this_thread::sleep_for(50ms);
        const int left_in_flight = traffic.in_flight;
        std::this_thread::sleep_for(500ms);  // the last events reach the streams
        const int idle_at_end = count_open(idle);
        const bool alive = server.alive();
        const long peak_kb = alive ? quorvex::bench::proc_status_field(server.pid(), "VmHWM:") : -1;

        guard.reset();
        io.stop();
        for (auto& thread : threads) thread.join();
        for (int fd : idle)
            if (fd >= 0) ::close(fd);
        for (int fd : stalled)
            if (fd >= 0) ::close(fd);

        // ---- the report ----
        std::printf("  clients: %d idle connections (%d open after connecting, %d at Redis's return, %d at the end);"
                    " %d stalled event-stream readers (%d open at Redis's return); one watching stream\n",
                    options.idle, idle_at_start, idle_at_return, idle_at_end, options.stalled, stalled_at_return);
        std::printf("  phases: before %.1f s, outage %.1f s, after %.1f s\n", seconds(timeline.down - timeline.start),
                    seconds(timeline.back - timeline.down), static_cast<double>(options.after_s));

        const auto kept_phases = by_phase(kept_gets.entries(), timeline);
        const auto fresh_phases = by_phase(fresh_gets.entries(), timeline);
        const auto post_phases = by_phase(posts.entries(), timeline);
        print_spread_table("other clients: GET /dfu/4g on one kept-alive connection", kept_phases);
        print_spread_table("other clients: GET /dfu/4g, a new connection each", fresh_phases);
        print_spread_table("POST /send-event (Redis-backed), a new connection each, by the phase it was sent in",
                           post_phases);

        // Events the API accepted that the watching stream never saw.
        std::printf("  events answered 204 that the watching stream never got:");
        for (int p = 0; p < kPhases; ++p) {
            std::size_t accepted = 0, lost = 0;
            for (const auto& e : post_phases[p]) {
                if (e.status != 204) continue;
                ++accepted;
                if (!watching.got(e.id)) ++lost;
            }
            std::printf(" %s %zu of %zu;", kPhaseNames[p], lost, accepted);
        }
        std::printf("\n");

        // Delivery after the return: the first event a stream opened then received, and when the
        // watching stream got the first event posted after the return.
        std::optional<Clock::time_point> fresh_first;
        {
            std::lock_guard lock(fresh.mutex);
            fresh_first = fresh.first;
        }
        std::optional<Clock::time_point> watching_first;
        for (const auto& e : post_phases[kAfter]) {
            const auto got = watching.got(e.id);
            if (got && (!watching_first || *got < *watching_first)) watching_first = got;
        }
        std::optional<Clock::time_point> first_posted_after;
        for (const auto& e : post_phases[kAfter]) {
            if (!first_posted_after || e.sent < *first_posted_after) first_posted_after = e.sent;
        }
        auto since_back = [&](const std::optional<Clock::time_point>& t) {
            return t ? std::to_string(seconds(*t - timeline.back)) + " s" : std::string("never");
        };
        std::printf("  after Redis's return: a stream opened then got its first event after %s; the watching"
                    " stream its first event posted after the return after %s\n",
                    since_back(fresh_first).c_str(), since_back(watching_first).c_str());
        std::printf("  server memory (VmRSS, max per phase): before %.1f MB, outage %.1f MB, after %.1f MB; peak %.1f MB\n",
                    rss_max[kBefore] / 1024.0, rss_max[kOutage] / 1024.0, rss_max[kAfter] / 1024.0,
                    peak_kb / 1024.0);
        if (left_in_flight > 0) std::printf("  requests still without an end at the close: %d\n", left_in_flight);
        std::printf("  server log (WARN and above, and the Redis module; numbers as #):\n");
        for (const auto& [text, count] : quorvex::bench::log_summary(log_path, "quorvex::redis")) std::printf("    %5d× %s\n", count, text.c_str());

        // ---- the goals ----
        std::vector<Goal> goals;
        auto all_answered = [](const std::array<std::vector<Exchange>, kPhases>& phases, int status) {
            for (const auto& phase : phases) {
                if (phase.empty()) return false;
                for (const auto& e : phase)
                    if (e.status != status) return false;
            }
            return true;
        };
        goals.push_back({"other clients got 200 for every GET /dfu/4g in every phase",
                         all_answered(kept_phases, 200) && all_answered(fresh_phases, 200)});
        // A POST counts for the outage when it waited through some of it: sent
        // before Redis's return and not answered before Redis went away.
        const auto all_posts = posts.entries();
        std::size_t waited = 0;
        bool outage_answered = true;
        bool before_ok = !post_phases[kBefore].empty();
        for (const auto& e : all_posts) {
            if (e.sent + e.took < timeline.down) {
                if (e.status != 204) before_ok = false;
            } else if (e.sent < timeline.back) {
                ++waited;
                if ((e.status != 204 && e.status != 500) || e.took > kCommandDeadline + kRoundTripSlack)
                    outage_answered = false;
            }
        }
        goals.push_back({"every POST that waited during the outage (" + std::to_string(waited) +
                             ") answered 204 or 500 within 5 s (+0.5 s)",
                         waited > 0 && outage_answered});
        goals.push_back({"every POST answered before the outage got 204", before_ok});
        goals.push_back({"an event posted after Redis's return reached a fresh stream within 10 s",
                         fresh_first && *fresh_first - timeline.back <= kDeliveryGoal});
        goals.push_back({"the idle connections stayed open", idle_at_end == idle_at_start && idle_at_start == options.idle});
        goals.push_back({"the server is alive at the end", alive});
        bool met = true;
        for (const auto& goal : goals) {
            std::printf("  %s %s\n", goal.met ? "MET   " : "FAILED", goal.what.c_str());
            met = met && goal.met;
        }
        std::fflush(stdout);
        if (met) quorvex::test::remove_tree(work);
        return met;
    }
}

Options parse_options(int argc, char** argv) {
    Options options;
    quorvex::bench::OptionReader()
        .value("--server", options.server)
        .value("--mode",
               [&](const std::string& mode) {
                   if (mode == "both") options.modes = {"stop", "silent"};
                   else if (mode == "stop" || mode == "silent") options.modes = {mode};
                   else throw std::runtime_error("--mode: stop, silent or both");
               })
        .value("--before", options.before_s)
        .value("--outage", options.outage_s)
        .value("--after", options.after_s)
        .value("--idle", options.idle)
        .value("--stalled", options.stalled)
        .read(argc, argv);
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    Options options;
    try {
        options = parse_options(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 2;
    }
    quorvex::bench::raise_descriptor_limit();
    bool met = true;
    try {
        for (const auto& mode : options.modes) met = run_scenario(options, mode) && met;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "load_outage: %s\n", error.what());
        return 1;
    }
    std::printf("\n%s\n", met ? "all goals met" : "some goal FAILED");
    return met ? 0 : 1;
}
