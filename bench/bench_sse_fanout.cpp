// Event stream fan-out: 100 clients hold GET /sse-event open on the HTTP
// server while events are published on the namespace's event channel of a
// local redis-server at 2,000 per second. Every event travels Redis → the
// message loop → the event broadcast → each stream, as in the running server.
// Each event carries its publish time; each client records, per event, the
// time from publish to receipt of the whole event. Reported: events sent,
// events every client received, misses, and the median, p99 and maximum of
// all latencies (microseconds). Target: p99 under 5 ms.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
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
#include "redis/ops.hpp"
#include "redis/client/pool.hpp"
#include "support/redis_server.hpp"
#include "util/background.hpp"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr int kClients = 100;
constexpr int kEventsPerSecond = 2000;
constexpr int kSeconds = 5;

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The publish time travels in the event's eight data bytes, least significant first.
std::vector<std::uint8_t> time_bytes(std::int64_t ns) {
    std::vector<std::uint8_t> out(8);
    for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(ns) >> (8 * i));
    return out;
}

// What one client saw: the latency of every event it received, in microseconds.
struct ClientLog {
    std::vector<double> latencies_us;
    std::uint64_t events = 0;
};

// Reads a stream's raw bytes. Every event is one chunk, so "data: " up to the
// empty line is one whole event whatever the chunk framing around it.
asio::awaitable<void> read_stream(tcp::socket socket, ClientLog& log, std::atomic<int>& ready) {
    const std::string request = "GET /sse-event HTTP/1.1\r\nHost: bench\r\n\r\n";
    const auto request_bytes = asio::buffer(request);
    auto [write_ec, written] = co_await asio::async_write(socket, request_bytes, kUseTuple);
    if (write_ec) co_return;
    std::string pending;
    bool head_done = false;
    char buffer[16384];
    const auto space = asio::buffer(buffer);
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(space, kUseTuple);
        if (ec) co_return;
        const std::int64_t received = now_ns();
        pending.append(buffer, n);
        if (!head_done) {
            const auto end = pending.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            head_done = true;
            pending.erase(0, end + 4);
            ++ready;
        }
        for (;;) {
            const auto start = pending.find("data: ");
            if (start == std::string::npos) break;
            const auto end = pending.find("\n\n", start);
            if (end == std::string::npos) break;
            const std::string_view event(pending.data() + start, end - start);
            const auto data = event.find("\"data\":[");
            if (data != std::string_view::npos) {
                std::uint64_t sent = 0;
                std::size_t at = data + 8;
                for (int i = 0; i < 8; ++i) {
                    std::uint64_t byte = 0;
                    while (at < event.size() && event[at] >= '0' && event[at] <= '9')
                        byte = byte * 10 + (event[at++] - '0');
                    ++at;  // the comma or the closing bracket
                    sent |= byte << (8 * i);
                }
                log.latencies_us.push_back(static_cast<double>(received - static_cast<std::int64_t>(sent)) / 1000.0);
                ++log.events;
            }
            pending.erase(0, end + 2);
        }
    }
}

void BM_SseFanOut(benchmark::State& state) {
    quorvex::test::RedisServer redis;
    // The server's runtime: one io_context on every hardware thread.
    asio::io_context server_io;
    auto server_work = asio::make_work_guard(server_io);
    std::vector<std::thread> server_threads;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
        server_threads.emplace_back([&] { server_io.run(); });
    }
    quorvex::util::set_background_executor(server_io.get_executor());
    auto redis_up =
        asio::co_spawn(server_io, quorvex::redis::init_redis(redis.url("/?protocol=resp3")), asio::use_future).get();
    if (!redis_up) {
        state.SkipWithError(redis_up.error().message.c_str());
        return;
    }
    auto bind = []() -> asio::awaitable<std::optional<quorvex::http::HttpListener>> {
        auto bound = co_await quorvex::http::bind_http_listener("127.0.0.1:0");
        if (!bound) co_return std::nullopt;
        co_return std::move(*bound);
    };
    auto listener = asio::co_spawn(server_io, bind(), asio::use_future).get();
    if (!listener) {
        state.SkipWithError("cannot bind the HTTP listener");
        return;
    }
    const std::uint16_t port = listener->acceptor->local_endpoint().port();
    asio::co_spawn(server_io,
                   quorvex::http::serve(std::move(*listener),
                                        std::make_shared<const quorvex::http::Router>(quorvex::http::build_routes()),
                                        std::make_shared<const quorvex::http::Services>()),
                   asio::detached);

    // The clients' side, on threads of its own.
    asio::io_context client_io;
    auto client_work = asio::make_work_guard(client_io);
    std::vector<ClientLog> logs(kClients);
    std::atomic<int> ready{0};
    for (int i = 0; i < kClients; ++i) {
        tcp::socket socket(client_io);
        socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        socket.set_option(tcp::no_delay(true));
        auto strand = asio::make_strand(client_io);
        asio::co_spawn(strand, read_stream(std::move(socket), logs[i], ready), asio::detached);
    }
    std::vector<std::thread> client_threads;
    for (int i = 0; i < 4; ++i) client_threads.emplace_back([&] { client_io.run(); });
    while (ready < kClients) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const int total = kEventsPerSecond * kSeconds;
    for (auto _ : state) {
        // Paced publishing: the n-th event goes out n/2000 s after the start.
        auto publish_all = [](int count) -> asio::awaitable<void> {
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer pace(executor);
            const auto start = Clock::now();
            for (int n = 0; n < count; ++n) {
                pace.expires_at(start + std::chrono::microseconds(n * 1'000'000LL / kEventsPerSecond));
                co_await pace.async_wait(kUseTuple);
                const std::string text =
                    quorvex::db::write_send_event_item({static_cast<std::uint64_t>(n), time_bytes(now_ns())});
                asio::co_spawn(
                    executor,
                    [](std::string text) -> asio::awaitable<void> {
                        auto publish = quorvex::redis::redis_publish(std::string(quorvex::redis::kSendEventChannel),
                                                                     std::move(text));
                        co_await std::move(publish);
                    }(text),
                    asio::detached);
            }
        };
        asio::co_spawn(server_io, publish_all(total), asio::use_future).get();
        // Let the last events arrive.
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        auto all_in = [&] {
            for (const auto& log : logs) {
                if (log.events < static_cast<std::uint64_t>(total)) return false;
            }
            return true;
        };
        while (!all_in() && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    client_work.reset();
    client_io.stop();
    for (auto& thread : client_threads) thread.join();

    std::vector<double> all;
    std::uint64_t complete = 0;
    std::uint64_t received = 0;
    for (const auto& log : logs) {
        all.insert(all.end(), log.latencies_us.begin(), log.latencies_us.end());
        received += log.events;
        complete += log.events == static_cast<std::uint64_t>(total);
    }
    std::sort(all.begin(), all.end());
    auto at = [&](double q) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))];
    };
    state.counters["clients"] = kClients;
    state.counters["events_sent"] = total;
    state.counters["clients_with_all"] = static_cast<double>(complete);
    state.counters["missed"] = static_cast<double>(static_cast<std::uint64_t>(total) * kClients - received);
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = all.empty() ? 0.0 : all.back();

    // The server's tasks run for ever by design: the process ends with them.
    server_work.reset();
    server_io.stop();
    for (auto& thread : server_threads) thread.join();
}

BENCHMARK(BM_SseFanOut)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
