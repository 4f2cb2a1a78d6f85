// Height datums against a real Redis: loading the list with the deltas laid
// over it, replacing it, the correction of other heights, and a datum's own
// report, whose height row is read off the redirect topic of a real broker.
#include "height_datum/height_datum.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <gtest/gtest.h>

#include "db/mqtt.hpp"
#include "db/sinks.hpp"
#include "json/codec.hpp"
#include "redis/client/pool.hpp"
#include "support/async_run.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/redis_server.hpp"
#include "support/server_parts.hpp"

namespace quorvex::height_datum {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::RedisServer;
using test::RedisServerOptions;
using test::run_async;
using namespace std::chrono_literals;

// A quiet NaN stands for a height or delta that is no number; the delta record writes it as null,
// and the update, the load and the correction each refuse or skip it.
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// Builds a datum in the record's field order: mac, name, position (latitude, longitude, height),
// delta, timestamp. The name and time default, so most cases give only place, height and delta.
HeightDatum datum(std::uint64_t mac, double latitude, double longitude, double height, float delta,
                  std::int64_t timestamp = 0, std::string name = "") {
    return HeightDatum{mac, std::move(name), db::Position3d{latitude, longitude, height}, delta, timestamp};
}

// Wall-clock milliseconds since the epoch. Taken before an update, it is a lower bound for the
// time the update stamps on the delta itself.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Each test gets its own Redis server, a pool of two RESP3 connections and a store under the "qv"
// prefix, so the keys read qv:height_datums and qv:height_datum_delta. The datum table and the
// correction switch are process-wide, which is why both hooks reset them.
class HeightDatums : public ::testing::Test {
protected:
    // Options reach the server so that a derived fixture can start Redis with extra arguments.
    explicit HeightDatums(RedisServerOptions options = {}) : server(std::move(options)) {}
    // Empties the process-wide table so that no datum of an earlier test is seen.
    void SetUp() override { install_height_datums({}); }
    // Empties the table and switches correction off again, so that the tests without this fixture
    // start from the same state.
    void TearDown() override {
        install_height_datums({});
        set_height_datum_correction(false);
    }

    // Declared before the pool and the store, so the server is started first and stopped last.
    RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    redis::Store store{pool, "qv"};
};

class RefusingDatumStore : public HeightDatums {
protected:
    // With one replica required and none attached, Redis refuses every write with NOREPLICAS while
    // reads still work.
    RefusingDatumStore() : HeightDatums(RedisServerOptions::with_args({"--min-replicas-to-write", "1"})) {}
};

// The object form writes the fields in declaration order, and the reader also takes the positional
// array form. Both inputs below read back as the same datum.
TEST(HeightDatumRecords, JsonForms) {
    const HeightDatum d = datum(7, 22.5, 113.9, 12.25, 0.5f, 1700, "gate");
    EXPECT_EQ(json::to_json(d),
              R"({"mac":7,"name":"gate","position":{"latitude":22.5,"longitude":113.9,"height":12.25},)"
              R"("delta":0.5,"timestamp":1700})");
    // A NaN delta is written as null.
    EXPECT_EQ(json::to_json(HeightDatumDelta{kNaNf, 3}), R"({"delta":null,"timestamp":3})");
    // The array form, and other keys skipped.
    auto read = json::from_json<std::vector<HeightDatum>>(
        R"([[7,"gate",{"latitude":22.5,"longitude":113.9,"height":12.25},0.5,1700],)"
        R"({"timestamp":1700,"x":1,"delta":0.5,"position":[22.5,113.9,12.25],"name":"gate","mac":7}])");
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_THAT(*read, ElementsAre(d, d));
    // What does not read.
    for (const char* bad : {R"({"mac":7,"name":"","position":{"latitude":1,"longitude":2,"height":3},"delta":null,"timestamp":1})",
                            R"({"mac":7,"name":"","position":{"latitude":1,"longitude":2},"delta":1,"timestamp":1})",
                            R"({"mac":7,"mac":8,"name":"","position":[1,2,3],"delta":1,"timestamp":1})",
                            R"({"mac":-7,"name":"","position":[1,2,3],"delta":1,"timestamp":1})",
                            R"([7,"",[1,2,3],1])", R"({"mac":7})", R"("7")"}) {
        // In order, these are refused: a null delta, a position without height, a repeated key, a
        // negative mac, an array one field short, a lone mac and a bare string.
        SCOPED_TRACE(bad);
        EXPECT_FALSE(json::from_json<HeightDatum>(bad));
    }
    // The delta must be a JSON number; a string holding one is refused.
    EXPECT_FALSE(json::from_json<HeightDatumDelta>(R"({"delta":"1","timestamp":1})"));
}

TEST_F(HeightDatums, LoadLaysTheStoredDeltasOverTheList) {
    // Nothing stored, or nothing readable: the table stays as it was.
    const HeightDatumMap before = index_height_datums({datum(99, 0, 0, 0, 1)});
    // A table holding only datum 99: any load that did install something would replace it.
    install_height_datums(before);
    // Nothing stored under either key: the load leaves the table alone.
    run_async(load_height_datums(store));
    EXPECT_EQ(*HEIGHT_DATUM_TABLE.load(), before);
    // Not JSON, an array of incomplete records, and an object where a list belongs: none of them
    // changes the table.
    for (const char* text : {"not json", R"([{"mac":1}])", R"({"mac":1})"}) {
        server.cli({"SET", "qv:height_datums", text});
        run_async(load_height_datums(store));
        EXPECT_EQ(*HEIGHT_DATUM_TABLE.load(), before) << text;
    }
    // A store error ends the load: the list under a key of the wrong type, then the deltas.
    server.cli({"DEL", "qv:height_datums"});
    // A hash where a string belongs makes the read fail with a type error, and the load ends
    // before the table is touched.
    server.cli({"HSET", "qv:height_datums", "a", "b"});
    run_async(load_height_datums(store));
    EXPECT_EQ(*HEIGHT_DATUM_TABLE.load(), before);
    server.cli({"DEL", "qv:height_datums"});
    // Four datums with deltas 0.1 to 0.4 and times 100 to 400, so each can be told apart once
    // deltas are laid over it.
    const std::vector<HeightDatum> list{datum(1, 22.5, 113.9, 10, 0.1f, 100), datum(2, 22.6, 113.9, 20, 0.2f, 200),
                                        datum(3, 22.7, 113.9, 30, 0.3f, 300), datum(4, 22.8, 113.9, 40, 0.4f, 400)};
    server.cli({"SET", "qv:height_datums", json::to_json(list)});
    // A good list with an unreadable delta hash is still not installed: the load needs both reads
    // to succeed.
    server.cli({"SET", "qv:height_datum_delta", "x"});
    run_async(load_height_datums(store));
    EXPECT_EQ(*HEIGHT_DATUM_TABLE.load(), before);
    server.cli({"DEL", "qv:height_datum_delta"});

    // Datum 1 has a delta stored, 2 none, 3 one written as null, 4 one that is no record.
    server.cli({"HSET", "qv:height_datum_delta", "1", R"({"delta":1.5,"timestamp":1000})", "3",
                R"({"delta":null,"timestamp":3000})", "4", "[4]"});
    // Only datum 1 takes its stored delta (1.5 at 1000). Datum 2 has no entry, datum 3's null
    // record and datum 4's "[4]" are skipped, so those three keep the list's own delta and time.
    run_async(load_height_datums(store));
    auto table = HEIGHT_DATUM_TABLE.load();
    std::vector<HeightDatum> expected = list;
    expected[0].delta = 1.5f;
    expected[0].timestamp = 1000;
    EXPECT_EQ(list_height_datums(*table), expected);
}

TEST_F(HeightDatums, ReplaceKeepsKnownDeltasAndStoresTheList) {
    // The table already knows datum 1 with delta 1.5 at time 1000.
    install_height_datums(index_height_datums({datum(1, 22.5, 113.9, 10, 1.5f, 1000)}));
    // Datum 1 is known: its delta and time stay whatever the request says; 2 is new; 2 twice: the later counts.
    std::vector<HeightDatum> request{datum(1, 22.5, 113.9, 11, 9.0f, 9), datum(2, 22.6, 113.9, 20, 0.2f, 200, "a"),
                                     datum(2, 22.6, 113.9, 21, 0.3f, 300, "b")};
    // Datum 1 is sent with delta 9 at time 9 and height 11. The height is kept, but the delta and
    // time come from the table. Mac 2 comes twice, with names "a" and "b".
    ASSERT_TRUE(run_async(replace_height_datums(store, request)));
    std::vector<HeightDatum> stored = request;
    stored[0].delta = 1.5f;
    stored[0].timestamp = 1000;
    // The stored list keeps all three entries as requested, the duplicate included, with only
    // datum 1's delta and time swapped.
    EXPECT_EQ(server.cli({"GET", "qv:height_datums"}), json::to_json(stored));
    // The table holds one datum per mac, and the later mac 2 ("b", height 21) wins.
    EXPECT_EQ(list_height_datums(), (std::vector<HeightDatum>{stored[0], stored[2]}));

    // An empty request empties the table and stores an empty JSON array.
    ASSERT_TRUE(run_async(replace_height_datums(store, {})));
    EXPECT_TRUE(HEIGHT_DATUM_TABLE.load()->empty());
    EXPECT_EQ(server.cli({"GET", "qv:height_datums"}), "[]");
}

// The write is refused, yet the table already holds the new list. The error carries Redis's
// NOREPLICAS text, and the list key was never created.
TEST_F(RefusingDatumStore, ReplaceReportsTheStoreErrorWithTheTableReplaced) {
    auto replaced = run_async(replace_height_datums(store, {datum(5, 0, 0, 0, 1)}));
    ASSERT_FALSE(replaced);
    EXPECT_NE(replaced.error().message.find("NOREPLICAS"), std::string::npos) << replaced.error().message;
    EXPECT_EQ(list_height_datums().size(), 1u);
    EXPECT_EQ(server.cli({"EXISTS", "qv:height_datums"}), "0");
}

TEST_F(HeightDatums, DeltaUpdatesReachTheTableAndTheHash) {
    install_height_datums(index_height_datums({datum(1, 22.5, 113.9, 10, 1.5f, 1000)}));
    // Read before the call, so the stamped time must be at or after it.
    const std::int64_t before = now_ms();
    ASSERT_TRUE(run_async(update_height_datum_delta(store, 1, 0.25f)));
    const HeightDatum updated = HEIGHT_DATUM_TABLE.load()->at(1);
    EXPECT_EQ(updated.delta, 0.25f);
    EXPECT_GE(updated.timestamp, before);
    // The hash entry carries the same time as the table, written as a delta record.
    EXPECT_EQ(server.cli({"HGET", "qv:height_datum_delta", "1"}),
              json::to_json(HeightDatumDelta{0.25f, updated.timestamp}));
    // A device no longer in the table still gets its hash entry.
    ASSERT_TRUE(run_async(update_height_datum_delta(store, 2, -1.0f)));
    EXPECT_FALSE(HEIGHT_DATUM_TABLE.load()->contains(2));
    EXPECT_NE(server.cli({"HGET", "qv:height_datum_delta", "2"}), "");
    // No NaN in memory and no null in the hash.
    EXPECT_FALSE(run_async(update_height_datum_delta(store, 1, kNaNf)));
    EXPECT_EQ(HEIGHT_DATUM_TABLE.load()->at(1), updated);
    EXPECT_EQ(server.cli({"HGET", "qv:height_datum_delta", "1"}),
              json::to_json(HeightDatumDelta{0.25f, updated.timestamp}));
}

// The corrected height is the given height minus the nearest datum's delta. With 10 given: near
// (1.5) gives 8.5, far (-2) gives 12, twin (7) gives 3. With a single datum no distance is needed.
// With several datums and no place, nothing is chosen.
TEST(HeightDatumCorrection, NearestDatumWhenSwitchedOn) {
    db::PositionData pd;
    pd.latitude = 22.5;
    pd.longitude = 113.9;
    pd.height = 0;
    db::PositionData no_height = pd;
    no_height.height = kNaNf;
    db::PositionData nowhere = pd;
    nowhere.latitude = std::nan("");
    const HeightDatum near = datum(1, 22.5, 113.9001, 0, 1.5f);
    const HeightDatum far = datum(2, 22.6, 113.9, 0, -2.0f);
    const HeightDatum twin = datum(0, 22.5, 113.9001, 0, 7.0f);  // where datum 1 is, earlier in the table
    // Holds the position by reference; the three positions above outlive the array.
    const struct {
        const char* what;
        bool on;
        std::vector<HeightDatum> datums;
        const db::PositionData& position;
        std::optional<float> height;
    } cases[] = {
        {"switched off", false, {near}, pd, std::nullopt},
        {"no datum", true, {}, pd, std::nullopt},
        {"one datum, however far", true, {far}, pd, 12.0f},
        {"the position's own height is no number", true, {near}, no_height, std::nullopt},
        {"one datum, no place needed", true, {near}, nowhere, 8.5f},
        {"the nearest of several", true, {far, near}, pd, 8.5f},
        {"equal distances: the first in the table's order", true, {near, far, twin}, pd, 3.0f},
        {"no place, several datums", true, {far, near}, nowhere, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Correction and the table are process-wide, so each case sets both before applying.
        set_height_datum_correction(c.on);
        install_height_datums(index_height_datums(c.datums));
        EXPECT_EQ(apply_height_datum(c.position, 10.0f), c.height);
    }
    // This test has no fixture teardown, so it restores the global state itself.
    set_height_datum_correction(false);
    install_height_datums({});
}

TEST_F(HeightDatums, ADatumsReportSendsItsHeightRowAndSetsItsDelta) {
    // A real broker, and a recorder subscribed to the topic before the sink starts, so no row is
    // missed.
    test::MosquittoBroker broker;
    test::TopicRecorder recorder(broker.port(), "site/heights");
    test::SinksStop sinks_stop;
    auto started = run_async(
        db::db_init("redirect+mqtt://127.0.0.1:" + std::to_string(broker.port()) + "?topic=site/heights&client_id=hd"));
    ASSERT_TRUE(started) << started.error().message;
    // Datum 7 is recorded at height 12.25 with delta 0.
    install_height_datums(index_height_datums({datum(7, 22.5, 113.9, 12.25, 0, 5)}));

    // Not a datum: nothing happens.
    EXPECT_FALSE(run_async(handle_datum_station(store, 8, 1000, 3.0f)));
    // A datum recorded at 12.25 reporting 12.75: delta 0.5.
    EXPECT_TRUE(run_async(handle_datum_station(store, 7, 2000, 12.75f)));
    // Worked: 12.75 reported minus 12.25 recorded gives a delta of 0.5. The row carries mac 7,
    // time 2000 and the reported height.
    ASSERT_TRUE(recorder.wait_for(1, 10s));
    EXPECT_EQ(recorder.messages()[0],
              db::redirect_message("height_datums", db::to_tree(std::vector{db::HeightDatumValue{7, 2000, 12.75f}})));
    const HeightDatum set = HEIGHT_DATUM_TABLE.load()->at(7);
    EXPECT_EQ(set.delta, 0.5f);
    // The hash record carries the same time the table was given.
    EXPECT_EQ(server.cli({"HGET", "qv:height_datum_delta", "7"}), json::to_json(HeightDatumDelta{0.5f, set.timestamp}));

    // A height that is no number: still the datum's report and its row, but the delta stays.
    EXPECT_TRUE(run_async(handle_datum_station(store, 7, 3000, kNaNf)));
    ASSERT_TRUE(recorder.wait_for(2, 10s));
    EXPECT_EQ(recorder.messages()[1],
              db::redirect_message("height_datums", db::to_tree(std::vector{db::HeightDatumValue{7, 3000, kNaNf}})));
    EXPECT_EQ(HEIGHT_DATUM_TABLE.load()->at(7), set);
    EXPECT_EQ(server.cli({"HGET", "qv:height_datum_delta", "7"}), json::to_json(HeightDatumDelta{0.5f, set.timestamp}));
    // Exactly two rows: mac 8, being no datum, sent none.
    EXPECT_EQ(recorder.messages().size(), 2u);
}

}  // namespace
}  // namespace quorvex::height_datum
