// The history sinks as the process sets them up once: the database URI's
// parts, then every record through the entry points to the real ClickHouse
// engine and the real broker. The switches are process-wide and set once, so
// the whole road is one test, which ends them again before its stores go.
#include "db/sinks.hpp"

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/clickhouse.hpp"
#include "db/mqtt.hpp"
#include "support/async_run.hpp"
#include "support/clickhouse_gateway.hpp"
#include "support/log_lines.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/server_parts.hpp"

namespace quorvex::db {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
using test::run_async;

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Waits until the engine's answer to `sql` is `expected`.
std::string eventually(const test::ClickHouseGateway& gateway, const std::string& sql, const std::string& expected) {
    std::string got;
    for (int i = 0; i < 100; ++i) {
        got = gateway.query(sql);
        if (got == expected) break;
        std::this_thread::sleep_for(100ms);
    }
    return got;
}

TEST(HistorySinks, TheDatabaseUriStartsItsStoresAndEveryRecordReachesThem) {
    // No store yet: the entry points keep nothing.
    run_async(send_raw_data(RawBinData{std::chrono::system_clock::now(), "early", {1}}));
    run_async(send_height_datums_value(HeightDatumValue{1, now_ms(), 1.0f}));
    EXPECT_THAT(raw_bin_data_buffer().take(), IsEmpty());
    EXPECT_THAT(height_datum_values_buffer().take(), IsEmpty());
    ASSERT_EQ(clickhouse_client(), nullptr);
    ASSERT_EQ(redirector(), nullptr);

    test::ClickHouseGateway gateway;
    test::MosquittoBroker broker;
    test::TopicRecorder recorder(broker.port(), "site/history");
    test::LogLines log({"quorvex::db::clickhouse", "quorvex::db::structs", "quorvex::db::mqtt"});
    // The flush tasks and the redirect end before the log capture and the stores.
    test::SinksStop sinks_stop;

    const std::string clickhouse = "clickhouse://127.0.0.1:" + std::to_string(gateway.port());
    const std::string mqtt = "redirect+mqtt://127.0.0.1:" + std::to_string(broker.port());
    const std::string uri = "|redirect+tcp://127.0.0.1:1| " + clickhouse + "/ignored|" + clickhouse +
                            "/hist?itv=100&ttl=7&keep=1|" + mqtt +
                            "?topic=site/history&raw_data=false&client_id=sinks-test|" + mqtt +
                            "?topic=elsewhere|REDIRECT+MQTT://127.0.0.1:1|";
    auto started = run_async(db_init(uri));
    ASSERT_TRUE(started) << started.error().message;

    ASSERT_NE(clickhouse_client(), nullptr);
    EXPECT_EQ(clickhouse_client()->database(), "hist");
    ASSERT_NE(redirector(), nullptr);
    EXPECT_EQ(redirector()->topic(), "site/history");
    EXPECT_FALSE(redirector()->raw_data());

    const auto port = std::to_string(gateway.port());
    const auto lines = log.lines();
    EXPECT_EQ(lines.front(), "info quorvex::db::clickhouse: Connecting to ClickHouse at http://127.0.0.1:" + port +
                                 "/?keep=1 with cluster None and db hist");
    EXPECT_THAT(lines, Contains("info quorvex::db::clickhouse: ClickHouse initialized successfully"));
    EXPECT_THAT(lines, Contains("info quorvex::db::mqtt: Connecting to MQTT broker at (\"127.0.0.1\", " +
                                std::to_string(broker.port()) + ")"));
    EXPECT_THAT(lines, Contains("warning quorvex::db::mqtt: A redirect to MQTT is set up already; ignoring the "
                                "further redirect+mqtt:// part"));
    EXPECT_THAT(log.matching("error"), IsEmpty());
    EXPECT_EQ(gateway.query("SELECT name FROM system.tables WHERE database = 'hist' ORDER BY name"),
              "height_datums\nposition_data\nraw_bin_data\n");
    ASSERT_TRUE(log.wait_for("Redirector connected to MQTT broker", 1, 10s));

    const std::int64_t now = now_ms();
    PositionData reused;  // kind 0: the cached position used again
    reused.mac = 5;
    reused.ts = now;
    reused.latitude = 22.5;
    reused.longitude = 113.5;
    reused.height = 2.0f;
    reused.speed = 0.0f;
    PositionData located = reused;
    located.located_by = 21;
    located.ts = now + 1;
    located.custom_data = {0.5f};
    run_async(send_raw_data(RawBinData{std::chrono::system_clock::now(), "UDP 127.0.0.1:5000", {0x7E, 0x7E}}));
    run_async(send_position_data(reused));
    run_async(send_position_data(located));
    run_async(send_height_datums_value(HeightDatumValue{9, now, 0.25f}));

    // Raw frames are off for this redirect; the kind-0 position is on the topic.
    ASSERT_TRUE(recorder.wait_for(3, 10s));
    EXPECT_THAT(recorder.messages(),
                ElementsAre(redirect_message("position", to_tree(std::vector{reused})),
                            redirect_message("position", to_tree(std::vector{located})),
                            redirect_message("height_datums", to_tree(std::vector{HeightDatumValue{9, now, 0.25f}}))));

    // ClickHouse has the raw frame and the located position, never the kind-0 one.
    EXPECT_EQ(eventually(gateway, "SELECT tag, data FROM hist.raw_bin_data", "UDP 127.0.0.1:5000\t[126,126]\n"),
              "UDP 127.0.0.1:5000\t[126,126]\n");
    EXPECT_EQ(eventually(gateway, "SELECT mac, located_by, custom_data FROM hist.position_data", "5\t21\t[0.5]\n"),
              "5\t21\t[0.5]\n");
    EXPECT_EQ(eventually(gateway, "SELECT mac, height FROM hist.height_datums", "9\t0.25\n"), "9\t0.25\n");
    EXPECT_TRUE(log.wait_for("info quorvex::db::structs: Inserted position data: 1 rows", 1, 5s));

    // An outage costs the rows it holds, not the flush task.
    gateway.stop();
    located.mac = 6;
    run_async(send_position_data(located));
    ASSERT_TRUE(log.wait_for("error quorvex::db::structs: Failed to create position data inserter: connect 127.0.0.1:" +
                                 port + ": Connection refused",
                             1, 5s));
    gateway.start();
    located.mac = 7;
    run_async(send_position_data(located));
    EXPECT_EQ(
        eventually(gateway, "SELECT groupArray(mac) FROM (SELECT mac FROM hist.position_data ORDER BY mac)", "[5,7]\n"),
        "[5,7]\n");
}

TEST(HistorySinks, AClickHouseUrlThatDoesNotParseStopsTheStart) {
    auto started = run_async(db_init("redirect+tcp://x|clickhouse://127.0.0.1:99999/hist"));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message, "invalid ClickHouse URL: invalid port number");
}

}  // namespace
}  // namespace quorvex::db
