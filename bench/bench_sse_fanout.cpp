// Event stream fan-out: 1,000 clients hold GET /sse-event open on the HTTP
// server while events are posted to POST /send-event over keep-alive
// connections. Every event travels HTTP → Redis → the message loop → the
// event broadcast → each stream, as in the running server, against a local
// redis-server.
//
// Each event carries its post time; each client records the time from post to
// receipt of the whole event. Three runs:
//   BM_SseFanOut/1000  1,000 events/s for 5 s: latency (goal p99 < 10 ms)
//   BM_SseFanOut/2000  2,000 events/s for 5 s: nothing lost (goal: missed 0)
//   BM_SseFanOut/0     posted as fast as the posting connections go (at most
//                      kPostWindow answers awaited on each): deliveries
//                      per second of wall time, and the server's CPU time per
//                      delivery (goal ≥ 5 M deliveries/s, i.e. ≤ 0.2 µs each)
// Reported: events posted, misses (events some stream never got), clients
// that got every event, the median, p99 and maximum latency (µs), the
// deliveries per second, the events per read of a client (how many events
// the server's writes carry, at least) and the server's CPU per delivery (µs):
// the whole process's CPU time less that of the clients' threads and the driver's.
// Also reported: the clients' own CPU per delivery and the rate at which the
// events were posted, which tell when the driver rather than the server is
// the bound; and the stages on the way, each from the post: the answer to
// the POST (HTTP and the PUBLISH done) and the arrival at a Redis subscriber
// of the driver's own (what the streams add beyond it is the server's
// subscriber link, message loop, broadcast and writes, and the clients' reads).

#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "db/structs.hpp"
#include "http/routes.hpp"
#include "http/server.hpp"
#include "redis/events.hpp"
#include "redis/messaging.hpp"
#include "startup/startup.hpp"
#include "support/redis_server.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kClients = 1000;
// Threads reading the streams (QXD_BENCH_SSE_CLIENT_THREADS overrides): the
// driver shares the machine's cores with the server it measures.
int client_thread_count() {
    const char* given = std::getenv("QXD_BENCH_SSE_CLIENT_THREADS");
    const int count = given ? std::atoi(given) : 4;
    return count > 0 ? count : 4;
}
// Threads of the server's event-stream runtime, as many as the start-up
// makes; QXD_BENCH_SSE_STREAM_THREADS overrides, 0 runs the streams on their
// connections' strands as before that runtime existed.
int stream_thread_count() {
    const char* given = std::getenv("QXD_BENCH_SSE_STREAM_THREADS");
    if (given) return std::max(0, std::atoi(given));
    return static_cast<int>(quorvex::startup::stream_worker_count());
}
// One connection's requests are answered in order, and a round trip through
// HTTP, Redis and back takes tens of milliseconds on a busy machine: with 16
// connections the paced runs fell short of their rate and the full-speed run
// offered under 3,000 events/s, measuring the posts rather than the streams.
// `posted_per_s` shows the rate actually offered.
constexpr int kPostConnections = 64;
constexpr int kPacedSeconds = 5;
constexpr int kBurstEvents = 40000;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// What one client saw.
struct ClientLog {
    std::vector<float> latencies_us;
    std::uint64_t events = 0;
    std::uint64_t reads = 0;  // reads that brought bytes: about one per write of the server
    std::int64_t last_ns = 0;
};

// The post time travels in the eight data bytes, least significant first.
std::optional<std::int64_t> sent_ns(std::string_view event) {
    const auto data = event.find("\"data\":[");
    if (data == std::string_view::npos) return std::nullopt;
    std::uint64_t sent = 0;
    std::size_t pos = data + 8;
    for (int i = 0; i < 8; ++i) {
        std::uint64_t byte = 0;
        while (pos < event.size() && event[pos] >= '0' && event[pos] <= '9') byte = byte * 10 + (event[pos++] - '0');
        ++pos;
        sent |= byte << (8 * i);
    }
    return static_cast<std::int64_t>(sent);
}

// A stream's bytes as they arrive. Events never hold a line feed, so
// "data: " up to the empty line is one whole event whatever the chunk framing
// around it.
struct StreamReader {
    ClientLog* log = nullptr;
    std::string pending;
    bool head_done = false;

    // False until the answer's head is through.
    bool feed(const char* bytes, std::size_t n, std::int64_t received) {
        ++log->reads;
        pending.append(bytes, n);
        if (!head_done) {
            const auto end = pending.find("\r\n\r\n");
            if (end == std::string::npos) return false;
            head_done = true;
            pending.erase(0, end + 4);
        }
        std::size_t at = 0;
        for (;;) {
            const auto start = pending.find("data: ", at);
            if (start == std::string::npos) break;
            const auto end = pending.find("\n\n", start);
            if (end == std::string::npos) break;
            const std::string_view event(pending.data() + start, end - start);
            if (const auto sent = sent_ns(event)) {
                log->latencies_us.push_back(static_cast<float>(received - *sent) / 1000.0f);
                ++log->events;
                log->last_ns = received;
            }
            at = end + 2;
        }
        pending.erase(0, at);
        return true;
    }
};

// One client thread: its streams' sockets on one level-triggered epoll, each
// ready socket read once per wake-up (what is left is reported again), so a
// read costs one system call: through the runtime, every read was followed
// by one more that found the socket empty, and the driver spent as much CPU
// per delivery as the server it measures.
void read_streams(std::vector<int> fds, std::vector<ClientLog*> logs, std::atomic<int>& ready,
                  const std::atomic<bool>& stop) {
    const int poll = epoll_create1(EPOLL_CLOEXEC);
    std::vector<StreamReader> readers(fds.size());
    for (std::size_t i = 0; i < fds.size(); ++i) {
        readers[i].log = logs[i];
        epoll_event interest{};
        interest.events = EPOLLIN;
        interest.data.u64 = i;
        epoll_ctl(poll, EPOLL_CTL_ADD, fds[i], &interest);
    }
    std::vector<char> buffer(1 << 16);
    std::array<epoll_event, 256> events{};
    while (!stop.load(std::memory_order_relaxed)) {
        const int n = epoll_wait(poll, events.data(), static_cast<int>(events.size()), 20);
        for (int e = 0; e < n; ++e) {
            const std::size_t i = events[static_cast<std::size_t>(e)].data.u64;
            const ssize_t got = ::recv(fds[i], buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                epoll_ctl(poll, EPOLL_CTL_DEL, fds[i], nullptr);
                continue;
            }
            const bool was_ready = readers[i].head_done;
            if (readers[i].feed(buffer.data(), static_cast<std::size_t>(got), now_ns()) && !was_ready) ++ready;
        }
    }
    ::close(poll);
    for (const int fd : fds) ::close(fd);
}

// A subscriber of the driver's own on the Redis channel the server listens
// on: the time from post to here is the road through HTTP and the PUBLISH;
// what the streams add beyond it is the server's subscriber link, the
// message loop, the broadcast and the stream writes.
asio::awaitable<void> read_redis_channel(tcp::socket socket, ClientLog& log, std::atomic<int>& ready) {
    const std::string request = "SUBSCRIBE quorvex:" + std::string(quorvex::redis::kSendEventChannel) + "\r\n";
    const auto request_bytes = asio::buffer(request);
    auto [write_ec, written] = co_await asio::async_write(socket, request_bytes, kUseTuple);
    if (write_ec) co_return;
    std::string pending;
    bool subscribed = false;
    std::vector<char> buffer(1 << 16);
    const auto space = asio::buffer(buffer);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(space, kUseTuple);
        if (ec) co_return;
        const std::int64_t received = now_ns();
        pending.append(buffer.data(), n);
        if (!subscribed && pending.find("subscribe") != std::string::npos) {
            subscribed = true;
            ++ready;
        }
        // Each message carries one event, which holds one data array.
        std::size_t at = 0;
        for (;;) {
            const auto start = pending.find("\"data\":[", at);
            if (start == std::string::npos) break;
            const auto end = pending.find(']', start);
            if (end == std::string::npos) break;
            if (const auto sent = sent_ns(std::string_view(pending).substr(start, end + 1 - start))) {
                log.latencies_us.push_back(static_cast<float>(received - *sent) / 1000.0f);
                ++log.events;
            }
            at = end + 1;
        }
        if (at > 0) pending.erase(0, at);
        else if (subscribed && pending.find("\"data\":[") == std::string::npos) pending.clear();
    }
}

std::string event_body(std::uint64_t id) {
    const auto ns = static_cast<std::uint64_t>(now_ns());
    std::string body = "{\"id\":" + std::to_string(id) + ",\"data\":[";
    for (int i = 0; i < 8; ++i) {
        if (i) body += ',';
        body += std::to_string((ns >> (8 * i)) & 0xFF);
    }
    body += "]}";
    return body;
}

// One posting connection: events `first`, `first + step`, … below `count`,
// each posted at start + n / rate (at once when rate is 0). Requests are
// pipelined: a paced post never waits for the answer to the one before, so
// the offered rate is the planned one however long a round trip takes; at
// full speed at most kPostWindow answers are awaited at a time.
constexpr int kPostWindow = 8;

asio::awaitable<void> post_events(std::uint16_t port, int first, int step, int count, int rate, Clock::time_point start,
                                  std::atomic<int>& failures, std::vector<float>& round_trips_us) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    auto [connect_ec] = co_await socket.async_connect(endpoint, kUseTuple);
    if (connect_ec) {
        ++failures;
        co_return;
    }
    socket.set_option(tcp::no_delay(true));
    const int expected = first < count ? (count - first + step - 1) / step : 0;
    int answered = 0;
    bool broken = false;
    asio::steady_timer answer_seen(executor, Clock::time_point::max());
    std::deque<std::int64_t> posted_at;  // answers come in the order of the requests

    auto send_all = [&]() -> asio::awaitable<void> {
        asio::steady_timer pace(executor);
        int sent = 0;
        for (int n = first; n < count && !broken; n += step) {
            if (rate > 0) {
                pace.expires_at(start + std::chrono::microseconds(n * 1'000'000LL / rate));
                co_await pace.async_wait(kUseTuple);
            } else {
                while (sent - answered >= kPostWindow && !broken) {
                    answer_seen.expires_at(Clock::time_point::max());
                    co_await answer_seen.async_wait(kUseTuple);
                }
            }
            const std::string body = event_body(static_cast<std::uint64_t>(n));
            posted_at.push_back(now_ns());
            const std::string request = "POST /send-event HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\n"
                                        "Content-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body;
            const auto bytes = asio::buffer(request);
            auto [write_ec, written] = co_await asio::async_write(socket, bytes, kUseTuple);
            if (write_ec) {
                broken = true;
                co_return;
            }
            ++sent;
        }
    };
    auto read_all = [&]() -> asio::awaitable<void> {
        std::string answers;
        std::vector<char> buffer(4096);
        while (answered < expected) {
            auto [ec, n_read] = co_await socket.async_read_some(asio::buffer(buffer), kUseTuple);
            const std::int64_t received = now_ns();
            if (ec) {
                broken = true;
                answer_seen.cancel();
                co_return;
            }
            answers.append(buffer.data(), n_read);
            // A 204 has no body: each head is a whole answer.
            std::size_t at = 0;
            for (auto end = answers.find("\r\n\r\n"); end != std::string::npos; end = answers.find("\r\n\r\n", at)) {
                if (answers.compare(at, 12, "HTTP/1.1 204") != 0) ++failures;
                ++answered;
                if (!posted_at.empty()) {
                    round_trips_us.push_back(static_cast<float>(received - posted_at.front()) / 1000.0f);
                    posted_at.pop_front();
                }
                at = end + 4;
            }
            answers.erase(0, at);
            answer_seen.cancel();
        }
    };
    co_await (send_all() && read_all());
    if (answered < expected) failures += expected - answered;
}

std::int64_t thread_cpu_ns(pthread_t thread) {
    clockid_t clock;
    if (pthread_getcpuclockid(thread, &clock) != 0) return 0;
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// The server, started once for all runs: the event broadcast and the message loop are process-wide.
struct Server {
    quorvex::test::RedisServer redis;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    asio::io_context streams_io;
    asio::executor_work_guard<asio::io_context::executor_type> streams_work = asio::make_work_guard(streams_io);
    std::vector<std::thread> threads;
    std::uint16_t port = 0;
    std::string error;
    std::optional<quorvex::redis::Store> store;

    Server() {
        for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
            threads.emplace_back([this] {
                pthread_setname_np(pthread_self(), "server-io");  // apart from the clients' in top -H and perf
                io.run();
            });
        }
        for (int i = 0; i < stream_thread_count(); ++i) {
            threads.emplace_back([this] {
                pthread_setname_np(pthread_self(), "server-streams");
                streams_io.run();
            });
        }
        // A future needs a result it can make empty: the store comes back through a pointer.
        auto start_redis = [](std::string uri, std::optional<quorvex::redis::Store>* out)
            -> asio::awaitable<quorvex::util::Result<void>> {
            auto init = quorvex::redis::init_redis(std::move(uri), "quorvex");
            auto started = co_await std::move(init);
            if (!started) co_return std::move(started).error();
            out->emplace(*started);
            co_return quorvex::util::Result<void>();
        };
        auto up = asio::co_spawn(io, start_redis(redis.url("/?protocol=resp3"), &store), asio::use_future).get();
        if (!up) {
            error = up.error().message;
            return;
        }
        auto bind = []() -> asio::awaitable<std::optional<quorvex::http::HttpListener>> {
            auto bound = co_await quorvex::http::bind_http_listener("127.0.0.1:0");
            if (!bound) co_return std::nullopt;
            co_return std::move(*bound);
        };
        auto listener = asio::co_spawn(io, bind(), asio::use_future).get();
        if (!listener) {
            error = "cannot bind the HTTP listener";
            return;
        }
        port = listener->acceptor->local_endpoint().port();
        asio::co_spawn(io,
                       quorvex::http::serve(std::move(*listener),
                                            std::make_shared<const quorvex::http::Router>(quorvex::http::build_routes()),
                                            services(*store, stream_thread_count() > 0
                                                                           ? asio::any_io_executor(streams_io.get_executor())
                                                                           : asio::any_io_executor())),
                       asio::detached);
    }

    static std::shared_ptr<const quorvex::http::Services> services(quorvex::redis::Store store,
                                                                    asio::any_io_executor streams) {
        auto services = std::make_shared<quorvex::http::Services>();
        services->store = [store] { return store; };
        services->stream_executor = std::move(streams);
        return services;
    }

    // Every thread of the process but the clients' and the driver's: the
    // runtime's threads and any the server starts of its own.
    static std::int64_t cpu_ns(std::vector<std::thread>& client_threads) {
        timespec ts{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        std::int64_t total = static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
        for (auto& thread : client_threads) total -= thread_cpu_ns(thread.native_handle());
        total -= thread_cpu_ns(pthread_self());
        return total;
    }
};

Server& server() {
    static auto* const instance = new Server;  // lives until exit, as the server's tasks do
    return *instance;
}

void BM_SseFanOut(benchmark::State& state) {
    const int rate = static_cast<int>(state.range(0));
    Server& srv = server();
    if (!srv.error.empty()) {
        state.SkipWithError(srv.error.c_str());
        return;
    }

    // The clients' side, on threads of its own, each reading its share of
    // the streams with no runtime between it and the sockets.
    std::vector<ClientLog> logs(kClients);
    std::atomic<int> ready{0};
    std::atomic<bool> stop_clients{false};
    const int client_threads_wanted = client_thread_count();
    std::vector<std::vector<int>> client_fds(static_cast<std::size_t>(client_threads_wanted));
    std::vector<std::vector<ClientLog*>> client_logs(static_cast<std::size_t>(client_threads_wanted));
    const std::string stream_request = "GET /sse-event HTTP/1.1\r\nHost: bench\r\n\r\n";
    asio::io_context connect_io;
    for (int i = 0; i < kClients; ++i) {
        tcp::socket socket(connect_io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.port));
        asio::write(socket, asio::buffer(stream_request));
        const auto t = static_cast<std::size_t>(i % client_threads_wanted);
        client_fds[t].push_back(socket.release());
        client_logs[t].push_back(&logs[static_cast<std::size_t>(i)]);
    }
    // The posts and the driver's Redis subscriber on a thread of their own:
    // behind a thousand streams' reads, their time stamps waited for the
    // streams' bursts and the stages read milliseconds late.
    asio::io_context post_io(1);
    auto post_work = asio::make_work_guard(post_io);
    std::vector<std::thread> client_threads;
    for (int t = 0; t < client_threads_wanted; ++t) {
        client_threads.emplace_back([&, t] {
            pthread_setname_np(pthread_self(), "client");
            read_streams(std::move(client_fds[static_cast<std::size_t>(t)]),
                         std::move(client_logs[static_cast<std::size_t>(t)]), ready, stop_clients);
        });
    }
    client_threads.emplace_back([&] {
        pthread_setname_np(pthread_self(), "poster");
        post_io.run();
    });
    ClientLog channel_log;
    {
        tcp::socket socket(post_io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), srv.redis.port()));
        socket.set_option(tcp::no_delay(true));
        asio::co_spawn(post_io, read_redis_channel(std::move(socket), channel_log, ready),
                       asio::detached);
    }
    while (ready < kClients + 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    channel_log.latencies_us.reserve(rate > 0 ? rate * kPacedSeconds : kBurstEvents);
    for (auto& log : logs) log.latencies_us.reserve(rate > 0 ? rate * kPacedSeconds : kBurstEvents);

    const int total = rate > 0 ? rate * kPacedSeconds : kBurstEvents;
    std::atomic<int> failures{0};
    double seconds = 0;
    std::int64_t cpu = 0;
    std::int64_t client_cpu = 0;
    double post_seconds = 0;
    auto clients_cpu_ns = [&client_threads] {
        std::int64_t sum = 0;
        for (auto& thread : client_threads) sum += thread_cpu_ns(thread.native_handle());
        return sum;
    };
    std::vector<std::vector<float>> round_trips(kPostConnections);
    for (auto _ : state) {
        const std::int64_t cpu_before = Server::cpu_ns(client_threads);
        const std::int64_t client_cpu_before = clients_cpu_ns();
        const auto start = Clock::now() + std::chrono::milliseconds(20);
        std::vector<std::future<void>> posters;
        for (int c = 0; c < kPostConnections; ++c) {
            posters.push_back(asio::co_spawn(
                post_io,
                post_events(srv.port, c, kPostConnections, total, rate, start, failures, round_trips[c]),
                asio::use_future));
        }
        for (auto& poster : posters) poster.wait();
        post_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        // Let the last events arrive: done once no stream has received anything for a while.
        auto received = [&] {
            std::uint64_t sum = 0;
            for (const auto& log : logs) sum += log.events;
            return sum;
        };
        std::uint64_t seen = received();
        auto quiet_since = Clock::now();
        while (Clock::now() - quiet_since < std::chrono::milliseconds(500) &&
               seen < static_cast<std::uint64_t>(total) * kClients) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::uint64_t now_seen = received();
            if (now_seen != seen) quiet_since = Clock::now();
            seen = now_seen;
        }
        std::int64_t last = 0;
        for (const auto& log : logs) last = std::max(last, log.last_ns);
        seconds = static_cast<double>(last - std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                 start.time_since_epoch())
                                                 .count()) /
                  1e9;
        cpu = Server::cpu_ns(client_threads) - cpu_before;
        client_cpu = clients_cpu_ns() - client_cpu_before;
    }

    stop_clients = true;
    post_work.reset();
    post_io.stop();
    for (auto& thread : client_threads) thread.join();

    std::vector<float> all;
    std::uint64_t complete = 0;
    std::uint64_t delivered = 0;
    std::uint64_t reads = 0;
    for (const auto& log : logs) {
        reads += log.reads;
        all.insert(all.end(), log.latencies_us.begin(), log.latencies_us.end());
        delivered += log.events;
        complete += log.events == static_cast<std::uint64_t>(total);
    }
    std::sort(all.begin(), all.end());
    auto quantile = [](const std::vector<float>& sorted, double q) {
        return sorted.empty() ? 0.0
                              : sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(q * sorted.size()))];
    };
    auto at = [&](double q) { return quantile(all, q); };
    std::vector<float> posts;
    for (const auto& trips : round_trips) posts.insert(posts.end(), trips.begin(), trips.end());
    std::sort(posts.begin(), posts.end());
    std::sort(channel_log.latencies_us.begin(), channel_log.latencies_us.end());
    // The stages: post → answer (HTTP and the PUBLISH), post → the driver's
    // own Redis subscriber, post → the streams.
    state.counters["post_answer_median_us"] = quantile(posts, 0.5);
    state.counters["post_answer_p99_us"] = quantile(posts, 0.99);
    state.counters["redis_channel_median_us"] = quantile(channel_log.latencies_us, 0.5);
    state.counters["redis_channel_p99_us"] = quantile(channel_log.latencies_us, 0.99);
    state.counters["clients"] = kClients;
    state.counters["events_posted"] = total;
    state.counters["post_failures"] = failures.load();
    state.counters["clients_with_all"] = static_cast<double>(complete);
    state.counters["missed"] = static_cast<double>(static_cast<std::uint64_t>(total) * kClients - delivered);
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = all.empty() ? 0.0 : all.back();
    state.counters["events_per_read"] = reads ? static_cast<double>(delivered) / static_cast<double>(reads) : 0.0;
    state.counters["deliveries_per_s"] = seconds > 0 ? static_cast<double>(delivered) / seconds : 0.0;
    // Whether the driver can read what it measures: its threads' CPU per
    // delivery, and the rate at which the events went in.
    state.counters["client_cpu_us_per_delivery"] =
        delivered ? static_cast<double>(client_cpu) / 1000.0 / static_cast<double>(delivered) : 0.0;
    state.counters["posted_per_s"] = post_seconds > 0 ? total / post_seconds : 0.0;
    state.counters["server_cpu_us_per_delivery"] =
        delivered ? static_cast<double>(cpu) / 1000.0 / static_cast<double>(delivered) : 0.0;
}

BENCHMARK(BM_SseFanOut)->Arg(1000)->Arg(2000)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
