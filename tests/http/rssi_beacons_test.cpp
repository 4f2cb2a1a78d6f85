// GET /rssi-beacons against a real redis-server: one report per configured
// beacon, live values from the beacon's own field, zeros where nothing reads.
#include "http/rssi_beacons.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "optimizer/rssi_locator_conf.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"

namespace quorvex::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kNs = "beacon_ns";

struct ConfReset {
    ~ConfReset() { optimizer::set_rssi_locator_conf({}); }
};

TEST(HttpRssiBeacons, OneReportPerConfiguredBeacon) {
    ConfReset reset;
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());
    const std::string key = std::string(kNs) + ":rssi_beacons";
    // Readings of a beacon nobody configured.
    redis.cli({"HSET", key, "5", R"({"beacon":{"mac":5,"battery":90,"rssi":-60},"ts":1000})"});

    // No beacons configured: nothing listed, whatever is stored.
    Answer none = client.request(bhttp::verb::get, "/rssi-beacons");
    EXPECT_EQ(none.status, 200u);
    EXPECT_EQ(none.body, "[]");
    EXPECT_EQ(none.header(bhttp::field::content_type), "application/json");

    optimizer::RssiLocatorConf conf;
    conf.beacons[10] = {22.5, 113.25, 3.0};
    conf.beacons[11] = {22.5, 113.5, -1.5};
    conf.beacons[12] = {1.0, 2.0, 0.0};
    optimizer::set_rssi_locator_conf(conf);
    // The field, not the number inside the value, names the beacon.
    redis.cli({"HSET", key, "10", R"({"beacon":{"mac":77,"battery":80,"rssi":-71},"ts":1700000000123})"});
    redis.cli({"HSET", key, "11", R"({"beacon":{"mac":11,"battery":80},"ts":5})"});  // no rssi: does not read

    Answer answer = client.request(bhttp::verb::get, "/rssi-beacons");
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body,
              R"([{"mac":10,"latitude":22.5,"longitude":113.25,"height":3.0,"battery":80,"rssi":-71,"ts":1700000000123},)"
              R"({"mac":11,"latitude":22.5,"longitude":113.5,"height":-1.5,"battery":0,"rssi":0,"ts":0},)"
              R"({"mac":12,"latitude":1.0,"longitude":2.0,"height":0.0,"battery":0,"rssi":0,"ts":0}])");
}

TEST(HttpRssiBeacons, AFailedReadAnswers500EvenWithBeaconsConfigured) {
    ConfReset reset;
    RedisServer redis;
    // A short command deadline, so that a server gone away fails the read quickly.
    auto pool = std::make_shared<redis::RedisPool>(redis::RedisManager{redis.url(), std::chrono::milliseconds(300)}, 2);
    auto services = std::make_shared<http::Services>();
    services->store = [pool] { return redis::Store{*pool, kNs}; };
    TestHttpServer server(http::build_routes(), services);
    HttpClient client(server.port());
    optimizer::RssiLocatorConf conf;
    conf.beacons[10] = {22.5, 113.25, 3.0};
    optimizer::set_rssi_locator_conf(conf);

    redis.cli({"ACL", "SETUSER", "default", "-hgetall"});
    LogLines log({"quorvex::http"});
    Answer refused = client.request(bhttp::verb::get, "/rssi-beacons");
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], HasSubstr("NOPERM"));

    // Redis gone altogether.
    redis.cli({"ACL", "SETUSER", "default", "+hgetall"});
    LogLines store_log({"quorvex::redis"});
    redis.kill();
    // Asked once the client has seen the loss: a request already on its way
    // as the server died would fail with the reset instead of going unanswered.
    ASSERT_TRUE(store_log.wait_for("Lost the connection to Redis", 1, std::chrono::seconds(5)));
    EXPECT_EQ(client.request(bhttp::verb::get, "/rssi-beacons").status, 500u);
    // A store that does not answer is told once, by the Redis client, for
    // every command it fails meanwhile: the route adds no line of its own.
    EXPECT_EQ(log.lines().size(), 1u);
    const auto store_lines = store_log.lines();
    const auto timed_out = [](const std::string& line) {
        return line.find("Redis command timed out") != std::string::npos;
    };
    EXPECT_EQ(std::count_if(store_lines.begin(), store_lines.end(), timed_out), 1);
}

}  // namespace
}  // namespace quorvex::test
