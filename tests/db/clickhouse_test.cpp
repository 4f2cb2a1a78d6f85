// The ClickHouse client and the history store against the real ClickHouse
// engine behind its HTTP interface: statements and their errors, both schema
// scripts, inserts read back value by value, outages and the readiness wait.
#include "db/clickhouse.hpp"

#include <bit>
#include <chrono>
#include <cmath>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/sinks.hpp"
#include "support/async_run.hpp"
#include "support/clickhouse_gateway.hpp"
#include "support/log_lines.hpp"

namespace quorvex::db {
namespace {

using test::run_async;
using ::testing::AllOf;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

// Builds a client on the shared test executor and throws if the gateway URL is refused. An empty
// database means the client sends none, so statements must qualify table names themselves.
ClickHouseClient client_for(const test::ClickHouseGateway& gateway, std::string user = "default",
                            std::string password = "", std::string database = "") {
    ClickHouseClient client(test::test_io().get_executor());
    if (auto set = client.set_url(gateway.url()); !set) throw std::runtime_error(set.error().message);
    client.set_user(std::move(user));
    client.set_password(std::move(password));
    client.set_database(std::move(database));
    return client;
}

// A fatal assertion inside this void helper returns only from the helper, so the calling test goes
// on even when the URL is refused.
void create_schema(const ClickHouseClient& client, std::string_view url) {
    auto uri = read_clickhouse_uri(url);
    ASSERT_TRUE(uri) << uri.error().message;
    // The script is split into statements and all of them are run in order, as the store's startup
    // does.
    run_async(run_schema(client, schema_statements(schema_script(*uri))));
}

// Wall-clock milliseconds since the epoch. Inserted rows must carry recent times because each
// table's TTL drops older rows.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Floats are compared by bit pattern, so -0.0 differs from 0.0 and a stored value must come back
// with exactly the same bits. Any two NaNs count as equal, since NaN never equals itself; other
// types use ==.
template <class T>
bool same_bits(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) {
        if (std::isnan(a) && std::isnan(b)) return true;
        return std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(a) ==
               std::bit_cast<std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>(b);
    } else {
        return a == b;
    }
}

// Fields are checked one by one so that a failure names the column, and the trace names the row by
// its mac.
void expect_same(const PositionData& got, const PositionData& want) {
    SCOPED_TRACE("mac " + std::to_string(want.mac));
    EXPECT_EQ(got.mac, want.mac);
    EXPECT_EQ(got.ts, want.ts);
    EXPECT_EQ(got.located_by, want.located_by);
    EXPECT_EQ(got.reliability, want.reliability);
    EXPECT_EQ(got.sos, want.sos);
    EXPECT_EQ(got.battery, want.battery);
    EXPECT_EQ(got.area, want.area);
    EXPECT_EQ(got.fence, want.fence);
    EXPECT_TRUE(same_bits(got.latitude, want.latitude)) << got.latitude;
    EXPECT_TRUE(same_bits(got.longitude, want.longitude)) << got.longitude;
    EXPECT_TRUE(same_bits(got.height, want.height)) << got.height;
    EXPECT_TRUE(same_bits(got.speed, want.speed)) << got.speed;
    // A size mismatch stops here, before indexing into the shorter array.
    ASSERT_EQ(got.custom_data.size(), want.custom_data.size());
    for (std::size_t i = 0; i < want.custom_data.size(); ++i) {
        EXPECT_TRUE(same_bits(got.custom_data[i], want.custom_data[i])) << i;
    }
}

TEST(ClickHouseClient, RunsStatementsAndGivesTheServerErrors) {
    test::ClickHouseGateway gateway({.user = "writer", .password = "s3cret"});
    const auto client = client_for(gateway, "writer", "s3cret");
    EXPECT_TRUE(run_async(client.execute("select 0")));

    // Each case holds its own client copy. The message must start with the server's "Code: N."
    // text and contain the exception name. The default user gets the same authentication code as a
    // wrong password, and a table in a database that does not exist reports the database.
    const struct {
        const char* what;
        ClickHouseClient client;
        const char* sql;
        const char* code;
        const char* name;
    } cases[] = {
        {"syntax", client, "selec 0", "Code: 62. DB::Exception: ", "(SYNTAX_ERROR)"},
        {"wrong password", client_for(gateway, "writer", "guess"), "select 0",
         "Code: 516. DB::Exception: writer: ", "(AUTHENTICATION_FAILED)"},
        {"unknown user", client_for(gateway), "select 0",
         "Code: 516. DB::Exception: default: ", "(AUTHENTICATION_FAILED)"},
        {"unknown database", client_for(gateway, "writer", "s3cret", "nowhere"), "select 0", "Code: 81. ",
         "(UNKNOWN_DATABASE)"},
        {"unknown table", client, "select * from nowhere.t", "Code: 81. ", "(UNKNOWN_DATABASE)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto done = run_async(c.client.execute(c.sql));
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error().message, AllOf(StartsWith(c.code), HasSubstr(c.name)));
    }

    // The database travels with every request of a client that has one.
    ASSERT_TRUE(run_async(client.execute("CREATE DATABASE hist")));
    // The database is created through a client that names none. After that, in_hist resolves the
    // unqualified "t" inside hist.
    ASSERT_TRUE(
        run_async(client.execute("CREATE TABLE hist.t (mac UInt64, ts Int64, height Float32) ENGINE = Memory")));
    const auto in_hist = client_for(gateway, "writer", "s3cret", "hist");
    ASSERT_TRUE(run_async(in_hist.execute("INSERT INTO t VALUES (7, 8, 0.5), (9, 10, -1)")));
    // The query names its columns through ?fields and reads rows back as HeightDatumValue, ordered
    // by mac so the indexes below are fixed.
    auto rows = run_async(in_hist.query<HeightDatumValue>("SELECT ?fields FROM t ORDER BY mac"));
    ASSERT_TRUE(rows) << rows.error().message;
    ASSERT_THAT(*rows, SizeIs(2));
    EXPECT_EQ((*rows)[0].mac, 7u);
    EXPECT_EQ((*rows)[0].ts, 8);
    EXPECT_EQ((*rows)[0].height, 0.5f);
    EXPECT_EQ((*rows)[1].height, -1.0f);
}

TEST(ClickHouseSchema, SingleNodeScriptCreatesTheHistoryTables) {
    test::ClickHouseGateway gateway;
    const auto client = client_for(gateway);
    const std::string url = gateway.url() + "/hist?ttl=90";
    auto uri = read_clickhouse_uri(url);
    ASSERT_TRUE(uri);
    const auto statements = schema_statements(schema_script(*uri));
    {
        test::LogLines log({"quorvex::db::clickhouse"});
        // Each statement logs a debug "Executing" line followed by "Executed successfully", so the
        // expected list pairs them in statement order.
        run_async(run_schema(client, statements));
        std::vector<std::string> expected;
        for (const auto& statement : statements) {
            expected.push_back("debug quorvex::db::clickhouse: Executing: " + statement);
            expected.push_back("debug quorvex::db::clickhouse: Executed successfully");
        }
        EXPECT_THAT(log.lines(), ElementsAreArray(expected));
    }

    // All three tables are plain MergeTree on one node, and each column has its declared type in
    // declared order.
    EXPECT_EQ(gateway.query("SELECT name, engine FROM system.tables WHERE database = 'hist' ORDER BY name"),
              "height_datums\tMergeTree\nposition_data\tMergeTree\nraw_bin_data\tMergeTree\n");
    EXPECT_EQ(gateway.query("SELECT table, groupArray(concat(name, ' ', type)) FROM "
                            "(SELECT table, name, type FROM system.columns WHERE database = 'hist' "
                            "ORDER BY table, position) GROUP BY table ORDER BY table"),
              "height_datums\t['mac UInt64','ts Int64','height Float32']\n"
              "position_data\t['mac UInt64','ts Int64','located_by UInt8','reliability UInt8','sos UInt8',"
              "'battery UInt8','area UInt16','fence UInt16','latitude Float64','longitude Float64','height Float32',"
              "'speed Float32','custom_data Array(Float32)']\n"
              "raw_bin_data\t['dt DateTime64(3, \\'UTC\\')','tag String','data Array(UInt8)']\n");
    // The regex keeps the TTL clause up to the next "S", leaving out the settings that follow it
    // in the engine's definition. toIntervalDay(90) shows that the URL's ttl reached each table.
    const auto definitions = gateway.query(
        "SELECT partition_key, sorting_key, extract(create_table_query, 'TTL [^S]*') FROM system.tables "
        "WHERE database = 'hist' ORDER BY name");
    EXPECT_EQ(definitions,
              "toYYYYMM(toDateTime(ts / 1000))\tmac, ts\tTTL toDateTime(ts / 1000) + toIntervalDay(90) \n"
              "toYYYYMM(toDateTime(ts / 1000))\tmac, ts\tTTL toDateTime(ts / 1000) + toIntervalDay(90) \n"
              "toYYYYMM(dt)\ttag, dt\tTTL toDateTime(dt) + toIntervalDay(90) \n");

    // A second start against the existing store changes nothing and fails nothing.
    test::LogLines again({"quorvex::db::clickhouse"});
    // Every statement is guarded by IF NOT EXISTS, so a repeat run logs no error lines.
    run_async(run_schema(client, statements));
    EXPECT_THAT(again.matching("error"), IsEmpty());
}

// Against a server with no cluster named "default", each of the seven statements fails with code
// 701. run_schema logs the error and carries on to the next statement.
TEST(ClickHouseSchema, ClusterScriptOnAServerWithoutTheClusterLogsEachFailureAndGoesOn) {
    test::ClickHouseGateway gateway;
    const auto client = client_for(gateway);
    auto uri = read_clickhouse_uri(gateway.url() + "/hist?cluster=default");
    ASSERT_TRUE(uri);
    const auto statements = schema_statements(schema_script(*uri));
    ASSERT_THAT(statements, SizeIs(7));

    test::LogLines log({"quorvex::db::clickhouse"});
    run_async(run_schema(client, statements));
    const auto lines = log.lines();
    // Each statement gives exactly two lines, its "Executing" line and its failure, at positions
    // 2*i and 2*i+1.
    ASSERT_THAT(lines, SizeIs(14));
    for (std::size_t i = 0; i < statements.size(); ++i) {
        EXPECT_EQ(lines[2 * i], "debug quorvex::db::clickhouse: Executing: " + statements[i]);
        EXPECT_THAT(lines[2 * i + 1],
                    AllOf(StartsWith("error quorvex::db::clickhouse: Failed to execute: Code: 701. DB::Exception: "),
                          HasSubstr("(CLUSTER_DOESNT_EXIST)")));
    }
    // Even CREATE DATABASE carries ON CLUSTER, so nothing is created.
    EXPECT_EQ(gateway.query("SELECT count() FROM system.databases WHERE name = 'hist'"), "0\n");
}

TEST(ClickHouseInsert, RowsReadBackValueByValue) {
    test::ClickHouseGateway gateway;
    create_schema(client_for(gateway), gateway.url() + "/hist");
    const auto client = client_for(gateway, "default", "", "hist");
    // Recent times: the tables drop rows older than their retention at once.
    const std::int64_t now = now_ms();

    // The rows hold edge values: the largest 64-bit mac, 255 and 65535 in the small integer
    // columns, -0.0f, a NaN height, the largest float in an array, and an empty array.
    std::vector<PositionData> positions(3);
    positions[0] = PositionData{1, now, 1, 3, 0, 100, 7, 0, 22.596192358944826, 113.87007494845723, 1.1f, 0.0f, {}};
    positions[1] =
        PositionData{18446744073709551615u,        now + 1, 34, 255, 1, 0, 65535, 65535, -90.0, -180.0, -0.0f, 123.5f,
                     {1.5f, -2.25f, 3.4028235e38f}};
    positions[2] = PositionData{2, now + 2, 21, 2, 0, 55, 1, 2, 0.1, 0.2, std::nanf(""), 1e-7f, {0.3f}};
    RowBuffer<PositionData> position_rows;
    for (const auto& pd : positions) position_rows.push(pd);

    const auto received =
        std::chrono::system_clock::time_point(std::chrono::milliseconds(now)) + std::chrono::microseconds(999);
    RowBuffer<RawBinData> raw_rows;
    raw_rows.push(RawBinData{received, "UDP 127.0.0.1:9000", {0x7E, 0x00, 0xFF, 0x0A}});
    raw_rows.push(RawBinData{received + std::chrono::milliseconds(1), "TCP 设备", {}});

    RowBuffer<HeightDatumValue> height_rows;
    height_rows.push(HeightDatumValue{42, now, 0.3f});

    // Each flush logs one info line naming its table and row count, in flush order.
    test::LogLines log({"quorvex::db::structs"});
    run_async(flush_rows(position_rows, client, kPositionDataFlush));
    run_async(flush_rows(raw_rows, client, kRawBinDataFlush));
    run_async(flush_rows(height_rows, client, kHeightDatumValuesFlush));
    EXPECT_THAT(log.lines(), ElementsAre("info quorvex::db::structs: Inserted position data: 3 rows",
                                         "info quorvex::db::structs: Inserted raw bin data: 2 rows",
                                         "info quorvex::db::structs: Inserted height datum values: 1 rows"));

    // Reading back in ts order lines the rows up with the positions vector, since the ts values
    // are now, now+1 and now+2.
    auto read = run_async(client.query<PositionData>("SELECT ?fields FROM position_data ORDER BY ts"));
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_THAT(*read, SizeIs(3));
    for (std::size_t i = 0; i < 3; ++i) expect_same((*read)[i], positions[i]);

    // The engine's own text of the same rows: columns landed where they belong.
    EXPECT_EQ(gateway.query("SELECT mac, ts - " + std::to_string(now) +
                            ", located_by, reliability, sos, battery, area, fence, latitude, longitude, height, "
                            "speed, custom_data FROM hist.position_data ORDER BY ts"),
              "1\t0\t1\t3\t0\t100\t7\t0\t22.596192358944826\t113.87007494845723\t1.1\t0\t[]\n"
              "18446744073709551615\t1\t34\t255\t1\t0\t65535\t65535\t-90\t-180\t-0\t123.5\t[1.5,-2.25,3.4028235e38]\n"
              "2\t2\t21\t2\t0\t55\t1\t2\t0.1\t0.2\tnan\t1e-7\t[0.3]\n");

    // HistoryItem reads its own subset of position_data's columns, and the mac filter selects the
    // first row.
    auto history = run_async(client.query<HistoryItem>("SELECT ?fields FROM position_data WHERE mac = 1"));
    ASSERT_TRUE(history) << history.error().message;
    ASSERT_THAT(*history, SizeIs(1));
    EXPECT_EQ((*history)[0].longitude, 113.87007494845723);
    EXPECT_EQ((*history)[0].latitude, 22.596192358944826);
    EXPECT_EQ((*history)[0].battery, 100);

    auto raw = run_async(client.query<RawBinData>("SELECT ?fields FROM raw_bin_data ORDER BY dt"));
    ASSERT_TRUE(raw) << raw.error().message;
    ASSERT_THAT(*raw, SizeIs(2));
    EXPECT_EQ((*raw)[0].dt, std::chrono::system_clock::time_point(std::chrono::milliseconds(now)));
    EXPECT_EQ((*raw)[0].tag, "UDP 127.0.0.1:9000");
    EXPECT_THAT((*raw)[0].data, ElementsAre(0x7E, 0x00, 0xFF, 0x0A));
    EXPECT_EQ((*raw)[1].tag, "TCP 设备");
    EXPECT_THAT((*raw)[1].data, IsEmpty());
    // hex of the data bytes shows them stored unchanged. The empty array gives an empty hex field,
    // and the non-ASCII tag text survives.
    EXPECT_EQ(gateway.query("SELECT toUnixTimestamp64Milli(dt) - " + std::to_string(now) +
                            ", tag, hex(arrayStringConcat(arrayMap(b -> char(b), data))) "
                            "FROM hist.raw_bin_data ORDER BY dt"),
              "0\tUDP 127.0.0.1:9000\t7E00FF0A\n1\tTCP 设备\t\n");

    auto heights = run_async(client.query<HeightDatumValue>("SELECT ?fields FROM height_datums"));
    ASSERT_TRUE(heights) << heights.error().message;
    ASSERT_THAT(*heights, SizeIs(1));
    EXPECT_EQ((*heights)[0].mac, 42u);
    EXPECT_EQ((*heights)[0].ts, now);
    EXPECT_EQ((*heights)[0].height, 0.3f);
}

// The flush logs a single line for all the rows, so the whole batch goes in as one insert.
TEST(ClickHouseInsert, ABatchLargerThanAChunkIsOneInsert) {
    test::ClickHouseGateway gateway;
    create_schema(client_for(gateway), gateway.url() + "/hist");
    const auto client = client_for(gateway, "default", "", "hist");
    const std::int64_t now = now_ms();
    RowBuffer<PositionData> rows;
    // The sums are 0+1+…+39999 = 39999·40000/2 = 799980000. custom_data[10], the last element
    // since ClickHouse arrays start at 1, also holds i, so its sum is the same.
    constexpr int count = 40000;  // about 4 MB of rows
    for (int i = 0; i < count; ++i) {
        rows.push(PositionData{static_cast<std::uint64_t>(i), now + i, 1, 0, 0, 0, 0, 0, 22.5, 113.5, 1.0f, 0.0f,
                               std::vector<float>(10, static_cast<float>(i))});
    }
    test::LogLines log({"quorvex::db::structs"});
    run_async(flush_rows(rows, client, kPositionDataFlush));
    EXPECT_THAT(log.lines(), ElementsAre("info quorvex::db::structs: Inserted position data: 40000 rows"));
    EXPECT_EQ(gateway.query("SELECT count(), sum(mac), sum(custom_data[10]) FROM hist.position_data"),
              "40000\t799980000\t799980000\n");
}

// Each flush takes its rows out of the buffer even when the insert fails, so the row pushed during
// the outage is lost. The next flush carries only its own row.
TEST(ClickHouseInsert, AnOutageLosesOnlyItsOwnRows) {
    test::ClickHouseGateway gateway;
    create_schema(client_for(gateway), gateway.url() + "/hist");
    const auto client = client_for(gateway, "default", "", "hist");
    const std::int64_t now = now_ms();
    RowBuffer<HeightDatumValue> rows;
    test::LogLines log({"quorvex::db::structs"});

    rows.push(HeightDatumValue{1, now, 1.0f});
    run_async(flush_rows(rows, client, kHeightDatumValuesFlush));

    // While the server is down, the second flush fails at connecting, and its error line names the
    // refused port.
    gateway.stop();
    rows.push(HeightDatumValue{2, now, 2.0f});
    run_async(flush_rows(rows, client, kHeightDatumValuesFlush));

    // The client's kept connection died with the old server; a new one is made.
    gateway.start();
    rows.push(HeightDatumValue{3, now, 3.0f});
    run_async(flush_rows(rows, client, kHeightDatumValuesFlush));

    const auto port = std::to_string(gateway.port());
    EXPECT_THAT(log.lines(),
                ElementsAre("info quorvex::db::structs: Inserted height datum values: 1 rows",
                            "error quorvex::db::structs: Failed to create height datum values inserter: connect "
                            "127.0.0.1:" +
                                port + ": Connection refused",
                            "info quorvex::db::structs: Inserted height datum values: 1 rows"));
    // Only macs 1 and 3 reach the table.
    EXPECT_EQ(gateway.query("SELECT groupArray(mac) FROM (SELECT mac FROM hist.height_datums ORDER BY mac)"),
              "[1,3]\n");
}

// The client names the database "missing", which never exists. Opening the insert succeeds and the
// server's refusal shows up only when the insert is ended, as a single error line.
TEST(ClickHouseInsert, ARefusedInsertFailsAtItsEnd) {
    test::ClickHouseGateway gateway;
    const auto client = client_for(gateway, "default", "", "missing");
    RowBuffer<PositionData> rows;
    PositionData row;
    row.mac = 1;
    row.ts = now_ms();
    row.located_by = 1;
    rows.push(row);
    test::LogLines log({"quorvex::db::structs"});
    run_async(flush_rows(rows, client, kPositionDataFlush));
    const auto lines = log.lines();
    ASSERT_THAT(lines, SizeIs(1));
    EXPECT_THAT(lines[0],
                AllOf(StartsWith("error quorvex::db::structs: Failed to end position data insert: Code: 81. "),
                      HasSubstr("(UNKNOWN_DATABASE)")));
}

// The server is down at first. wait_until_ready keeps retrying, so the future is still pending
// after 1.5 s and completes once the server starts.
TEST(ClickHouseReadiness, WaitsSilentlyUntilTheServerAnswers) {
    test::ClickHouseGateway gateway;
    gateway.stop();
    const auto client = client_for(gateway);
    test::LogLines log({"quorvex::db::clickhouse"});
    const auto started = std::chrono::steady_clock::now();
    auto waiting = boost::asio::co_spawn(test::test_io(), wait_until_ready(client), boost::asio::use_future);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    gateway.start();
    // The wait ends through retrying alone; the 30 s bound only keeps a hang from blocking the
    // suite.
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The first try failed at once, the next came 3 seconds later.
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2900));
    // Only debug lines, one per failed try.
    EXPECT_THAT(log.lines(), ::testing::Each("debug quorvex::db::clickhouse: Waiting for ClickHouse to be ready: "
                                             "connect 127.0.0.1:" +
                                             std::to_string(gateway.port()) + ": Connection refused"));
    // Each() holds vacuously for an empty list, so at least one failed try must also have been
    // logged.
    EXPECT_THAT(log.lines(), ::testing::Not(IsEmpty()));
}

}  // namespace
}  // namespace quorvex::db
