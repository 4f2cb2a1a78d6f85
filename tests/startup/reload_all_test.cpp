// The start-up settings loader against a real redis-server: what it fills,
// what it writes back, and that a step that cannot read its input leaves its
// tables and lets the next step run.
#include "startup/reload_all.hpp"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "height_datum/height_datum.hpp"
#include "json/codec.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/fast_switch.hpp"
#include "locator/rssi_stair.hpp"
#include "optimizer/room_boundary.hpp"
#include "optimizer/smooth_boundary.hpp"
#include "optimizer/white_list.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"

namespace quorvex::startup {
namespace {

using ::testing::IsEmpty;
using test::run_async;

// One region, id 4, a square about 0.001 degrees on a side whose first corner is the map centre
// set in config(); tests store it to give the constraint graph exactly one region.
const std::string kRoom = R"([{"id":4,"points":[)"
                          R"({"latitude":22.5,"longitude":113.8},{"latitude":22.5,"longitude":113.801},)"
                          R"({"latitude":22.501,"longitude":113.801},{"latitude":22.501,"longitude":113.8}]}])";

// Each test gets its own redis-server, because the members are built per test. The tables the
// loader fills are process-wide, so they are emptied before and after each test; without this, a
// table filled by one test would still be there in the next.
class SettingsLoader : public ::testing::Test {
protected:
    // Subclasses pass server options here, so one fixture body can run against differently started
    // servers.
    explicit SettingsLoader(test::RedisServerOptions options = {}) : server(std::move(options)) {}

    void SetUp() override { clear_tables(); }
    void TearDown() override { clear_tables(); }

    // Installs an empty value into each table the loader can fill, so every expectation sees only
    // what this test's load() put there.
    static void clear_tables() {
        locator::install_constraint_graph({});
        locator::install_rssi_stairs({});
        locator::FAST_SWITCHES.store(locator::FastSwitchTable{});
        optimizer::load_smooth_boundaries({});
        optimizer::load_room_boundaries({});
        height_datum::install_height_datums({});
        optimizer::WHITE_LIST.store(optimizer::WhiteList{});
    }

    env::Env config() const {
        env::Env e;
        e.map_center = db::Position2d{22.5, 113.8};
        return e;
    }

    // Runs the loader on the shared test runtime and blocks until it ends; after 60 s run_async
    // cancels it and throws TimedOut.
    void load() { run_async(reload_all_config(store, config())); }

    test::RedisServer server;
    // Declaration order matters: `server` is built before `pool`, which needs its URL, and `pool`
    // before `store`; reordering these members would use one before it exists.
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    // With the "qs" prefix the loader's keys appear as "qs:fast_switches", "qs:rssi_stairs" and so
    // on, as the tests below write them.
    redis::Store store{pool, "qs"};
};

// With min-replicas-to-write at 1 and no replica attached, the server refuses writes from the
// start.
class ReadOnlySettingsLoader : public SettingsLoader {
protected:
    ReadOnlySettingsLoader()
        : SettingsLoader(test::RedisServerOptions::with_args({"--min-replicas-to-write", "1"})) {}
};

// DBSIZE of "0" shows the loader writes nothing back when nothing is stored, and the log capture
// expects no lines at all from it.
TEST_F(SettingsLoader, AnEmptyStoreGivesEmptyTablesAndWritesNothing) {
    test::LogLines log({"quorvex"});
    load();
    EXPECT_EQ(server.cli({"DBSIZE"}), "0");
    EXPECT_TRUE(locator::get_rssi_stairs().empty());
    EXPECT_TRUE(locator::fast_switches_snapshot()->empty());
    EXPECT_TRUE(locator::CONSTRAINT_GRAPH.load()->regions.empty());
    EXPECT_TRUE(optimizer::SMOOTH_BOUNDARIES.load()->empty());
    EXPECT_TRUE(height_datum::list_height_datums().empty());
    EXPECT_THAT(log.lines(), IsEmpty());
}

TEST_F(SettingsLoader, StoredDocumentsComeBackInTheProgramsOwnFormAndFillEveryTable) {
    // Blanks, another key order and a key the record does not know.
    server.cli({"SET", "qs:fast_switches",
                R"([ {"z": 1, "position": {"longitude": 113.8, "latitude": 22.5, "height": 3},)"
                R"( "beacons": [7], "locate_mode": 21, "id": 2} ])"});
    // A stair route stored descending is put in order.
    server.cli({"SET", "qs:rssi_stairs",
                R"([{"id":1,"beacons":[9],"route":[{"latitude":22.5,"longitude":113.8,"height":5},)"
                R"({"latitude":22.5,"longitude":113.8001,"height":0}],"min_height":0,"rssi_threshold":-70,)"
                R"("reliability":2}])"});
    server.cli({"SET", "qs:uwb_constraints", kRoom});
    server.cli({"SET", "qs:white_list", "[3]"});
    load();

    // The written-back text is the loader's own form: fields in a fixed order, the missing
    // threshold written as 0, height 3 written as 3.0, and "z" kept at the end.
    EXPECT_EQ(server.cli({"GET", "qs:fast_switches"}),
              R"([{"id":2,"locate_mode":21,"beacons":[7],"threshold":0,)"
              R"("position":{"latitude":22.5,"longitude":113.8,"height":3.0},"z":1}])");
    EXPECT_EQ(locator::fast_switches_snapshot()->size(), 1u);
    const auto stairs = locator::get_rssi_stairs();
    ASSERT_EQ(stairs.size(), 1u);
    // Stored with heights 5 then 0, the route's first point now has height 0, so the route was
    // reordered by rising height.
    EXPECT_EQ(stairs[0].route.front().height, 0.0);
    // What is written back equals the program's own serialisation of the stairs it loaded.
    EXPECT_EQ(server.cli({"GET", "qs:rssi_stairs"}), json::to_json(stairs));
    EXPECT_EQ(locator::CONSTRAINT_GRAPH.load()->regions.size(), 1u);
    // The white list holds only 3, so region id 4 from kRoom is not admitted.
    EXPECT_FALSE(optimizer::white_list()->admits(4));
}

TEST_F(SettingsLoader, AnUnreadableStairListIsLeftAsStoredAndTheGraphIsBuiltWithoutStairs) {
    // "id" is a string instead of a number, which is what makes this list unreadable.
    const std::string stairs = R"([{"id":"1","beacons":[],"route":[],"min_height":0,"rssi_threshold":0,)"
                               R"("reliability":0}])";
    server.cli({"SET", "qs:rssi_stairs", stairs});
    server.cli({"SET", "qs:uwb_constraints", kRoom});
    load();
    // The unreadable text stays in the store exactly as written.
    EXPECT_EQ(server.cli({"GET", "qs:rssi_stairs"}), stairs);
    EXPECT_TRUE(locator::get_rssi_stairs().empty());
    const auto graph = locator::CONSTRAINT_GRAPH.load();
    EXPECT_EQ(graph->regions.size(), 1u);
    // The graph step still runs after the stair step fails: one region from kRoom, but no stair
    // routes.
    EXPECT_TRUE(graph->stair_routes.empty());
}

TEST_F(ReadOnlySettingsLoader, ARefusedWriteBackLeavesTheFastSwitchTableEmptyAndTheRestLoads) {
    // The server refuses writes but still serves reads of what it held at start.
    server.cli({"CONFIG", "SET", "min-replicas-to-write", "0"});
    server.cli({"SET", "qs:fast_switches", R"([{"id":1,"locate_mode":1,"beacons":[],"position":[1,2,3]}])"});
    server.cli({"SET", "qs:uwb_constraints", kRoom});
    // Put back before load(), so any write the loader makes is refused while its reads still
    // succeed.
    server.cli({"CONFIG", "SET", "min-replicas-to-write", "1"});
    load();
    // The fast-switch table stays empty after its write-back is refused, yet the next step still
    // builds the graph from kRoom.
    EXPECT_TRUE(locator::fast_switches_snapshot()->empty());
    EXPECT_EQ(locator::CONSTRAINT_GRAPH.load()->regions.size(), 1u);
}

}  // namespace
}  // namespace quorvex::startup
