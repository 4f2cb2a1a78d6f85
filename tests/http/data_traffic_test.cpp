// GET /data-traffic against a real redis-server: the kind's history read
// again and written compactly, the kinds it does not serve refused, and a
// store failure told from an empty history.
#include "http/data_traffic.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"

namespace quorvex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kNs = "traffic_ns";

std::string key(const std::string& kind) { return std::string(kNs) + ":pkt_" + kind; }

TEST(HttpDataTraffic, EachKindAnswersItsHistoryParsedAndWrittenAgain) {
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), kNs));
    HttpClient client(server.port());
    redis.cli({"SET", key("last_60_seconds"), R"([ {"ts":3,"mqtt_size":2,"tcp_size":1,"x":0} ])"});
    redis.cli({"SET", key("last_24_hours"), "[[10,20,3600000]]"});
    redis.cli({"SET", key("last_30_days"), "not json"});
    // last_12_months: absent.

    const std::pair<const char*, const char*> expected[] = {
        {"last_60_seconds", R"([{"tcp_size":1,"mqtt_size":2,"ts":3}])"},
        {"last_24_hours", R"([{"tcp_size":10,"mqtt_size":20,"ts":3600000}])"},
        {"last_30_days", "[]"},
        {"last_12_months", "[]"},
    };
    for (const auto& [kind, body] : expected) {
        const Answer answer = client.request(bhttp::verb::get, std::string("/data-traffic?kind=") + kind);
        EXPECT_EQ(answer.status, 200u) << kind;
        EXPECT_EQ(answer.body, body) << kind;
        EXPECT_EQ(answer.header(bhttp::field::content_type), "application/json") << kind;
    }
}

TEST(HttpDataTraffic, KindsOutsideTheFourAreRefusedWithoutAskingRedis) {
    RedisServer redis;
    auto pool = std::make_shared<redis::RedisPool>(redis::RedisManager{redis.url(), std::chrono::milliseconds(300)}, 2);
    auto services = std::make_shared<http::Services>();
    services->store = [pool] { return redis::Store{*pool, kNs}; };
    TestHttpServer server(http::build_routes(), services);
    HttpClient client(server.port());
    // Any GET would fail now: a 400 shows the kind was judged first.
    redis.cli({"ACL", "SETUSER", "default", "-get"});
    LogLines log({"quorvex::http"});

    for (const char* target : {"/data-traffic?kind=last_7_days", "/data-traffic?kind=pkt_last_24_hours",
                               "/data-traffic?kind=LAST_24_HOURS", "/data-traffic?kind="}) {
        const Answer answer = client.request(bhttp::verb::get, target);
        EXPECT_EQ(answer.status, 400u) << target;
        EXPECT_EQ(answer.body, "") << target;
    }
    for (const char* target : {"/data-traffic", "/data-traffic?kind=last_24_hours&kind=last_30_days"}) {
        const Answer answer = client.request(bhttp::verb::get, target);
        EXPECT_EQ(answer.status, 400u) << target;
        EXPECT_THAT(answer.body, StartsWith("Failed to deserialize query string: ")) << target;
    }
    EXPECT_TRUE(log.lines().empty());

    // The same server refusing the read: a failure, not an empty history.
    const Answer refused = client.request(bhttp::verb::get, "/data-traffic?kind=last_24_hours");
    EXPECT_EQ(refused.status, 500u);
    EXPECT_EQ(refused.body, "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_THAT(log.lines()[0], HasSubstr("NOPERM"));

    redis.cli({"ACL", "SETUSER", "default", "+get"});
    LogLines store_log({"quorvex::redis"});
    redis.kill();
    // Asked once the client has seen the loss: a request already on its way
    // as the server died would fail with the reset instead of going unanswered.
    ASSERT_TRUE(store_log.wait_for("Lost the connection to Redis", 1, std::chrono::seconds(5)));
    EXPECT_EQ(client.request(bhttp::verb::get, "/data-traffic?kind=last_60_seconds").status, 500u);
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
