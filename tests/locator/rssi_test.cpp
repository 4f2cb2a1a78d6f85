// Beacon positioning: the fix from the merged beacons as a table of the
// cases that decide it, the beacon records, and the two hashes on a real
// redis-server.
#include "locator/rssi.hpp"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"

namespace quorvex::locator {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::run_async;

// Builds a report for device 42 at the given place and time, with every other field left at its
// default. The cases use it both for the working copy and for the cached fix. A located fix must
// come back with mac 42, taken from the working copy.
db::PositionData at(double latitude, double longitude, std::int64_t ts) {
    db::PositionData p;
    p.mac = 42;
    p.ts = ts;
    p.latitude = latitude;
    p.longitude = longitude;
    return p;
}

// Beacons 1..4 along a meridian; 5, 6 and 8 over beacon 2 (5 and 6 higher
// up, 8 at the same height); 9 hangs on a stair.
optimizer::RssiLocatorConf places() {
    // Beacons 2, 5, 6 and 8 share one latitude and longitude, so their horizontal distance from
    // any cached place is the same. Beacon 8 also repeats beacon 2's height, which puts two
    // beacons at one exact place. No mac 7 or 77 has a place here.
    optimizer::RssiLocatorConf conf;
    conf.beacons[1] = {22.0000, 113.0, 1.0};
    conf.beacons[2] = {22.0010, 113.0, 3.0};
    conf.beacons[3] = {22.0020, 113.0, 5.0};
    conf.beacons[4] = {22.0030, 113.0, 7.0};
    conf.beacons[5] = {22.0010, 113.0, 30.0};
    conf.beacons[6] = {22.0010, 113.0, 300.0};
    conf.beacons[8] = {22.0010, 113.0, 3.0};
    conf.beacons[9] = {22.0040, 113.0, 9.0};
    return conf;
}

// The one stair lists beacon 9, which has a place in places(), and beacon 77, which has none. The
// cases whose merged list holds these beacons expect them to be ignored.
std::vector<RssiStair> stairs() {
    RssiStair stair;
    stair.id = 1;
    stair.beacons = {9, 77};
    return {stair};
}

TEST(RssiLocate, TheCasesThatDecideAFix) {
    const auto settings = env::default_rssi_settings();
    const auto conf = places();
    const auto stair_list = stairs();
    // The working copy carries the time and the non-position fields that each fix must keep. Its
    // ts of 5000 is what makes the cached fix at 6000 count as newer than the report.
    db::PositionData working = at(1.0, 2.0, 5000);
    working.sos = 1;
    working.battery = 80;
    working.area = 3;
    working.fence = 4;
    working.speed = 1.5f;
    working.custom_data = {0.5f};
    const db::PositionData far_south = at(21.9, 113.0, 4000);   // nearest beacon 1, then 2, 3, 4
    const db::PositionData far_north = at(22.1, 113.0, 4000);   // nearest beacon 4, then 3, 2, 1
    const db::PositionData at_pole = at(90.0, 113.0, 4000);     // not a valid place: signal order
    const db::PositionData later = at(22.1, 113.0, 6000);       // newer than the report: signal order

    struct Expected {
        double latitude;
        double height;
        std::uint8_t reliability;
    };
    // Rebuilds the expected weighted mean. Each beacon weighs 1/(rssi²+1), so -60 weighs 1/3601
    // and -70 weighs 1/4901, which pulls the result toward the stronger beacon. Only latitude and
    // height are averaged, because every beacon in places() sits at longitude 113.0.
    auto mean = [](std::initializer_list<std::pair<int, db::Position3d>> used) {
        double w_sum = 0, lat = 0, h = 0;
        for (auto [rssi, place] : used) {
            const double w = 1.0 / (double(rssi) * rssi + 1.0);
            w_sum += w;
            lat += w * place.latitude;
            h += w * place.height;
        }
        return std::pair{lat / w_sum, h / w_sum};
    };
    const auto p = conf.beacons;
    const struct {
        const char* name;
        std::vector<RssiBeacon> merged;
        db::PositionData cached;
        std::optional<Expected> fix;
        std::vector<std::string> lines;  // after the first "rssi_locate: [...]" line
    } cases[] = {
        {"one at -80: no condition holds", {{1, 0, -80}}, far_south, std::nullopt,
         {"debug quorvex::locator::rssi: rssi_locate: no ok. len: 1, rssi: -80"}},
        {"one at -75: that beacon, reliability 2", {{1, 0, -75}}, far_south, Expected{22.0, 1.0, 2}, {}},
        {"two at -85 and -90: the second condition", {{2, 0, -90}, {1, 0, -85}}, at_pole,
         Expected{mean({{-85, p.at(1)}, {-90, p.at(2)}}).first, mean({{-85, p.at(1)}, {-90, p.at(2)}}).second, 1},
         {}},
        {"signal order when the cache is at the pole", {{1, 0, -80}, {2, 0, -70}, {3, 0, -60}, {4, 0, -75}}, at_pole,
         Expected{mean({{-60, p.at(3)}, {-70, p.at(2)}}).first, mean({{-60, p.at(3)}, {-70, p.at(2)}}).second, 6},
         {}},
        {"signal order when the cache is newer than the report", {{1, 0, -80}, {2, 0, -70}, {3, 0, -60}, {4, 0, -75}},
         later,
         Expected{mean({{-60, p.at(3)}, {-70, p.at(2)}}).first, mean({{-60, p.at(3)}, {-70, p.at(2)}}).second, 6},
         {}},
        {"distance order from the cache: the third beacon changes nothing",
         {{1, 0, -80}, {2, 0, -70}, {3, 0, -60}, {4, 0, -75}}, far_north,
         Expected{mean({{-75, p.at(4)}, {-60, p.at(3)}}).first, mean({{-75, p.at(4)}, {-60, p.at(3)}}).second, 5},
         {}},
        {"equal distances keep the signal order", {{6, 0, -70}, {5, 0, -65}, {2, 0, -60}, {1, 0, -50}}, far_north,
         Expected{mean({{-60, p.at(2)}, {-65, p.at(5)}}).first, mean({{-60, p.at(2)}, {-65, p.at(5)}}).second, 6},
         {}},
        {"equal strengths keep the merged order", {{4, 0, -70}, {1, 0, -70}, {2, 0, -70}}, at_pole,
         Expected{mean({{-70, p.at(4)}, {-70, p.at(1)}}).first, mean({{-70, p.at(4)}, {-70, p.at(1)}}).second, 6},
         {}},
        {"two at one place: that place", {{2, 0, -60}, {8, 0, -84}}, at_pole, Expected{22.0010, 3.0, 4}, {}},
        {"only stair beacons: nothing, silently", {{9, 0, -40}, {77, 0, -40}}, far_south, std::nullopt, {}},
        {"stair beacons left out", {{9, 0, -40}, {1, 0, -75}}, far_south, Expected{22.0, 1.0, 2}, {}},
        {"no beacon with a place: nothing, silently", {{123, 0, -40}}, far_south, std::nullopt, {}},
        {"an empty list: nothing, silently", {}, far_south, std::nullopt, {}},
    };
    // Every case runs with the same settings, working copy, stairs and places; only the merged
    // beacons and the cached fix change.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Created anew in each pass, so the lines read below belong to this case's call.
        test::LogLines log({"quorvex::locator::rssi"});
        auto fix = rssi_locate(settings, c.merged, working, c.cached, stair_list, conf);
        auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.front(), "debug quorvex::locator::rssi: rssi_locate: " +
                                     json::debug_text(c.merged));
        // The ordered-beacon lines are left out of this comparison because their text is checked
        // in the next test. Whatever else follows the input line must equal the case's expected
        // lines exactly.
        std::vector<std::string> rest;
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (lines[i].find("rssi_locate: beacons ") == std::string::npos) rest.push_back(lines[i]);
        }
        EXPECT_EQ(rest, c.lines);
        // A fix and its absence must agree before any field is compared. ASSERT ends the case
        // here, so a missing fix is never dereferenced.
        ASSERT_EQ(fix.has_value(), c.fix.has_value());
        if (!fix) {
            EXPECT_EQ(lines.size(), 1 + c.lines.size()) << "no ordered list is logged without a fix";
            continue;
        }
        // With a fix, exactly the input line and one ordered-list line are logged, so no fix case
        // may add a line such as the "no ok" message.
        EXPECT_EQ(lines.size(), 2u);
        EXPECT_NEAR(fix->latitude, c.fix->latitude, 1e-12);
        EXPECT_NEAR(fix->longitude, 113.0, 1e-12);
        EXPECT_NEAR(fix->height, c.fix->height, 1e-5);
        EXPECT_EQ(fix->reliability, c.fix->reliability);
        // Each fix in the table carries located_by 21, whichever beacons it was built from.
        EXPECT_EQ(fix->located_by, 21);
        // Everything else is the working copy's.
        EXPECT_EQ(fix->mac, 42u);
        EXPECT_EQ(fix->ts, 5000);
        EXPECT_EQ(fix->sos, 1);
        EXPECT_EQ(fix->battery, 80);
        EXPECT_EQ(fix->area, 3);
        EXPECT_EQ(fix->fence, 4);
        EXPECT_EQ(fix->speed, 1.5f);
        EXPECT_EQ(fix->custom_data, std::vector<float>{0.5f});
    }
}

// A single beacon 7 with battery 9. The second line pairs each ordered beacon with its place as
// read from the conf, and the battery value appears in the logged beacon.
TEST(RssiLocate, TheOrderedBeaconsAreLoggedWithTheirPlaces) {
    test::LogLines log({"quorvex::locator::rssi"});
    optimizer::RssiLocatorConf conf;
    conf.beacons[7] = {1.5, 2.0, 3.0};
    auto fix = rssi_locate(env::default_rssi_settings(), std::vector<RssiBeacon>{{7, 9, -70}}, at(0, 0, 1),
                           at(0, 0, 0), {}, conf);
    ASSERT_TRUE(fix);
    EXPECT_THAT(log.lines(),
                ElementsAre("debug quorvex::locator::rssi: rssi_locate: [RssiBeacon { mac: 7, battery: 9, rssi: -70 }]",
                            "debug quorvex::locator::rssi: rssi_locate: beacons [(RssiBeacon { mac: 7, battery: 9, "
                            "rssi: -70 }, Position3d { latitude: 1.5, longitude: 2.0, height: 3.0 })]"));
}

// Both beacons share one place, and the cached latitude of 95 is not a valid place, so the order
// falls back to signal strength. This isolates how per-beacon scores add up into the reliability.
TEST(RssiLocate, ReliabilityCapsPerBeaconAndWrapsAtEightBits) {
    optimizer::RssiLocatorConf conf;
    conf.beacons[1] = {1, 1, 0};
    conf.beacons[2] = {1, 1, 0};
    env::RssiBeaconSettings settings;
    settings.conditions = {{1, -128}};
    settings.reliability_thresholds.assign(200, -100);  // every beacon at -100 or stronger scores 200
    settings.max_reliability = 255;
    const std::vector<RssiBeacon> two{{1, 0, -50}, {2, 0, -50}};
    // Each beacon reaches all 200 thresholds and scores 200. With a max of 255 nothing is capped,
    // and 400 held in eight bits wraps to 144.
    auto fix = rssi_locate(settings, two, at(0, 0, 0), at(95, 0, 0), {}, conf);
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->reliability, (200 + 200) % 256);
    settings.max_reliability = 3;
    // With max_reliability 3, each beacon's 200 is capped to 3 before the two are summed, giving
    // 6.
    fix = rssi_locate(settings, two, at(0, 0, 0), at(95, 0, 0), {}, conf);
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->reliability, 6);
    // Below every threshold: 0; the highest threshold reached counts, in list order.
    settings.reliability_thresholds = {-60, -90, -40};
    settings.max_reliability = 9;
    // -95 reaches none of the thresholds and scores 0. -50 reaches -60 and -90 but not -40, and
    // scores 2.
    fix = rssi_locate(settings, std::vector<RssiBeacon>{{1, 0, -95}, {2, 0, -50}}, at(0, 0, 0), at(95, 0, 0), {}, conf);
    ASSERT_TRUE(fix);
    EXPECT_EQ(fix->reliability, 0 + 2);
}

// now is fixed at 100000 and the lifetime is 3000, so an entry survives only if its age (now minus
// ts) is below the lifetime, or if its ts lies in the future.
TEST(RssiBeaconCache, MergeKeepsOrderBatteryAndOnlyYoungEntries) {
    const std::int64_t now = 100000;
    // Entry 1 is exactly 3000 old and is dropped, while entry 2 is 2999 old and stays. Entry 3 is
    // written as a two-element array instead of an object and is still read; its ts is in the
    // future.
    const std::string stored = R"([{"beacon":{"mac":1,"battery":10,"rssi":-70},"ts":97000},)"
                               R"({"beacon":{"mac":2,"battery":20,"rssi":-71},"ts":97001},)"
                               R"([{"mac":3,"battery":30,"rssi":-72},200000],)"
                               R"({"beacon":{"mac":4,"battery":40,"rssi":-73},"ts":99999}])";
    // In the second case, reported beacon 4 keeps its stored battery 40 but takes rssi -50 and ts
    // now. Beacon 8 is new, so it is appended after the stored entries with its first battery 88
    // and its later rssi -62. Beacon 2 keeps battery 20 and takes -61.
    const struct {
        const char* name;
        std::optional<std::string> stored;
        std::vector<RssiBeacon> report;
        std::int64_t lifetime;
        std::vector<RssiBeaconData> expected;
    } cases[] = {
        {"as old as the lifetime drops; younger and future entries stay", stored, {}, 3000,
         {{{2, 20, -71}, 97001}, {{3, 30, -72}, 200000}, {{4, 40, -73}, 99999}}},
        {"known beacons keep battery and place, new ones are appended, a repeat takes the later rssi", stored,
         {{4, 99, -50}, {8, 88, -60}, {2, 77, -61}, {8, 66, -62}}, 3000,
         {{{2, 20, -61}, now}, {{3, 30, -72}, 200000}, {{4, 40, -50}, now}, {{8, 88, -62}, now}}},
        {"lifetime 0 keeps only future entries", stored, {}, 0, {{{3, 30, -72}, 200000}}},
        {"an unreadable list counts as empty", std::string(R"([{"beacon":{"mac":1}}])"), {{5, 1, -80}}, 3000,
         {{{5, 1, -80}, now}}},
        {"no field and no beacons: empty", std::nullopt, {}, 3000, {}},
        // A time far in the past must not wrap round into a young entry.
        {"extreme times", std::string(R"([{"beacon":{"mac":6,"battery":1,"rssi":-1},"ts":-9223372036854775808}])"),
         {}, 3000, {}},
    };
    // The last case stores the smallest int64 ts, where now minus ts would overflow. That entry
    // must still be dropped as old.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(merge_rssi_beacon_cache(c.stored, c.report, now, c.lifetime), c.expected);
    }
}

// The reader ignores the unknown top-level key, lets the later of the two "20" entries win, and
// reads "+3" as beacon 3. The writer lists beacons in ascending numeric id order and writes every
// coordinate with a decimal point.
TEST(RssiRecords, BeaconPlacesReadAndWrite) {
    auto conf =
        optimizer::read_rssi_locator_conf(R"( {"x":[1,{}],"beacons":{"20":{"latitude":1,"longitude":2,"height":3},)"
                                          R"("+3":{"latitude":4,"longitude":5,"height":6},)"
                                          R"("20":{"latitude":7,"longitude":8,"height":9}}} )"
                                          "\n");
    ASSERT_TRUE(conf) << conf.error().message;
    EXPECT_EQ(optimizer::write_rssi_locator_conf(*conf),
              R"({"beacons":{"3":{"latitude":4.0,"longitude":5.0,"height":6.0},)"
              R"("20":{"latitude":7.0,"longitude":8.0,"height":9.0}}})");
    EXPECT_EQ(optimizer::write_rssi_locator_conf(optimizer::RssiLocatorConf{}), R"({"beacons":{}})");
    ASSERT_TRUE(optimizer::read_rssi_locator_conf(R"({"beacons":{}})"));
    // These are refused: a missing beacons key, a negative, space-padded or out-of-range id, a
    // place without height, beacons as an array, beacons given twice, trailing text, and documents
    // that are not an object. A repeated id inside beacons is accepted, but a repeated beacons key
    // is not.
    for (const char* bad : {R"({})", R"({"beacons":{"-1":{"latitude":1,"longitude":2,"height":3}}})",
                            R"({"beacons":{"1 ":{"latitude":1,"longitude":2,"height":3}}})",
                            R"({"beacons":{"18446744073709551616":{"latitude":1,"longitude":2,"height":3}}})",
                            R"({"beacons":{"1":{"latitude":1,"longitude":2}}})", R"({"beacons":[]})",
                            R"({"beacons":{},"beacons":{}})", R"({"beacons":{}} x)", "null", "[]", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(optimizer::read_rssi_locator_conf(bad));
    }
    // RssiBeaconData is written as the beacon object followed by its ts, the same form the cache
    // merge reads.
    EXPECT_EQ(json::to_json(RssiBeaconData{{5, 6, -7}, 8}), R"({"beacon":{"mac":5,"battery":6,"rssi":-7},"ts":8})");
}

// Runs against a real redis-server. The store prefixes its keys with "rb:", which is why the
// checks read rb:rssi_beacon_cache and rb:rssi_beacons through the command-line client.
class RssiHashes : public ::testing::Test {
protected:
    // Wall-clock milliseconds, because the update function is given no time and merges against the
    // current one.
    std::int64_t now_ms() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    }
    std::string hget(const std::string& key, const std::string& field) {
        return server.cli({"HGET", "rb:" + key, field});
    }

    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url()}, 2};
    redis::Store store{pool, "rb"};
};

TEST_F(RssiHashes, TheDeviceListFollowsItsReportsOnARealServer) {
    // Beacon 1 is 60 s old, far past the 3000 ms lifetime, and beacon 2 is 60 s ahead, so only
    // beacon 2 survives the first update.
    const std::int64_t now = now_ms();
    const std::string stored = R"([{"beacon":{"mac":1,"battery":10,"rssi":-70},"ts":)" + std::to_string(now - 60000) +
                               R"(},{"beacon":{"mac":2,"battery":20,"rssi":-71},"ts":)" +
                               std::to_string(now + 60000) + "}]";
    server.cli({"HSET", "rb:rssi_beacon_cache", "7", stored});

    // No beacons: the fresh ones; the stale one is gone from the stored list too.
    auto merged = run_async(update_rssi_beacon_cache(store, 3000, 7, {}));
    EXPECT_THAT(merged, ElementsAre(RssiBeacon{2, 20, -71}));
    EXPECT_EQ(hget("rssi_beacon_cache", "7"),
              R"([{"beacon":{"mac":2,"battery":20,"rssi":-71},"ts":)" + std::to_string(now + 60000) + "}]");

    // A known beacon keeps its battery; a new one is appended.
    merged = run_async(update_rssi_beacon_cache(store, 3000, 7, {{2, 99, -50}, {3, 30, -60}}));
    EXPECT_THAT(merged, ElementsAre(RssiBeacon{2, 20, -50}, RssiBeacon{3, 30, -60}));
    auto list = json::from_json<std::vector<RssiBeaconData>>(hget("rssi_beacon_cache", "7"));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    // Reporting beacon 2 again replaced its stored future ts with the time of the call, which lies
    // between now and the old future ts.
    EXPECT_GE((*list)[0].ts, now);
    EXPECT_LT((*list)[0].ts, now + 60000);

    // An unreadable list is replaced by the report's beacons.
    server.cli({"HSET", "rb:rssi_beacon_cache", "8", "not json"});
    merged = run_async(update_rssi_beacon_cache(store, 3000, 8, {{4, 1, -80}}));
    EXPECT_THAT(merged, ElementsAre(RssiBeacon{4, 1, -80}));
    list = json::from_json<std::vector<RssiBeaconData>>(hget("rssi_beacon_cache", "8"));
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);

    // Nothing stored and nothing heard: "[]" is written.
    EXPECT_THAT(run_async(update_rssi_beacon_cache(store, 3000, 9, {})), IsEmpty());
    EXPECT_EQ(hget("rssi_beacon_cache", "9"), "[]");
}

// Mac 11 appears twice, so both paths must leave its later record, with battery 3 and rssi -62.
// The hash written one beacon at a time must match the single multi-field write exactly.
TEST_F(RssiHashes, OneWritePerBeaconAndOneMultiFieldWriteEndAlike) {
    const std::vector<RssiBeacon> beacons{{11, 1, -60}, {12, 2, -61}, {11, 3, -62}};
    for (const RssiBeacon& beacon : beacons) run_async(save_rssi_beacon(store, beacon, 500));
    const std::string one_by_one = server.cli({"HGETALL", "rb:rssi_beacons"});
    // The hash is deleted so that the multi-field write starts from an empty key rather than
    // rewriting the same values.
    server.cli({"DEL", "rb:rssi_beacons"});
    run_async(save_rssi_beacons(store, beacons, 500));
    EXPECT_EQ(server.cli({"HGETALL", "rb:rssi_beacons"}), one_by_one);
    EXPECT_EQ(hget("rssi_beacons", "11"), R"({"beacon":{"mac":11,"battery":3,"rssi":-62},"ts":500})");
    EXPECT_EQ(hget("rssi_beacons", "12"), R"({"beacon":{"mac":12,"battery":2,"rssi":-61},"ts":500})");
    // Nothing to write: no command at all.
    EXPECT_FALSE(save_rssi_beacons_command("k", {}, 1));
    // Must return normally even though no command is built for an empty list.
    run_async(save_rssi_beacons(store, {}, 1));
}

}  // namespace
}  // namespace quorvex::locator
