// The device listener's cap in the built server, started with a small limit of
// open descriptors: devices beyond the cap are closed at once, so the HTTP API
// still answers and the reports of the devices served are still stored; and
// with both listeners flooded, the stores still find descriptors to reconnect.
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/http_support.hpp"
#include "parsers/frames.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"
#include "support/wait_until.hpp"
#include "tcp/tcp_server.hpp"
#include "util/descriptors.hpp"

namespace quorvex::test {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// The server's limit of open descriptors, and the device connections it then serves.
constexpr std::size_t kDescriptors = 320;
const std::size_t kCap = util::connections_within(kDescriptors, util::kDescriptorReserve + quorvex::tcp::kHttpDescriptorRoom);
// More device connections than the server has descriptors.
constexpr std::size_t kFlood = kDescriptors + 100;

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

// A satellite region of about 200 m around 22.596 N 113.870 E.
const std::string kSite =
    R"([{"id":1,"points":[{"latitude":22.595,"longitude":113.869},{"latitude":22.595,"longitude":113.871},)"
    R"({"latitude":22.597,"longitude":113.871},{"latitude":22.597,"longitude":113.869}],"height":0.0,)"
    R"("map_id":9,"kind":"gnss","outer":false,"hole":false,"max_speed":3.0,"max_outer_distance":2.0}])";

std::uint8_t bcd(int value) { return static_cast<std::uint8_t>((value / 10) << 4 | (value % 10)); }

// A 0x0200 report inside the site with the device time `at` (whole seconds).
Bytes report(std::uint64_t mac, std::uint16_t serial, std::chrono::system_clock::time_point at) {
    Report body;
    body.latitude = 22'596'000;
    body.longitude = 113'870'000;
    // The trackers' time is UTC+8.
    const std::time_t local = std::chrono::system_clock::to_time_t(at + 8h);
    std::tm t{};
    ::gmtime_r(&local, &t);
    body.time = {bcd(t.tm_year % 100), bcd(t.tm_mon + 1), bcd(t.tm_mday), bcd(t.tm_hour), bcd(t.tm_min), bcd(t.tm_sec)};
    return jt808(mac, 0x0200, serial, body.body());
}

std::int64_t ms(std::chrono::system_clock::time_point at) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

// True once the peer has closed `socket`, looking without waiting.
bool closed_by_server(tcp::socket& socket) {
    pollfd descriptor{socket.native_handle(), POLLIN, 0};
    if (::poll(&descriptor, 1, 0) <= 0) return false;
    std::uint8_t byte = 0;
    return ::recv(socket.native_handle(), &byte, 1, MSG_DONTWAIT) <= 0;
}

// Reads until `count` bytes came, the peer closed or `limit` passed; gives what came.
Bytes read_within(tcp::socket& socket, std::size_t count, std::chrono::milliseconds limit = 10s) {
    Bytes out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd descriptor{socket.native_handle(), POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) break;
        std::uint8_t buffer[4096];
        const auto got = ::recv(socket.native_handle(), buffer, std::min(sizeof buffer, count - out.size()), 0);
        if (got <= 0) break;
        out.insert(out.end(), buffer, buffer + got);
    }
    return out;
}

// Sends `bytes` and reads the 20-byte general response; true when it came.
bool answered(tcp::socket& socket, const Bytes& bytes) {
    boost::system::error_code error;
    asio::write(socket, asio::buffer(bytes), error);
    if (error) return false;
    const Bytes reply = read_within(socket, 20);
    return reply.size() == 20 && reply[1] == 0x80 && reply[2] == 0x01;
}

std::string file_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

TEST(TcpDeviceCap, DevicesBeyondTheCapAreClosedAndTheApiAndStoresKeepTheirDescriptors) {
    ASSERT_GT(kCap, 10u);
    RedisServer redis;
    const std::string dir = make_temp_dir("quorvex-cap");
    const std::uint16_t http_port = free_loopback_port();
    const std::uint16_t tcp_port = free_loopback_port();
    const std::string limit = std::to_string(kDescriptors);
    auto args = plain_env_args({"PATH=/usr/bin:/bin", "SPDLOG_LEVEL=warn", "NO_COLOR=1",
                                "QXD_REDIS_URI=" + redis.url("/?protocol=resp3"), "QXD_REDIS_DB=cap",
                                "QXD_HTTP_PORT=" + std::to_string(http_port),
                                "QXD_TCP_PORT=" + std::to_string(tcp_port), "QXD_TCP_TIMEOUT_S=600"},
                               QUORVEX_BINARY);
    args.insert(args.begin(), {"--nofile=" + limit + ":" + limit, "env"});
    ServiceProcess server("prlimit", args, dir + "/server.log");
    ASSERT_TRUE(wait_for_listener(http_port, 20s));
    ASSERT_TRUE(wait_for_listener(tcp_port, 20s));
    {
        HttpClient client(http_port);
        ASSERT_EQ(client.request(bhttp::verb::put, "/constraints", kSite, kJson).status, 204u);
    }

    asio::io_context io;
    const tcp::endpoint device_port(asio::ip::make_address("127.0.0.1"), tcp_port);
    constexpr std::uint64_t kMac = 4343;
    const std::string stored_key = "cap:position_data";
    auto stored_ts = [&](std::int64_t ts) {
        return wait_until([&] {
            return redis.cli({"HGET", stored_key, std::to_string(kMac)}).find(R"("ts":)" + std::to_string(ts)) !=
                   std::string::npos;
        });
    };
    // A tracker connected before the flood, answered and located.
    tcp::socket tracker(io);
    tracker.connect(device_port);
    const auto first_time = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - 20s;
    ASSERT_TRUE(answered(tracker, report(kMac, 1, first_time)));
    ASSERT_TRUE(stored_ts(ms(first_time)));

    // More devices than the process has descriptors; they send nothing, as a
    // device that keeps its connection with a byte now and then.
    std::vector<std::unique_ptr<tcp::socket>> flood;
    for (std::size_t i = 0; i < kFlood; ++i) {
        flood.push_back(std::make_unique<tcp::socket>(io));
        flood.back()->connect(device_port);
    }
    // All but the cap's worth, the tracker's connection included, are closed at once.
    std::vector<bool> closed(kFlood, false);
    auto open_count = [&] {
        std::size_t open = 0;
        for (std::size_t i = 0; i < kFlood; ++i) {
            if (!closed[i]) closed[i] = closed_by_server(*flood[i]);
            open += !closed[i];
        }
        return open;
    };
    const bool capped = wait_until([&] { return open_count() == kCap - 1; }, 20s);
    EXPECT_TRUE(capped) << open_count() << " left open";

    // The API answers a new client, and the tracker's next report is stored.
    {
        tcp::socket client(io);
        client.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), http_port));
        const std::string request = "GET /dfu/4g HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        asio::write(client, asio::buffer(request));
        const Bytes answer = read_within(client, 12, 5s);
        EXPECT_EQ(std::string(answer.begin(), answer.end()), "HTTP/1.1 200");
    }
    const auto second_time = first_time + 10s;
    EXPECT_TRUE(answered(tracker, report(kMac, 2, second_time)));
    EXPECT_TRUE(stored_ts(ms(second_time)));
    ASSERT_TRUE(capped);

    // The connections left open are served: each is answered.
    const Bytes heartbeat = jt808(123, 0x0002, 2, {});
    std::size_t served = 0;
    for (std::size_t i = 0; i < kFlood; ++i) {
        if (!closed[i]) served += answered(*flood[i], heartbeat);
    }
    EXPECT_EQ(served, kCap - 1);

    // Once some end, a new device is served again, and the episode is told with its count.
    for (std::size_t i = 0; i < kFlood; ++i) {
        if (!closed[i]) flood[i]->close();
    }
    // Refused until the server has seen them end: each refusal counts in the episode.
    ASSERT_TRUE(wait_until(
        [&] {
            tcp::socket late(io);
            late.connect(device_port);
            return answered(late, heartbeat);
        },
        20s));

    const std::string log = file_text(dir + "/server.log");
    EXPECT_EQ(occurrences(log, std::to_string(kCap) +
                                   " device connections open: new device connections are closed until some end"),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "new device connections were closed while " + std::to_string(kCap) + " were open"), 1u)
        << log;
    server.stop();
    remove_tree(dir);
}

// Both listeners full at once still leave the reserve: the server's Redis
// connections come back after a restart and a write is stored again.
TEST(DescriptorBudget, BothFloodsLeaveTheStoresTheirDescriptors) {
    util::raise_descriptor_limit();  // this process holds both floods
    RedisServer redis;
    const std::string dir = make_temp_dir("quorvex-budget");
    const std::uint16_t http_port = free_loopback_port();
    const std::uint16_t tcp_port = free_loopback_port();
    const std::string limit = std::to_string(kDescriptors);
    auto args = plain_env_args({"PATH=/usr/bin:/bin", "SPDLOG_LEVEL=warn", "NO_COLOR=1",
                                "QXD_REDIS_URI=" + redis.url("/?protocol=resp3"), "QXD_REDIS_DB=budget",
                                "QXD_HTTP_PORT=" + std::to_string(http_port),
                                "QXD_TCP_PORT=" + std::to_string(tcp_port), "QXD_TCP_TIMEOUT_S=600"},
                               QUORVEX_BINARY);
    args.insert(args.begin(), {"--nofile=" + limit + ":" + limit, "env"});
    ServiceProcess server("prlimit", args, dir + "/server.log");
    ASSERT_TRUE(wait_for_listener(http_port, 20s));
    ASSERT_TRUE(wait_for_listener(tcp_port, 20s));
    HttpClient kept(http_port);
    ASSERT_EQ(kept.request(bhttp::verb::put, "/constraints", kSite, kJson).status, 204u);

    // Devices up to their cap, then HTTP clients that send nothing, each flood
    // larger than what the server could hold of it.
    asio::io_context io;
    auto flood = [&](std::uint16_t port) {
        std::vector<std::unique_ptr<tcp::socket>> sockets;
        for (std::size_t i = 0; i < kFlood; ++i) {
            sockets.push_back(std::make_unique<tcp::socket>(io));
            sockets.back()->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
        }
        return sockets;
    };
    auto open_count = [](std::vector<std::unique_ptr<tcp::socket>>& sockets, std::vector<bool>& closed) {
        std::size_t open = 0;
        for (std::size_t i = 0; i < sockets.size(); ++i) {
            if (!closed[i]) closed[i] = closed_by_server(*sockets[i]);
            open += !closed[i];
        }
        return open;
    };
    auto devices = flood(tcp_port);
    std::vector<bool> devices_closed(kFlood, false);
    EXPECT_TRUE(wait_until([&] { return open_count(devices, devices_closed) == kCap; }, 20s))
        << open_count(devices, devices_closed) << " devices left open";
    auto clients = flood(http_port);
    std::vector<bool> clients_closed(kFlood, false);
    // The HTTP clients get what the devices and the kept client leave of the budget.
    const std::size_t budget = util::connections_within(kDescriptors, util::kDescriptorReserve);
    const std::size_t http_share = budget - kCap - 1;
    EXPECT_TRUE(wait_until([&] { return open_count(clients, clients_closed) == http_share; }, 20s))
        << open_count(clients, clients_closed) << " HTTP clients left open";

    // A restart costs the server every Redis connection; it must open them anew.
    redis.kill();
    redis.start();
    const auto restarted = std::chrono::steady_clock::now();
    unsigned status = 0;
    while (std::chrono::steady_clock::now() - restarted < 10s) {
        status = kept.request(bhttp::verb::put, "/constraints", kSite, kJson).status;
        if (status == 204u) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(status, 204u) << file_text(dir + "/server.log");
    server.stop();
    remove_tree(dir);
}

}  // namespace
}  // namespace quorvex::test
