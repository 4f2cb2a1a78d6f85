// The locate pass against a real redis-server: multi-pass sequences with the
// stored cache, the candidate steps, the beacon cache, the device turn, the
// round trips and unreadable input.
#include "locator/locate.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/tarnwisp_cache.hpp"
#include "height_datum/height_datum.hpp"
#include "json/codec.hpp"
#include "locator/fast_switch.hpp"
#include "locator/rssi.hpp"
#include "locator/site_fixture.hpp"
#include "optimizer/rssi_locator_conf.hpp"
#include "redis/client/request_count.hpp"
#include "redis/client/slot.hpp"
#include "redis/ops.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"

namespace quorvex::locator {
namespace {

using test::run_async;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();

// x in metres of the site plane of a located position.
float x_of(const db::PositionData& p) { return geo_to_local(db::Position2d{p.latitude, p.longitude}, site::kCenter).x; }

db::RssiBeacon beacon(std::uint64_t mac, std::int8_t rssi) { return db::RssiBeacon{mac, 50, rssi}; }

// A satellite report at (x, 0) of the site.
db::PositionSource fix(std::uint64_t mac, std::int64_t ts, float x, std::uint8_t reliability = 2, bool moving = true) {
    db::PositionSource source;
    source.pd = site::position_at(x, 0, 0, ts, mac);
    source.pd.located_by = 3;
    source.pd.reliability = reliability;
    source.moving = moving;
    return source;
}

// One walkable region of each kind over the whole site, fast enough for any
// step of the tests, engine map 1 included; beacons 101..103 at x 0, 20, 40.
std::vector<Constraint> site_regions() {
    auto region = [](std::uint16_t id, std::uint16_t map_id, ConstraintKind kind) {
        Constraint c = site::region(id, site::box(-500, -500, 500, 500), map_id, kind);
        c.max_speed = 1000;
        return c;
    };
    return {region(1, 9, ConstraintKind::gnss), region(2, 9, ConstraintKind::rssi), region(3, 1, ConstraintKind::vq)};
}

class Locate : public ::testing::Test {
protected:
    void SetUp() override {
        optimizer::RssiLocatorConf conf;
        conf.beacons[101] = site::at(0, 0, 0);
        conf.beacons[102] = site::at(20, 0, 0);
        conf.beacons[103] = site::at(40, 0, 0);
        optimizer::set_rssi_locator_conf(conf);
        FAST_SWITCHES.store(FastSwitchTable{});
        install_rssi_stairs({});
    }
    void TearDown() override {
        optimizer::set_rssi_locator_conf({});
        FAST_SWITCHES.store(FastSwitchTable{});
    }

    std::optional<LocateResult> pass(db::PositionSource source) {
        return run_async(locate(store, settings, std::move(source)));
    }
    std::string hget(const std::string& key, std::uint64_t field) {
        return server.cli({"HGET", "lt:" + key, std::to_string(field)});
    }
    std::optional<db::PositionCache> stored_cache(std::uint64_t mac) {
        return read_position_cache(hget("position_cache", mac));
    }

    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 4};
    redis::Store store{pool, "lt"};
    site::Installed installed{site_regions()};
    LocateSettings settings;
};

// One report of a sequence and what it must leave.
struct Step {
    std::int64_t ts;
    float x;  // the satellite fix
    std::uint8_t reliability = 2;
    bool moving = true;
    std::vector<db::RssiBeacon> beacons = {};
    // The result: none for a late report; its kind and place.
    bool located = true;
    std::uint8_t located_by = 3;
    float result_x = 0;
    // The stored cache afterwards: unchanged text, or these fields.
    bool cache_unchanged = false;
    std::uint8_t cache_kind = 3;
    std::int64_t count = 2;
    std::int64_t static_start = 0;
    float cache_x = 0;
};

struct Sequence {
    const char* name;
    std::vector<Step> steps;
};

TEST_F(Locate, MultiPassSequencesLeaveTheirResultsAndCaches) {
    // Only each report's own beacons count: the cache forgets them at once.
    settings.rssi_beacon_cache_lifetime_ms = 0;
    const float kWeighted = 20.0f * (1.0f / 4226) / (1.0f / 4226 + 1.0f / 3601);
    // clang-format off
    const std::vector<Sequence> sequences = {
        {"static from 5000 ms of standing, not 4999; moving resets it",
         {{.ts = 1000, .x = 0, .moving = false, .result_x = 0, .count = 2, .static_start = 1000, .cache_x = 0},
          {.ts = 5999, .x = 5, .moving = false, .result_x = 5, .count = 3, .static_start = 1000, .cache_x = 5},
          {.ts = 6000, .x = 40, .moving = false, .result_x = 5, .cache_unchanged = true},
          {.ts = 7000, .x = 10, .result_x = 10, .count = 3, .static_start = 0, .cache_x = 10}}},
        {"late report changes nothing; an equal ts is not late",
         {{.ts = 10000, .x = 0, .result_x = 0, .count = 2},
          {.ts = 9000, .x = 10, .located = false, .cache_unchanged = true},
          // At the same time the device cannot have moved.
          {.ts = 10000, .x = 0, .result_x = 0, .count = 3}}},
        {"no candidate: the cached place with kind 0",
         {{.ts = 1000, .x = 0, .result_x = 0, .count = 2},
          {.ts = 2000, .x = 10, .reliability = 0, .located_by = 0, .result_x = 0, .count = 2, .cache_x = 0}}},
        {"kind counter: a weaker other kind counts down, the cached kind answers or the cache holds",
         {// A beacon fix of reliability 3 takes over a fresh satellite cache at once (count 1 - 1 = 0).
          {.ts = 1000, .x = 30, .reliability = 0, .beacons = {beacon(101, -60)}, .located_by = 21, .result_x = 0,
           .cache_kind = 21, .count = 3},
          // Satellite 4 beats beacon 2: count 2, the beacon candidate answers.
          {.ts = 11000, .x = 30, .reliability = 4, .beacons = {beacon(101, -75)}, .located_by = 21, .result_x = 0,
           .cache_kind = 21, .count = 2},
          // The beacon candidate of reliability 1 cannot answer: the cached place with kind 0.
          {.ts = 21000, .x = 30, .reliability = 4, .beacons = {beacon(101, -84), beacon(103, -90)},
           .located_by = 0, .result_x = 0, .cache_kind = 21, .count = 1},
          // Count 1 and another kind of reliability 2: the satellite takes over.
          {.ts = 31000, .x = 30, .reliability = 2, .located_by = 3, .result_x = 30, .cache_kind = 3, .count = 3,
           .cache_x = 30},
          // Two strong beacons sum to 6 and take over at once, placed between beacons 102 and
          // 101 (the two nearest the cached place) by their weights.
          {.ts = 41000, .x = 30, .reliability = 2, .beacons = {beacon(101, -60), beacon(102, -65)},
           .located_by = 21, .result_x = kWeighted, .cache_kind = 21, .count = 3, .cache_x = kWeighted}}},
        {"same kind 30 m away: the answer moves 10 m, the cache keeps the fix",
         {{.ts = 0, .x = 0, .result_x = 0, .count = 2},
          {.ts = 100000, .x = 30, .result_x = 10, .count = 3, .cache_x = 30}}},
    };
    // clang-format on
    std::uint64_t mac = 7000;
    for (const Sequence& sequence : sequences) {
        SCOPED_TRACE(sequence.name);
        ++mac;
        for (std::size_t i = 0; i < sequence.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i));
            const Step& step = sequence.steps[i];
            db::PositionSource source = fix(mac, step.ts, step.x, step.reliability, step.moving);
            if (!step.beacons.empty()) source.rssi_beacons = step.beacons;
            const std::string before = hget("position_cache", mac);
            auto result = pass(source);
            ASSERT_EQ(result.has_value(), step.located);
            if (result) {
                EXPECT_EQ(result->position.located_by, step.located_by);
                EXPECT_NEAR(x_of(result->position), step.result_x, 0.01);
                EXPECT_EQ(result->updated_at, result->position.ts);
                EXPECT_EQ(result->previous.has_value(), i > 0);
            }
            if (step.cache_unchanged) {
                EXPECT_EQ(hget("position_cache", mac), before);
                continue;
            }
            auto cache = stored_cache(mac);
            ASSERT_TRUE(cache);
            EXPECT_EQ(cache->located_by, step.cache_kind);
            EXPECT_EQ(cache->count, step.count);
            EXPECT_EQ(cache->static_start_ts, step.static_start);
            EXPECT_NEAR(x_of(cache->position), step.cache_x, 0.01);
            EXPECT_EQ(cache->position.mac, mac);
        }
    }
}

TEST_F(Locate, SatelliteRescoringAndTheCacheFields) {
    test::LogLines log({"quorvex::locator::locate"}, "%l %v");
    db::PositionSource source = fix(31, 1000, 0, 2);
    source.nops = 8;
    source.hdop = 5;
    auto result = pass(source);
    ASSERT_TRUE(result);
    // Old count 8 (none cached), 8 now, dilution 5: a weak fix scores 0, and is still the answer.
    EXPECT_EQ(result->position.reliability, 0);
    EXPECT_THAT(log.matching("old_nops"), ElementsAre("debug 31 old_nops: 8, nops: 8, hdop: 5"));
    auto cache = stored_cache(31);
    ASSERT_TRUE(cache);
    EXPECT_EQ(cache->nops, 8);
    EXPECT_EQ(cache->hdop, 5);
    // The stored text: field order, the figures as numbers, the unsmoothed point.
    EXPECT_THAT(hget("position_cache", 31),
                ::testing::MatchesRegex(R"(\{"located_by":3,"position":\{"mac":31,"ts":1000,"located_by":3,)"
                                        R"("reliability":0,.*\},"count":2,"stair_id":0,"region_id":1,)"
                                        R"("nops":8,"hdop":5,"static_start_ts":0\})"));

    // Reliability 5 is kept (the line is still written); without hdop no line.
    source = fix(32, 1000, 0, 5);
    source.nops = 8;
    source.hdop = 5;
    EXPECT_EQ(pass(source)->position.reliability, 5);
    source = fix(33, 1000, 0, 2);
    source.nops = 8;
    EXPECT_EQ(pass(source)->position.reliability, 2);
    EXPECT_EQ(log.matching("old_nops").size(), 2u);
    // Figures of none are stored as null.
    EXPECT_THAT(hget("position_cache", 33), ::testing::HasSubstr(R"("nops":8,"hdop":null)"));
}

TEST_F(Locate, FastSwitchRoads) {
    FastSwitch to_beacons{1, 21, {101}, -70, site::at(100, 0, 2)};
    FastSwitch to_mode{2, 50, {102}, -70, site::at(100, 0, 2)};
    FastSwitch unplaced{3, 60, {999}, -70, site::at(200, 0, 3)};
    FAST_SWITCHES.store(FastSwitchTable({to_beacons, to_mode, unplaced}));
    test::LogLines log({"quorvex::locator::locate"}, "%l %v");

    // A candidate of the switch's kind answers, over a stronger satellite fix.
    db::PositionSource source = fix(41, 1000, 30, 9);
    source.rssi_beacons = {{beacon(101, -60)}};
    auto result = pass(source);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->position.located_by, 21);
    EXPECT_NEAR(x_of(result->position), 0, 0.01);
    EXPECT_EQ(log.matching("fast switch locate mode: ").size(), 1u);
    EXPECT_EQ(stored_cache(41)->count, 3);
    EXPECT_EQ(stored_cache(41)->located_by, 21);

    // No candidate of the kind: the first candidate at the switch's place.
    source = fix(42, 1000, 30, 9);
    source.rssi_beacons = {{beacon(102, -60)}};
    result = pass(source);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->position.located_by, 50);
    EXPECT_EQ(result->position.reliability, 9);  // the satellite candidate, appended first
    EXPECT_NEAR(x_of(result->position), 100, 0.01);
    EXPECT_EQ(result->position.height, 2.0f);
    auto cache = stored_cache(42);
    EXPECT_EQ(cache->located_by, 50);
    EXPECT_EQ(cache->region_id, 0);
    EXPECT_EQ(cache->stair_id, 0);

    // No candidate at all: the switch's place, forced.
    source = fix(43, 1000, 30, 0);
    source.rssi_beacons = {{beacon(999, -60)}};
    result = pass(source);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->position.located_by, 60);
    EXPECT_NEAR(x_of(result->position), 200, 0.01);
    EXPECT_EQ(stored_cache(43)->count, 3);
    EXPECT_EQ(log.matching("fast switch locate mode force").size(), 2u);
}

TEST_F(Locate, EngineWalkAndCandidateOrder) {
    test::LogLines log({"quorvex::locator::locate"}, "%v");

    // An engine position 10 m east of map 1's origin, the plane's centre (the
    // runner's engine maps: map 1 only).
    const double east = 10.0 / 6378137.0 * 180.0 / M_PI;
    db::PositionSource source = fix(51, 1000, 30, 2);
    source.vq_pds = {{
        db::VqPositionData{1, 200.0, 0.0, 0, 34, 7},  // no cartographic coordinates
        db::VqPositionData{2, east, 0.0, 0, 34, 7},   // no rotation for map 2
        db::VqPositionData{1, east, 0.0, 0, 34, 3},
    }};
    db::TarnWispCache engine{1, 1, 2, 3, site::at(20, 0).longitude, site::at(20, 0).latitude, 1, 0};
    server.cli({"HSET", "lt:tarnwisp_cache", "51", json::to_json(engine)});
    auto result = pass(source);
    ASSERT_TRUE(result);
    EXPECT_THAT(log.matching("VQ "), ElementsAre("VQ no cartographic coordinates", "VQ rotate failed"));
    // Satellite, engine, cached engine, in that order.
    EXPECT_THAT(log.matching("final-pd: "), ElementsAre("final-pd: 3 2", "final-pd: 34 3", "final-pd: 32 1",
                                                        "final-pd: first 34", "final-pd: diff_kind count 0"));
    EXPECT_EQ(result->position.located_by, 34);
    EXPECT_NEAR(x_of(result->position), 10, 0.01);

    // A cached engine record missing a key is no candidate; its age is never looked at.
    source.vq_pds.reset();
    source.pd.ts = 2000;
    server.cli({"HSET", "lt:tarnwisp_cache", "51",
                R"({"map_id":1,"x":1,"y":2,"z":3,"longitude":1,"latitude":1,)"
                R"("reliability":1})"});
    pass(source);
    EXPECT_EQ(log.matching("final-pd: 32").size(), 1u);  // only the earlier pass's
}

TEST_F(Locate, StairStepAndTheCachedStair) {
    height_datum::HeightDatum datum;
    datum.mac = 5;
    datum.position = site::at(0, 0, 0);
    height_datum::install_height_datums(height_datum::index_height_datums({datum}));
    RssiStair stair;
    stair.id = 7;
    stair.beacons = {201};
    stair.route = {site::at(0, 0, 0), site::at(10, 0, 5)};
    stair.rssi_threshold = -80;
    stair.reliability = 4;
    RssiStair pointless;  // a stair without a route places nobody
    pointless.id = 8;
    pointless.beacons = {202};
    install_rssi_stairs({stair, pointless});

    // Heard on the stair at 2.5 m: halfway up, kind 23, and the cache keeps the stair.
    db::PositionSource source = fix(121, 1000, 30, 0);
    source.pd.height = 2.5f;
    source.rssi_beacons = {{beacon(201, -60)}};
    auto result = pass(source);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->position.located_by, 23);
    EXPECT_NEAR(x_of(result->position), 5, 0.01);
    EXPECT_FLOAT_EQ(result->position.height, 2.5f);
    EXPECT_EQ(stored_cache(121)->stair_id, 7);

    // Higher up the same stair: the way runs along the stair, past its top point.
    source.pd.ts = 11000;
    source.pd.height = 6.0f;
    result = pass(source);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->position.located_by, 23);
    EXPECT_NEAR(x_of(result->position), 10, 0.01);
    ASSERT_EQ(result->route.size(), 1u);
    EXPECT_NEAR(result->route[0].height, 5.0, 1e-9);

    // A cached stair without points gives no stair information; the pass goes on.
    db::PositionCache cached = fresh_position_cache(site::position_at(0, 0, 0, 1000, 122));
    cached.stair_id = 8;
    server.cli({"HSET", "lt:position_cache", "122", json::to_json(cached)});
    result = pass(fix(122, 2000, 1, 2));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->position.located_by, 3);
    height_datum::install_height_datums({});
}

TEST_F(Locate, BeaconCacheStep) {
    const std::int64_t now = 1'000'000;
    auto reads_with = [](std::vector<RssiBeaconData> stored) {
        LocateReads reads;
        reads.rssi_beacon_cache = json::to_json(stored);
        return reads;
    };
    // An entry exactly a lifetime old is dropped, one a millisecond younger kept;
    // a beacon twice in one report is one entry with the later reading.
    db::PositionSource source = fix(61, 5000, 0, 0);
    source.rssi_beacons = {{beacon(103, -80), beacon(103, -61)}};
    auto outcome = locate_pass(settings, source,
                               reads_with({{beacon(101, -70), now - 3000}, {beacon(102, -70), now - 2999}}), now);
    EXPECT_EQ(outcome.writes.rssi_beacon_cache,
              json::to_json(std::vector<RssiBeaconData>{{beacon(102, -70), now - 2999}, {beacon(103, -61), now}}));
    EXPECT_THAT(outcome.writes.rssi_beacons, ElementsAre(beacon(102, -70), beacon(103, -61)));
    EXPECT_EQ(outcome.writes.rssi_beacons_ts, 5000);
    ASSERT_TRUE(outcome.writes.event);
    EXPECT_EQ(*outcome.writes.event,
              db::write_send_event_item(db::SendEventItem{
                  db::event_id("kq2-rb"), [] {
                      std::string data = R"([{"mac":102,"battery":50,"rssi":-70},{"mac":103,"battery":50,"rssi":-61}])";
                      return std::vector<std::uint8_t>(data.begin(), data.end());
                  }()}));

    // A report without beacons is placed from the fresh entries alone.
    source.rssi_beacons.reset();
    outcome = locate_pass(settings, source, reads_with({{beacon(101, -60), now - 10}}), now);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->position.located_by, 21);
    EXPECT_FALSE(outcome.writes.rssi_beacon_cache);  // the same text: nothing to write
    EXPECT_TRUE(outcome.writes.event);

    // Nothing fresh: [] is written once, no event, no beacon records.
    outcome = locate_pass(settings, source, reads_with({{beacon(101, -60), now - 5000}}), now);
    EXPECT_EQ(outcome.writes.rssi_beacon_cache, "[]");
    EXPECT_FALSE(outcome.writes.event);
    EXPECT_THAT(outcome.writes.rssi_beacons, IsEmpty());
    outcome = locate_pass(settings, source, reads_with({}), now);
    EXPECT_FALSE(outcome.writes.rssi_beacon_cache);
}

TEST_F(Locate, LateReportGivesItsFirstValidCandidateToTheHistoryOnly) {
    LocateReads reads;
    db::PositionCache cached = fresh_position_cache(site::position_at(0, 0, 0, 10000, 71));
    reads.position_cache = json::to_json(cached);
    db::PositionSource source = fix(71, 9000, 30, 2);
    auto outcome = locate_pass(settings, source, reads, 20000);
    EXPECT_FALSE(outcome.result);
    EXPECT_FALSE(outcome.writes.position_cache);
    ASSERT_TRUE(outcome.late_history);
    EXPECT_NEAR(x_of(*outcome.late_history), 30, 0.01);
    // A late report without a candidate gives nothing.
    source.pd.reliability = 0;
    EXPECT_FALSE(locate_pass(settings, source, reads, 20000).late_history);
}

// A tracker whose clock jumped keeps sending: each device is told of once,
// not once per report, and none of the reports is located.
TEST_F(Locate, AFloodOfFutureReportsIsToldOncePerDevice) {
    test::LogLines log({"quorvex::locator::locate"});
    const std::int64_t ahead =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() +
        2 * kFutureReportLimitMs;
    std::vector<std::future<std::optional<std::optional<LocateResult>>>> passes;
    for (std::int64_t i = 0; i < 300; ++i) {
        for (std::uint64_t mac : {81, 82})
            passes.push_back(test::start_async(locate(store, settings, fix(mac, ahead + i, 0))));
    }
    for (auto& pass : passes) {
        auto result = pass.get();
        ASSERT_TRUE(result);
        EXPECT_FALSE(*result);
    }
    EXPECT_EQ(log.matching("warning ").size(), 2u);
    EXPECT_EQ(log.matching("report of 81 dated ").size(), 1u);
    EXPECT_EQ(log.matching("report of 82 dated ").size(), 1u);
    EXPECT_EQ(hget("position_cache", 81), "");
}

TEST_F(Locate, UnreadableInputGivesAFreshCacheAndNeverStopsThePass) {
    const std::string good = json::to_json(fresh_position_cache(site::position_at(0, 0, 0, 1000, 81)));
    const std::vector<std::string> unreadable = {
        "{",
        "null",
        "[]",
        good.substr(0, good.size() - 1) + R"(,"count":3})",         // a key twice
        good + "x",                                                 // trailing text
        std::regex_replace(good, std::regex(R"("count":1,)"), ""),  // no count
        std::regex_replace(good, std::regex(R"("count":1)"), R"("count":"1")"),
    };
    for (const std::string& text : unreadable) {
        SCOPED_TRACE(text);
        LocateReads reads;
        reads.position_cache = text;
        auto outcome = locate_pass(settings, fix(81, 2000, 5, 2), reads, 3000);
        ASSERT_TRUE(outcome.result);
        EXPECT_FALSE(outcome.result->previous);
        ASSERT_TRUE(outcome.writes.position_cache);
        EXPECT_EQ(outcome.writes.position_cache->count, 2);  // fresh 1, then the same kind
    }
    LocateReads reads;
    reads.position_cache = good;
    EXPECT_TRUE(locate_pass(settings, fix(81, 2000, 5, 2), reads, 3000).result->previous);

    // Custom data: a list of numbers replaces the report's, one with a null does not.
    reads.custom_data = "[1.5,2]";
    db::PositionSource source = fix(81, 2000, 5, 2);
    source.pd.custom_data = {9};
    EXPECT_THAT(locate_pass(settings, source, reads, 3000).result->position.custom_data, ElementsAre(1.5f, 2.0f));
    reads.custom_data = "[1.5,null]";
    EXPECT_THAT(locate_pass(settings, source, reads, 3000).result->position.custom_data, ElementsAre(9.0f));

    // No coordinates anywhere: an answer all the same.
    db::PositionSource lost = fix(82, 2000, 0, 2);
    lost.pd.latitude = std::nan("");
    lost.pd.longitude = std::nan("");
    lost.pd.height = kNan;
    lost.rssi_beacons = {{beacon(101, -60)}};
    db::PositionCache nowhere = fresh_position_cache(lost.pd);
    nowhere.stair_id = 4;
    reads = LocateReads{};
    reads.position_cache = json::to_json(nowhere);
    EXPECT_TRUE(locate_pass(settings, lost, reads, 3000).result);
    EXPECT_TRUE(pass(lost));

    // Stored counts and times at the ends of their range do not overflow.
    db::PositionCache extreme = fresh_position_cache(site::position_at(0, 0, 0, 0, 83));
    extreme.located_by = 7;
    extreme.count = std::numeric_limits<std::int64_t>::max();
    extreme.static_start_ts = std::numeric_limits<std::int64_t>::min();
    reads.position_cache = json::to_json(extreme);
    auto outcome = locate_pass(settings, fix(83, 2000, 5, 2, false), reads, 3000);
    ASSERT_TRUE(outcome.result);
    EXPECT_EQ(outcome.result->position.located_by, 7);  // static: the cached kind
    extreme.count = std::numeric_limits<std::int64_t>::min();
    reads.position_cache = json::to_json(extreme);
    outcome = locate_pass(settings, fix(83, 2000, 5, 9), reads, 3000);
    EXPECT_EQ(outcome.writes.position_cache->count, std::numeric_limits<std::int64_t>::min() + 1);
}

TEST_F(Locate, RedisGoneTheAnswerStillComes) {
    redis::RedisPool short_pool{redis::RedisManager{server.url("/?protocol=resp3"), std::chrono::milliseconds(300)}, 2};
    redis::Store short_store{short_pool, "lt"};
    ASSERT_TRUE(run_async(locate(short_store, settings, fix(91, 1000, 0, 2))));
    server.kill();
    auto result = run_async(locate(short_store, settings, fix(91, 2000, 5, 2)), std::chrono::seconds(10));
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->previous);  // the cache could not be read
    EXPECT_NEAR(x_of(result->position), 5, 0.01);
}

std::int64_t command_calls(test::RedisServer& server, const std::string& command) {
    const std::string stats = server.cli({"INFO", "commandstats"});
    std::smatch m;
    const std::regex line("cmdstat_" + command + ":calls=([0-9]+)");
    return std::regex_search(stats, m, line) ? std::stoll(m[1]) : 0;
}

TEST_F(Locate, AtMostTwoRoundTripsPerPass) {
    settings.rssi_beacon_cache_lifetime_ms = 60000;
    ASSERT_TRUE(pass(fix(95, 1000, 0, 2, false)));  // connections made, the cache stored
    struct Case {
        const char* name;
        db::PositionSource source;
        std::uint64_t round_trips;
    };
    db::PositionSource full = fix(95, 2000, 5, 2, false);
    full.rssi_beacons = {{beacon(101, -60), beacon(102, -70)}};
    full.vq_pds = std::vector<db::VqPositionData>{};
    const std::vector<Case> cases = {
        {"full", full, 2},
        {"static", fix(95, 7000, 5, 2, false), 2},
        {"late", fix(95, 1500, 5, 2, false), 2},  // the beacon cache still written
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = redis::request_count();
        pass(c.source);
        EXPECT_EQ(redis::request_count() - before, c.round_trips);
    }
    // One event per pass with beacons; an empty list publishes nothing and is written as [].
    EXPECT_EQ(command_calls(server, "publish"), 2);
    pass(fix(96, 1000, 0, 2));
    EXPECT_EQ(hget("rssi_beacon_cache", 96), "[]");
    EXPECT_EQ(command_calls(server, "publish"), 2);
    EXPECT_THAT(hget("rssi_beacons", 101), ::testing::HasSubstr(R"("ts":1500)"));
}

// Debian's server has no HEXPIRE: the cache's field gets its deadline by plain
// commands, each pass starting its lifetime again, and the sweep's removal
// takes the field when it is due.
TEST_F(Locate, CacheLifetimeWithoutAScript) {
    using std::chrono::milliseconds;
    settings.position_cache_lifetime_s = 3;
    auto wall_ms = [] {
        return std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    };
    auto deadline_of = [&](std::uint64_t mac) {
        return std::stoll(server.cli({"ZSCORE", "lt:{lt:position_cache}:field-deadlines", std::to_string(mac)}));
    };
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t before = wall_ms();
    ASSERT_TRUE(pass(fix(97, 1000, 0, 2)));
    const std::int64_t first = deadline_of(97);
    EXPECT_GE(first, before + 3000);
    EXPECT_LE(first, wall_ms() + 3000);
    EXPECT_EQ(command_calls(server, "eval") + command_calls(server, "evalsha"), 0);

    // A pass 1.5 s later: the field is due 3 s after it, not after the first.
    std::this_thread::sleep_until(start + milliseconds(1500));
    ASSERT_TRUE(pass(fix(97, 2000, 5, 2)));
    const std::int64_t second = deadline_of(97);
    EXPECT_GT(second, first + 1000);
    // The removal reads the server's clock, which is this machine's: timed by
    // the deadlines themselves, however long the passes took.
    const auto sleep_until_wall = [](std::int64_t ms) {
        std::this_thread::sleep_until(std::chrono::system_clock::time_point(milliseconds(ms)));
    };
    sleep_until_wall(first + 200);
    auto early = run_async(redis::remove_due_fields(store, "lt:position_cache"));
    ASSERT_TRUE(early);
    EXPECT_EQ(*early, 0);
    EXPECT_TRUE(stored_cache(97));
    sleep_until_wall(second + 50);
    auto due = run_async(redis::remove_due_fields(store, "lt:position_cache"));
    ASSERT_TRUE(due);
    EXPECT_EQ(*due, 1);
    EXPECT_EQ(hget("position_cache", 97), "");
}

// Without HEXPIRE a due field stays until the sweep comes by: the pass reads
// each cache field's deadline with it and takes a due one as absent.
TEST_F(Locate, ADueCacheFieldIsAbsentBeforeTheSweepComes) {
    test::LogLines log({"quorvex::locator::locate"}, "%v");
    const std::int64_t wall_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    const struct {
        const char* name;
        std::uint64_t mac;
        std::int64_t deadline;
        bool used;
    } cases[] = {
        {"a minute to go", 121, wall_ms + 60'000, true},
        {"due a second ago", 122, wall_ms - 1'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string mac = std::to_string(c.mac);
        const std::string deadline = std::to_string(c.deadline);
        server.cli({"HSET", "lt:position_cache", mac,
                    json::to_json(fresh_position_cache(site::position_at(0, 0, 0, 500, c.mac)))});
        server.cli({"HSET", "lt:position_cache", redis::deadline_field(mac), deadline});
        db::TarnWispCache engine{1, 1, 2, 3, site::at(20, 0).longitude, site::at(20, 0).latitude, 1, 0};
        server.cli({"HSET", "lt:tarnwisp_cache", mac, json::to_json(engine)});
        server.cli({"HSET", "lt:tarnwisp_cache", redis::deadline_field(mac), deadline});
        const std::size_t engine_candidates = log.matching("final-pd: 32 1").size();

        auto result = pass(fix(c.mac, 1000, 30, 2));
        ASSERT_TRUE(result);
        EXPECT_EQ(result->previous.has_value(), c.used) << "the stored position cache";
        EXPECT_EQ(log.matching("final-pd: 32 1").size() - engine_candidates, c.used ? 1u : 0u)
            << "the stored engine position";
    }
}

TEST_F(Locate, OneDeviceAtATimeInArrivalOrderOthersNeverWait) {
    settings.rssi_beacon_cache_lifetime_ms = 3'600'000;
    // 50 reports at one time, each hearing its own beacon.
    auto report = [](std::uint64_t k) {
        db::PositionSource source = fix(100, 5000, 0, 2);
        source.rssi_beacons = {{beacon(1000 + k, -60)}};
        return source;
    };
    for (std::uint64_t k = 0; k < 50; ++k) pass(report(k));
    const std::string sequential = hget("position_cache", 100);
    server.cli({"FLUSHALL"});

    std::vector<std::future<std::optional<std::optional<LocateResult>>>> running;
    for (std::uint64_t k = 0; k < 50; ++k) running.push_back(test::start_async(locate(store, settings, report(k))));
    for (auto& done : running) ASSERT_TRUE(done.get().value());
    EXPECT_EQ(hget("position_cache", 100), sequential);
    auto list = json::from_json<std::vector<RssiBeaconData>>(hget("rssi_beacon_cache", 100));
    ASSERT_TRUE(list);
    std::set<std::uint64_t> heard;
    for (const auto& entry : *list) heard.insert(entry.beacon.mac);
    EXPECT_EQ(heard.size(), 50u);  // no pass lost another's readings

    // While device 100's turn is held, its pass waits and device 101's does not.
    auto held = run_async(device_turns().take(100));
    auto waiting = test::start_async(locate(store, settings, fix(100, 6000, 0, 2)));
    EXPECT_TRUE(pass(fix(101, 6000, 0, 2)));
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    held.release();
    EXPECT_EQ(waiting.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    // A caller that holds the turn itself passes it in.
    auto mine = run_async(device_turns().take(100));
    EXPECT_TRUE(run_async(locate(store, settings, fix(100, 7000, 0, 2), &mine), std::chrono::seconds(10)));
    mine.release();
    EXPECT_EQ(device_turns().busy_devices(), 0u);
}

TEST(LocateCluster, CommandsOfManySlotsInOneRoundTrip) {
    test::RedisCluster cluster;
    cluster.wait_until_ok();
    redis::RedisPool pool{redis::RedisManager{cluster.uri()}, 2};
    redis::Store store{pool, "lc"};
    site::Installed installed{site_regions()};
    LocateSettings settings;
    db::PositionSource source = fix(111, 1000, 0, 2);
    source.rssi_beacons = {{beacon(101, -60)}};
    ASSERT_TRUE(run_async(locate(store, settings, source)));
    source.pd.ts = 2000;
    const std::uint64_t before = redis::request_count();
    auto result = run_async(locate(store, settings, source));
    ASSERT_TRUE(result);
    EXPECT_TRUE(result->previous);  // the first pass's cache was read back
    // One pipeline per slot: the read touches four keys, each in its own slot.
    EXPECT_LE(redis::request_count() - before, 8u);
    auto hget = [&](const std::string& key) {
        auto& node = cluster.node(cluster.owner_of(redis::key_slot(key)));
        return node.cli({"HGET", key, "111"});
    };
    EXPECT_THAT(hget("lc:position_cache"), ::testing::HasSubstr(R"("count":3)"));
    EXPECT_THAT(hget("lc:rssi_beacon_cache"), ::testing::HasSubstr(R"("mac":101)"));
}

}  // namespace
}  // namespace quorvex::locator
