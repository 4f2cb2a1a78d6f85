// POST /sources over real sockets and a real redis-server: ready-made sources
// take the devices' road, located devices are recorded as seen over HTTP, and
// a store that refuses the records is said, not answered with success.
#include "http/sources.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/structs.hpp"
#include "height_datum/height_datum.hpp"
#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "locator/site_fixture.hpp"
#include "optimizer/white_list.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"

namespace quorvex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};
constexpr const char* kNs = "src_ns";

std::string source(std::uint64_t mac, std::int64_t ts, float x, float height = 0) {
    db::PositionData pd = locator::site::position_at(x, 0, height, ts, mac);
    pd.located_by = 3;
    pd.reliability = 2;
    return R"({"pd":)" + db::write_position_data(pd) + R"(,"moving":true,"restarted":false})";
}

class HttpSources : public ::testing::Test {
protected:
    void TearDown() override {
        optimizer::WHITE_LIST.store(optimizer::WhiteList{});
        height_datum::install_height_datums({});
    }
    std::string hget(const std::string& key, std::uint64_t field) {
        return redis.cli({"HGET", std::string(kNs) + ":" + key, std::to_string(field)});
    }
    Answer post(const std::string& body) { return client.request(bhttp::verb::post, "/sources", body, kJson); }

    RedisServer redis;
    locator::site::Installed site{{locator::site::region(1, locator::site::box(-500, -500, 500, 500), 9,
                                                         locator::ConstraintKind::gnss)}};
    TestHttpServer server{http::build_routes(), services_for(redis.url(), kNs)};
    HttpClient client{server.port()};
};

TEST_F(HttpSources, LocatedDevicesAreRecordedOverHttpInOrder) {
    EXPECT_EQ(post("[]").status, 204u);
    EXPECT_EQ(redis.cli({"DBSIZE"}), "0");

    height_datum::HeightDatum station;
    station.mac = 900;
    station.position = locator::site::at(0, 0, 10.0f);
    height_datum::install_height_datums(height_datum::index_height_datums({station}));
    optimizer::WHITE_LIST.store(optimizer::WhiteList({1}));

    const Answer answer =
        post("[" + source(900, 1000, 0, 12.5f) + "," + source(1, 1000, 0) + "," + source(2, 1000, 0) + "," +
             source(1, 2000, 2) + "]");
    EXPECT_EQ(answer.status, 204u);
    EXPECT_EQ(answer.body, "");
    // The answer waited for all of it: the later report's position is stored.
    EXPECT_THAT(hget("position_data", 1), HasSubstr(R"("ts":2000)"));
    const std::string record = hget("mac_connections", 1);
    EXPECT_THAT(record, HasSubstr(R"("protocol":3)"));
    EXPECT_THAT(record, HasSubstr(R"("addr":"")"));
    // Not admitted, or a station: located nowhere, recorded nowhere.
    EXPECT_EQ(hget("mac_connections", 2), "");
    EXPECT_EQ(hget("position_data", 2), "");
    EXPECT_EQ(hget("mac_connections", 900), "");
    EXPECT_THAT(hget("height_datum_delta", 900), HasSubstr(R"("delta":2.5)"));
}

// A report dated far ahead (a tracker's clock jump) would make every genuine
// report after it look late: it is answered, logged and otherwise left alone.
TEST_F(HttpSources, AReportMoreThanADayAheadIsNotLocated) {
    LogLines log({"quorvex::locator::locate"});
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const std::int64_t day = 24 * 3600 * 1000;
    const struct {
        const char* name;
        std::uint64_t mac;
        std::int64_t ts;
        bool located;
    } cases[] = {
        {"an hour short of a day ahead", 11, now + day - 3600 * 1000, true},
        {"an hour past a day ahead", 12, now + day + 3600 * 1000, false},
        {"the end of time", 13, std::numeric_limits<std::int64_t>::max(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(post("[" + source(c.mac, c.ts, 0) + "]").status, 204u);
        EXPECT_EQ(hget("position_data", c.mac) != "", c.located);
        EXPECT_EQ(hget("position_cache", c.mac) != "", c.located);
        EXPECT_EQ(hget("mac_connections", c.mac) != "", c.located);
        EXPECT_EQ(log.matching("report of " + std::to_string(c.mac) + " dated " + std::to_string(c.ts)).size(),
                  c.located ? 0u : 1u);
        // The device's genuine report that follows is located.
        EXPECT_EQ(post("[" + source(c.mac, now, 2) + "]").status, 204u);
        EXPECT_THAT(hget("position_data", c.mac), HasSubstr(R"("ts":)" + std::to_string(c.located ? c.ts : now)));
    }
    EXPECT_EQ(log.matching("warning ").size(), 2u);
}

TEST_F(HttpSources, OneBadElementRejectsTheWholeBody) {
    const std::string missing_moving = R"({"pd":)" + db::write_position_data(locator::site::position_at(0, 0)) +
                                       R"(,"restarted":false})";
    EXPECT_EQ(post("[" + source(1, 1000, 0) + "," + missing_moving + "]").status, 422u);
    EXPECT_EQ(post("{}").status, 422u);
    EXPECT_EQ(post("[").status, 400u);
    EXPECT_EQ(client.request(bhttp::verb::post, "/sources", "[]").status, 415u);
    EXPECT_EQ(redis.cli({"DBSIZE"}), "0");
}

TEST_F(HttpSources, RefusedRecordsAnswer500AfterOneErrorLine) {
    // Every key but the connection records may be written.
    redis.cli({"ACL", "SETUSER", "default", "resetkeys", "%R~*", "%RW~{*", "%RW~src_ns:[^m]*"});
    LogLines log({"quorvex::http"});
    const Answer answer = post("[" + source(1, 1000, 0) + "]");
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], StartsWith("error quorvex::http: "));
    EXPECT_THAT(lines[0], HasSubstr("NOPERM"));
    // The device was located all the same; only its record is missing.
    EXPECT_THAT(hget("position_data", 1), HasSubstr(R"("ts":1000)"));
    EXPECT_EQ(hget("mac_connections", 1), "");
}

// A client gone for good once its sources are sent loses only the answer:
// the sources are located and the devices recorded all the same.
TEST_F(HttpSources, SourcesWhoseClientIsGoneAreLocatedAndRecorded) {
    const std::string body = "[" + source(1, 1000, 0) + "," + source(2, 1000, 5) + "]";
    redis.cli({"CLIENT", "PAUSE", "20000", "WRITE"});
    HttpClient leaving(server.port());
    leaving.send_raw("POST /sources HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(wait_until([&] { return redis_holds_a_command(redis); }));
    leaving.reset();
    redis.cli({"CLIENT", "UNPAUSE"});
    EXPECT_TRUE(wait_until([&] { return !hget("mac_connections", 2).empty(); }));
    for (std::uint64_t mac : {1, 2}) {
        SCOPED_TRACE(mac);
        EXPECT_THAT(hget("position_data", mac), HasSubstr(R"("ts":1000)"));
        EXPECT_THAT(hget("mac_connections", mac), HasSubstr(R"("protocol":3)"));
    }
}

}  // namespace
}  // namespace quorvex::test
