// The history routes on the real ClickHouse engine behind the test gateway:
// rows inserted through the gateway come back in the window, ascending and
// grouped; the device list of /height-datums-value is read as numbers before
// any statement is built; a missing store gives 501, a stopped one the 500 text.
#include "http/histories.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/clickhouse.hpp"
#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "support/clickhouse_gateway.hpp"
#include "support/log_lines.hpp"

namespace quorvex::test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Wall-clock milliseconds since the epoch, so that the inserted rows carry current timestamps and
// every window in the tests is built as an offset from one captured `now`.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Decimal text of a timestamp, spliced both into the INSERT statements and into the JSON the tests
// expect back.
std::string text(std::int64_t n) { return std::to_string(n); }

// The statement builders print the values they are given as they are: a negative start and the
// largest int64 end appear verbatim, and `?fields` stays as a placeholder that is later replaced
// by the column list (see the logged statement in HeightValuesGroupedByDevice).
TEST(HttpHistoryStatements, AreBuiltFromTheReadValues) {
    EXPECT_EQ(http::history_statement(7, -5, 9223372036854775807),
              "select ?fields from position_data where mac = 7 and ts >= -5 and ts <= 9223372036854775807 "
              "order by ts asc");
    http::HeightDatumsValueQuery query;
    // With no devices and no bounds the where clause is dropped entirely, which leaves two spaces
    // before "order by".
    EXPECT_EQ(http::height_datums_value_statement(query), "select ?fields from height_datums  order by ts asc");
    query.end = -1;
    EXPECT_EQ(http::height_datums_value_statement(query), "select ?fields from height_datums where ts <= -1 order by ts asc");
    // The device list keeps its order and its duplicates, and the largest uint64 is printed
    // unsigned.
    query.macs = http::MacList{{7, 18446744073709551615ull, 7}};
    query.start = 100;
    EXPECT_EQ(http::height_datums_value_statement(query),
              "select ?fields from height_datums where mac in (7,18446744073709551615,7) and ts >= 100 and "
              "ts <= -1 order by ts asc");
}

// Only unsigned decimal digits separated by single commas are accepted. Leading zeros are read
// ("007" becomes 7), while anything past 18446744073709551615, an empty item, a sign, a space,
// hex, or SQL text is refused.
TEST(HttpHistoryStatements, DeviceListsAreDigitsJoinedBySingleCommas) {
    const struct {
        const char* text;
        std::vector<std::uint64_t> macs;  // empty: refused
    } cases[] = {
        {"7", {7}},
        {"1,2", {1, 2}},
        {"007,18446744073709551615", {7, 18446744073709551615ull}},
        {"", {}},
        {"1,", {}},
        {",1", {}},
        {"1,,2", {}},
        {"-1", {}},
        {"+1", {}},
        {" 1", {}},
        {"1 ,2", {}},
        {"18446744073709551616", {}},
        {"1) or (1=1", {}},
        {"0x10", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        http::MacList list;
        std::string error;
        // On success the list is filled; on refusal the error text must be non-empty, because the
        // route builds its 400 body from it.
        const bool read = http::read_mac_list(c.text, list, error);
        EXPECT_EQ(read, !c.macs.empty());
        if (read) EXPECT_EQ(list.macs, c.macs);
        else EXPECT_THAT(error, Not(IsEmpty()));
    }
}

// The engine with the history schema, and a server whose routes use it.
class HistoryRoutes : public ::testing::Test {
protected:
    // The client is pointed at the gateway, the same URL is read for its database, the schema is
    // run, and only then is the database set. The services hook hands out a pointer to client_,
    // and server_ is declared last so it is destroyed before client_ and gateway_.
    HistoryRoutes() : client_(test_io().get_executor()) {
        if (auto set = client_.set_url(gateway_.url()); !set) throw std::runtime_error(set.error().message);
        auto uri = db::read_clickhouse_uri(gateway_.url());
        if (!uri) throw std::runtime_error(uri.error().message);
        run_async(db::run_schema(client_, db::schema_statements(db::schema_script(*uri))));
        client_.set_database(uri->database);
        auto services = std::make_shared<http::Services>();
        services->clickhouse = [this] { return &client_; };
        server_ = std::make_unique<TestHttpServer>(http::build_routes(), services);
    }

    // Each call opens a fresh connection, so one refused request cannot affect the next.
    Answer get(const std::string& target) {
        HttpClient client(server_->port());
        return client.request(bhttp::verb::get, target);
    }

    ClickHouseGateway gateway_;
    db::ClickHouseClient client_;
    std::unique_ptr<TestHttpServer> server_;
};

TEST_F(HistoryRoutes, PositionsOfOneDeviceInTheWindowAscending) {
    // Device 7's rows are inserted out of time order, and device 8 shares a timestamp with one of
    // them; both are needed to show that results are filtered by device and sorted by ts.
    const std::int64_t now = now_ms();
    gateway_.query("INSERT INTO quorvex.position_data (mac, ts, located_by, sos, battery, latitude, longitude, height, "
                   "custom_data) VALUES "
                   "(7, " + text(now) + ", 21, 0, 80, 22.5, 113.25, 1.5, [0.5, -2]), "
                   "(7, " + text(now - 2000) + ", 1, 1, 79, 22.25, 113.125, -0.25, []), "
                   "(7, " + text(now - 1000) + ", 32, 0, 78, 22.75, 113.5, 0.1, []), "
                   "(8, " + text(now - 1000) + ", 21, 0, 50, 1, 2, 3, [])");

    const std::string t0 = text(now - 2000), t1 = text(now - 1000), t2 = text(now);
    // The window [now-2000, now-1000] is inclusive at both ends: it returns those two rows in
    // ascending order and leaves out the row at `now`.
    Answer answer = get("/histories/7?start=" + t0 + "&end=" + t1);
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.header(bhttp::field::content_type), "application/json");
    EXPECT_EQ(answer.body, R"({"mac":7,"items":[)"
                           R"({"ts":)" + t0 + R"(,"longitude":113.125,"latitude":22.25,"height":-0.25,"located_by":1,"battery":79,"sos":1,"custom_data":[]},)"
                           R"({"ts":)" + t1 + R"(,"longitude":113.5,"latitude":22.75,"height":0.1,"located_by":32,"battery":78,"sos":0,"custom_data":[]}]})");
    // A window with start equal to end returns the one row at exactly that time; the order of the
    // parameters in the query string does not matter. The stored -2 comes back as -2.0.
    EXPECT_EQ(get("/histories/7?end=" + t2 + "&start=" + t2).body,
              R"({"mac":7,"items":[{"ts":)" + t2 +
                  R"(,"longitude":113.25,"latitude":22.5,"height":1.5,"located_by":21,"battery":80,"sos":0,"custom_data":[0.5,-2.0]}]})");
    // A start after the end gives an empty list, not an error, and so does an unknown device.
    EXPECT_EQ(get("/histories/7?start=" + t2 + "&end=" + t0).body, R"({"mac":7,"items":[]})");
    EXPECT_EQ(get("/histories/9?start=0&end=" + t2).body, R"({"mac":9,"items":[]})");

    // A missing start or end, a repeated start, or a non-numeric value is refused by the query
    // reader with a 400.
    for (const std::string target : {"/histories/7?start=1", "/histories/7?end=1", "/histories/7?start=1&start=2&end=3",
                                     "/histories/7?start=x&end=1"}) {
        SCOPED_TRACE(target);
        Answer refused = get(target);
        EXPECT_EQ(refused.status, 400u);
        EXPECT_THAT(refused.body, StartsWith("Failed to deserialize query string: "));
    }
    // The path is read before the query.
    Answer bad_path = get("/histories/abc?start=1");
    EXPECT_EQ(bad_path.status, 400u);
    EXPECT_THAT(bad_path.body, StartsWith("Invalid URL: "));
}

TEST_F(HistoryRoutes, HeightValuesGroupedByDevice) {
    // An empty table gives an empty object.
    EXPECT_EQ(get("/height-datums-value").body, "{}");
    const std::int64_t now = now_ms();
    // The rows are inserted out of order, and device 1 has two of them.
    gateway_.query("INSERT INTO quorvex.height_datums (mac, ts, height) VALUES (2, " + text(now) + ", 0.5), (1, " +
                   text(now - 5) + ", 1.25), (3, " + text(now - 3) + ", -2), (1, " + text(now - 1) + ", 0.1)");
    const std::string one = R"("1":[{"mac":1,"ts":)" + text(now - 5) + R"(,"height":1.25},{"mac":1,"ts":)" +
                            text(now - 1) + R"(,"height":0.1}])";
    const std::string two = R"("2":[{"mac":2,"ts":)" + text(now) + R"(,"height":0.5}])";
    const std::string three = R"("3":[{"mac":3,"ts":)" + text(now - 3) + R"(,"height":-2.0}])";

    Answer all = get("/height-datums-value");
    EXPECT_EQ(all.status, 200u);
    EXPECT_EQ(all.header(bhttp::field::content_type), "application/json");
    // Devices come out as keys in ascending order, and each device's list is ascending by ts.
    EXPECT_EQ(all.body, "{" + one + "," + two + "," + three + "}");
    // The logged statement shows `?fields` replaced by the backticked column list, with the device
    // list and start placed into the where clause.
    EXPECT_EQ(get("/height-datums-value?macs=1,2&start=100").body, "{" + one + "," + two + "}");
    EXPECT_THAT(gateway_.log(), HasSubstr("statement \"select `mac`,`ts`,`height` from height_datums where mac in "
                                          "(1,2) and ts >= 100 order by ts asc\""));
    // Bounds are inclusive.
    EXPECT_EQ(get("/height-datums-value?start=" + text(now - 3) + "&end=" + text(now - 1)).body,
              R"({"1":[{"mac":1,"ts":)" + text(now - 1) + R"(,"height":0.1}],)" + three + "}");
    EXPECT_EQ(get("/height-datums-value?macs=4").body, "{}");

    // A device list that is not digits joined by commas is the query reader's
    // rejection: no statement is built, let alone sent.
    const auto sent_before = gateway_.log().size();
    for (const std::string macs : {"1)%20or%20(1%3D1", "", "1,", "-1", "18446744073709551616", "1,%202"}) {
        SCOPED_TRACE(macs);
        Answer refused = get("/height-datums-value?macs=" + macs);
        EXPECT_EQ(refused.status, 400u);
        EXPECT_THAT(refused.body, StartsWith("Failed to deserialize query string: "));
    }
    EXPECT_EQ(gateway_.log().size(), sent_before);
}

TEST_F(HistoryRoutes, AStoppedEngineGivesTheQueryFailureText) {
    // Once the gateway is stopped, every query fails. The answer is a 500 in plain text: the
    // failure prefix followed by some detail, with nothing logged under quorvex::http.
    gateway_.stop();
    for (const std::string target : {"/histories/7?start=0&end=1", "/height-datums-value"}) {
        SCOPED_TRACE(target);
        LogLines log({"quorvex::http"});
        Answer answer = get(target);
        EXPECT_EQ(answer.status, 500u);
        EXPECT_EQ(answer.header(bhttp::field::content_type), "text/plain; charset=utf-8");
        EXPECT_THAT(answer.body, StartsWith("failed to query clickhouse: "));
        EXPECT_GT(answer.body.size(), std::string("failed to query clickhouse: ").size());
        EXPECT_THAT(log.lines(), IsEmpty());
    }
}

// A hook that returns a null client makes both routes answer 501. Path and query reading still
// happen first, so malformed input gets a 400 even without a store.
TEST(HttpHistoryRoutes, WithoutAStoreBothAnswerNotImplementedAfterTheReaders) {
    auto services = std::make_shared<http::Services>();
    services->clickhouse = [] { return static_cast<const db::ClickHouseClient*>(nullptr); };
    TestHttpServer server(http::build_routes(), services);
    HttpClient client(server.port());
    for (const char* target : {"/histories/7?start=0&end=1", "/height-datums-value", "/height-datums-value?macs=1,2"}) {
        SCOPED_TRACE(target);
        Answer answer = client.request(bhttp::verb::get, target);
        EXPECT_EQ(answer.status, 501u);
        EXPECT_EQ(answer.body, "Not implemented");
        EXPECT_EQ(answer.header(bhttp::field::content_type), "text/plain; charset=utf-8");
    }
    // The readers answer first.
    EXPECT_EQ(client.request(bhttp::verb::get, "/histories/7?start=0").status, 400u);
    EXPECT_EQ(client.request(bhttp::verb::get, "/height-datums-value?macs=1,").status, 400u);
    EXPECT_EQ(client.request(bhttp::verb::get, "/histories/x?start=0&end=1").status, 400u);
}

}  // namespace
}  // namespace quorvex::test
