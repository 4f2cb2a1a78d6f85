// Fast switches: their stored JSON form, the detection table, and the store
// that changes the table only when Redis took the list (against a real server;
// one that wants replicas it does not have refuses every write).
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "locator/fast_switch.hpp"
#include "locator/fast_switch_store.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"

namespace quorvex::locator {
namespace {

using Beacons = std::optional<std::vector<db::RssiBeacon>>;

// Builds a switch whose locate mode (21) and position (22.5, 113.8, 1.5) are fixed, so the tests
// vary only id, beacons and threshold. The beacons vector is taken by value and moved in.
FastSwitch rule(std::uint16_t id, std::vector<std::uint64_t> beacons, std::int8_t threshold) {
    FastSwitch s;
    s.id = id;
    s.locate_mode = 21;
    s.beacons = std::move(beacons);
    s.threshold = threshold;
    s.position = db::Position3d{22.5, 113.8, 1.5};
    return s;
}

// Keys the reader does not know are kept and written back after id, locate_mode, beacons,
// threshold and position, in key order ("a" before "z"). A position given as a three-element array
// comes back as an object, whole numbers gain ".0", and the largest u64 beacon survives unchanged.
TEST(FastSwitchJson, KeptKeysComeBackSortedAfterTheFiveOwnKeys) {
    const std::string in =
        R"([ {"z": 1, "position": {"longitude": 113.8, "latitude": 22.5, "height": 3}, "threshold": -60,)"
        R"( "beacons": [1, 18446744073709551615], "a": {"k": [1, 2.5]}, "locate_mode": 21, "id": 7},)"
        R"( {"id": 8, "locate_mode": 1, "beacons": [], "position": [1, 2, 3]} ])";
    auto read = read_fast_switches(in);
    ASSERT_TRUE(read) << read.error().message;
    ASSERT_EQ(read->size(), 2u);
    EXPECT_EQ((*read)[1].threshold, 0);  // absent: only a beacon above 0 dBm can hit it
    const std::string written = write_fast_switches(*read);
    EXPECT_EQ(written,
              R"([{"id":7,"locate_mode":21,"beacons":[1,18446744073709551615],"threshold":-60,)"
              R"("position":{"latitude":22.5,"longitude":113.8,"height":3.0},"a":{"k":[1,2.5]},"z":1},)"
              R"({"id":8,"locate_mode":1,"beacons":[],"threshold":0,)"
              R"("position":{"latitude":1.0,"longitude":2.0,"height":3.0}}])");
    // Reading the written text gives records equal to the first read, so a write then read loses
    // nothing, kept keys included.
    auto again = read_fast_switches(written);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
}

// Each case pairs an input with the start of the error it must give; any one bad record, or a
// top-level map, refuses the whole list.
TEST(FastSwitchJson, OneBadRecordRefusesTheList) {
    const struct {
        std::string in, error;
    } cases[] = {
        {R"([{"id":1,"locate_mode":1,"beacons":[],"position":[1,2,3]},[1,1,[],0,[1,2,3]]])",
         "invalid type: sequence, expected struct FastSwitch"},
        {R"([3])", "invalid type: integer `3`, expected struct FastSwitch"},
        {R"([{"locate_mode":1,"beacons":[],"position":[1,2,3]}])", "missing field `id`"},
        {R"([{"id":1,"beacons":[],"position":[1,2,3]}])", "missing field `locate_mode`"},
        {R"([{"id":1,"locate_mode":1,"position":[1,2,3]}])", "missing field `beacons`"},
        {R"([{"id":1,"locate_mode":1,"beacons":[]}])", "missing field `position`"},
        {R"([{"id":1,"id":2,"locate_mode":1,"beacons":[],"position":[1,2,3]}])", "duplicate field `id`"},
        {R"([{"id":1,"locate_mode":1,"beacons":[],"threshold":128,"position":[1,2,3]}])",
         "invalid value: integer `128`, expected i8"},
        {R"([{"id":1,"locate_mode":1,"beacons":[-1],"position":[1,2,3]}])",
         "invalid value: integer `-1`, expected u64"},
        {R"([{"id":1,"locate_mode":1,"beacons":[],"position":[1,2]}])",
         "invalid length 2, expected struct Position3d with 3 elements"},
        {R"({"id":1})", "invalid type: map, expected a sequence"},
    };
    for (const auto& c : cases) {
        auto read = read_fast_switches(c.in);
        ASSERT_FALSE(read) << c.in;
        // rfind(c.error, 0) == 0 holds only when the message starts with the expected text, so the
        // reader may append more after it.
        EXPECT_EQ(read.error().message.rfind(c.error, 0), 0u) << c.in << ": " << read.error().message;
    }
}

TEST(FastSwitchDetection, OnlyTheFirstBeaconStrictlyAboveTheThresholdOfTheFirstSwitch) {
    // Beacon 11 is listed by switches 1 and 2 with different thresholds; switch 3 has threshold 0,
    // so only a positive reading can hit it.
    std::vector<FastSwitch> switches{rule(1, {10, 11}, -60), rule(2, {11, 12}, -80), rule(3, {13}, 0)};
    switches[0].extra["note"] = "lobby";
    const FastSwitchTable table(switches);
    // Battery is fixed at 80; only mac and rssi vary between cases.
    auto beacon = [](std::uint64_t mac, std::int8_t rssi) { return db::RssiBeacon{mac, 80, rssi}; };
    const struct {
        std::string what;
        Beacons beacons;
        std::optional<std::uint16_t> hit;
    } cases[] = {
        {"no list", std::nullopt, std::nullopt},
        {"empty list", std::vector<db::RssiBeacon>{}, std::nullopt},
        {"weak first, strong listed later", std::vector{beacon(10, -90), beacon(11, -40)}, std::nullopt},
        {"equal to the threshold", std::vector{beacon(10, -60)}, std::nullopt},
        {"one above it", std::vector{beacon(10, -59)}, 1},
        {"too weak for the first, strong enough for the second", std::vector{beacon(11, -70)}, 2},
        {"both hit: the earlier wins", std::vector{beacon(11, -50), beacon(10, -10)}, 1},
        {"no threshold: 0 dBm does not hit", std::vector{beacon(13, 0)}, std::nullopt},
        {"no threshold: 1 dBm hits", std::vector{beacon(13, 1)}, 3},
        {"listed nowhere", std::vector{beacon(99, 10)}, std::nullopt},
    };
    // Traced from the cases: only the report's first beacon is looked at, since beacon 11 at -40
    // listed second gives no hit. Among the switches listing that beacon, the first whose
    // threshold it strictly exceeds wins: beacon 11 at -70 misses switch 1 (-60) but beats switch
    // 2 (-80), so 2.
    for (const auto& c : cases) {
        auto hit = detect_fast_switch(table, 5, c.beacons);
        ASSERT_EQ(hit.has_value(), c.hit.has_value()) << c.what;
        if (hit) {
            EXPECT_EQ(hit->id, *c.hit) << c.what;
            EXPECT_EQ(*hit, switches[*c.hit - 1]) << c.what;  // a whole copy, kept keys included
        }
    }
    // An empty table gives no hit for any beacon.
    EXPECT_FALSE(detect_fast_switch(FastSwitchTable{}, 5, std::vector{beacon(10, 0)}));
    // A switch that names the beacon twice is still one switch.
    EXPECT_EQ(FastSwitchTable({rule(1, {10, 10}, -60)}).by_beacon.at(10).size(), 1u);
}

// The overload without a table reads the process-wide FAST_SWITCHES and logs each call's mac and
// beacon list at debug, "None" when the list is absent. The table is emptied again before the log
// is checked, so later tests start from an empty one.
TEST(FastSwitchDetection, LogsTheReportsBeaconsOrNone) {
    test::LogLines log({"quorvex::locator::fast_switch"});
    FAST_SWITCHES.store(FastSwitchTable({rule(1, {10}, -60)}));
    EXPECT_FALSE(detect_fast_switch(5, std::nullopt));
    // The mac is the largest u64 value, and the log prints it in full.
    auto hit = detect_fast_switch(18446744073709551615u, std::vector{db::RssiBeacon{10, 80, -59}});
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->id, 1);
    FAST_SWITCHES.store(FastSwitchTable{});
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "debug quorvex::locator::fast_switch: detect fast_switch: 5 None",
                               "debug quorvex::locator::fast_switch: detect fast_switch: 18446744073709551615 "
                               "Some([RssiBeacon { mac: 10, battery: 80, rssi: -59 }])",
                           }));
}

// Each test gets its own Redis server. FAST_SWITCHES is emptied both before and after, so a table
// left by another test, or by one that failed midway, does not carry over. The members are built
// in declaration order: server, then pool (which needs its url), then store (which needs the
// pool).
class FastSwitchStore : public ::testing::Test {
protected:
    // The options let a subclass start the server with extra arguments.
    explicit FastSwitchStore(test::RedisServerOptions options = {}) : server(std::move(options)) {}
    void SetUp() override { FAST_SWITCHES.store(FastSwitchTable{}); }
    void TearDown() override { FAST_SWITCHES.store(FastSwitchTable{}); }

    test::RedisServer server;
    // Two connections over RESP3; the store's "qv" prefix gives keys such as "qv:fast_switches".
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    redis::Store store{pool, "qv"};
};

class RefusingFastSwitchStore : public FastSwitchStore {
protected:
    // The server requires one replica to write and has none, so it answers every write with a
    // NOREPLICAS error.
    RefusingFastSwitchStore() : FastSwitchStore(test::RedisServerOptions::with_args({"--min-replicas-to-write", "1"})) {}
};

// Saving stores the exact text of write_fast_switches under the prefixed key, then serves the new
// list. Saving an empty list stores "[]" and empties the served table.
TEST_F(FastSwitchStore, SavedListIsStoredCompactThenServed) {
    std::vector<FastSwitch> switches{rule(4, {7}, -70), rule(2, {8}, 0)};
    // "b" is set before "a", and "a" holds null, so the stored text shows kept keys sorted and
    // null values kept.
    switches[1].extra["b"] = 1;
    switches[1].extra["a"] = nullptr;
    ASSERT_TRUE(test::run_async(save_fast_switches(store, switches)));
    EXPECT_EQ(server.cli({"GET", "qv:fast_switches"}), write_fast_switches(switches));
    EXPECT_EQ(*fast_switches_snapshot(), switches);
    ASSERT_TRUE(test::run_async(save_fast_switches(store, {})));
    EXPECT_EQ(server.cli({"GET", "qv:fast_switches"}), "[]");
    EXPECT_TRUE(fast_switches_snapshot()->empty());
}

// A refused save must return the server's error, keep the snapshot taken before it, and leave no
// stored key.
TEST_F(RefusingFastSwitchStore, ARefusedWriteLeavesTheTable) {
    FAST_SWITCHES.store(FastSwitchTable({rule(1, {10}, -60)}));
    auto before = fast_switches_snapshot();
    auto saved = test::run_async(save_fast_switches(store, {rule(2, {11}, -60)}));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find("NOREPLICAS"), std::string::npos) << saved.error().message;
    EXPECT_EQ(fast_switches_snapshot(), before);
    // redis-cli prints EXISTS as "0" when the key is absent.
    EXPECT_EQ(server.cli({"EXISTS", "qv:fast_switches"}), "0");
}

}  // namespace
}  // namespace quorvex::locator
