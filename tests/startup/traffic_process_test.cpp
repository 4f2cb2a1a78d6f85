// The traffic counters in the built server: bytes sent to its TCP port show
// in all four histories in Redis within a couple of ticks, and on the route.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "counter/traffic.hpp"
#include "http/http_support.hpp"
#include "json/codec.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"
#include "support/wait_until.hpp"

namespace quorvex::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Substring check over the output gathered so far.
bool written(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// Sums tcp_size over every entry of one history. Text that does not parse, including an absent
// key, counts as 0, so the polling below keeps waiting instead of failing.
std::uint64_t tcp_bytes_in(const std::string& text) {
    auto entries = json::from_json<std::vector<counter::DataTraffic>>(text);
    if (!entries) return 0;
    std::uint64_t sum = 0;
    for (const auto& entry : *entries) sum += entry.tcp_size;
    return sum;
}

TEST(TrafficCounters, TcpBytesReachEveryHistoryAndTheRoute) {
    RedisServer redis;
    const std::string tcp_port = std::to_string(free_loopback_port());
    const std::uint16_t http_port = free_loopback_port();
    constexpr std::size_t kSent = 1234;
    const std::vector<std::string> kinds{"last_60_seconds", "last_24_hours", "last_30_days", "last_12_months"};
    std::vector<std::uint64_t> counted;
    std::string route_answer;
    bool done = false;

    const std::vector<std::string> environment{
        "QXD_REDIS_URI=" + redis.url("/?protocol=resp3"), "QXD_REDIS_DB=tq", "SPDLOG_LEVEL=info", "NO_COLOR=1",
        "QXD_TCP_PORT=" + tcp_port, "QXD_HTTP_PORT=" + std::to_string(http_port)};
    // The callback's return value says whether to stop the process; it gets the output so far, and
    // the whole run is limited to 30 s.
    const auto run = run_process(QUORVEX_BINARY, {}, environment, 30s, [&](const std::string& out, const std::string&) {
        // Returns false until both listeners have announced themselves, so nothing connects early;
        // once the work is done, every later call returns true.
        if (done || !written(out, "TCP Server listening on") || !written(out, "HTTP Server listening on")) {
            return done;
        }
        asio::io_context io;
        asio::ip::tcp::socket device(io);
        device.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(tcp_port)));
        // Bytes that decode to nothing: counted all the same.
        asio::write(device, asio::buffer(std::string(kSent, '\x55')));
        // Polls all four histories until each sums to exactly 1234. Its result is not checked
        // here: `counted` keeps the last reading and is checked after the process stops.
        wait_until(
            [&] {
                counted.clear();
                for (const auto& kind : kinds) counted.push_back(tcp_bytes_in(redis.cli({"GET", "tq:pkt_" + kind})));
                return counted == std::vector<std::uint64_t>(4, kSent);
            },
            5s);
        HttpClient client(http_port);
        route_answer = client.request(bhttp::verb::get, "/data-traffic?kind=last_30_days").body;
        // Set before returning so that any later call of the callback also asks to stop.
        done = true;
        return true;
    });
    // On failure the server's whole output is printed.
    ASSERT_TRUE(run.stopped) << run.out << run.err;
    EXPECT_EQ(counted, std::vector<std::uint64_t>(4, kSent));
    // The route must report the same 1234 bytes for the last 30 days as the stored history.
    EXPECT_EQ(tcp_bytes_in(route_answer), kSent) << route_answer;
}

}  // namespace
}  // namespace quorvex::test
