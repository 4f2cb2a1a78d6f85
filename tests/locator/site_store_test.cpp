// The site lists kept in Redis: loading them, saving one and rebuilding the
// graph, and the stair table kept in step with its stored text. Against a real
// server; a server that wants replicas it does not have refuses every write,
// which stands for a failing store.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "json/codec.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/constraint_store.hpp"
#include "locator/rssi_stair_store.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"

namespace quorvex::locator {
namespace {

using test::RedisServer;
using test::RedisServerOptions;
using test::run_async;

// Origin for turning local metre coordinates into latitude and longitude. Every room, connector
// and stair point below is placed relative to it, and the same value is passed to every save and
// build call.
const db::Position2d kCenter{22.596192358944826, 113.87007494845723};

// Constraint vertices are two-dimensional, so the point is converted at height 0 and the height is
// dropped.
db::Position2d at(float x, float y) {
    db::Position3d p = local_to_geo(LocalPoint{x, y}, 0.0f, kCenter);
    return db::Position2d{p.latitude, p.longitude};
}

// Keeps z as the height, for connector points that leave the ground, such as the lift's upper end
// at height 2.
db::Position3d at(float x, float y, float z) { return local_to_geo(LocalPoint{x, y}, z, kCenter); }

// A rectangle 10 m deep spanning x0 to x1 in local metres. room(4, 0, 10) and room(9, 20, 30)
// leave a 10 m gap between x 10 and x 20, which the link connector from x 9 to x 21 crosses.
Constraint room(std::uint16_t id, float x0, float x1) {
    Constraint c;
    c.id = id;
    c.points = {at(x0, 0), at(x1, 0), at(x1, 10), at(x0, 10)};
    return c;
}

// The stair listens to beacon 100 + id, so stair(11, ...) hears beacon 111. Its points step east
// by 1e-5 degrees and keep the heights in the given order, so stair(1, {6, 3, 0}) starts out
// descending.
RssiStair stair(std::uint16_t id, std::vector<double> heights) {
    RssiStair s;
    s.id = id;
    s.beacons = {100u + id};
    for (std::size_t i = 0; i < heights.size(); ++i)
        s.route.push_back(db::Position3d{22.5, 113.8 + i * 1e-5, heights[i]});
    s.rssi_threshold = -70;
    return s;
}

// Each test starts its own Redis server. The store prefixes keys with "qv", which is why the raw
// commands use names like qv:uwb_constraints.
class SiteStore : public ::testing::Test {
protected:
    // The options reach the server before the pool and store exist, because members are built in
    // declaration order and the pool reads server.url.
    explicit SiteStore(RedisServerOptions options = {}) : server(std::move(options)) {}

    // The graph and the stair table are process-wide, so both hooks reset them and no test sees
    // another test's state.
    void SetUp() override {
        install_constraint_graph({});
        install_rssi_stairs({});
    }
    void TearDown() override {
        install_constraint_graph({});
        install_rssi_stairs({});
    }

    RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    redis::Store store{pool, "qv"};
};

class RefusingStore : public SiteStore {
protected:
    // With no replica attached, this setting makes Redis answer every write with a NOREPLICAS
    // error, while reads such as EXISTS still work.
    RefusingStore() : SiteStore(RedisServerOptions::with_args({"--min-replicas-to-write", "1"})) {}
};

TEST_F(SiteStore, LoadersGiveEmptyListsForAbsentOrUnreadableText) {
    EXPECT_TRUE(run_async(load_uwb_constraints(store)).empty());
    EXPECT_TRUE(run_async(load_uwb_constraint_connectors(store)).empty());
    // An entry without points makes the whole list unreadable, so the loader gives nothing rather
    // than a partial list.
    server.cli({"SET", "qv:uwb_constraints", "[{\"id\":1}]"});
    server.cli({"SET", "qv:uwb_constraint_connectors", "not json"});
    EXPECT_TRUE(run_async(load_uwb_constraints(store)).empty());
    EXPECT_TRUE(run_async(load_uwb_constraint_connectors(store)).empty());
    // A key of another type makes the read itself fail.
    server.cli({"DEL", "qv:uwb_constraint_connectors"});
    // A hash under the key makes the read fail with WRONGTYPE, yet the loader still gives an empty
    // list instead of reporting it.
    server.cli({"HSET", "qv:uwb_constraint_connectors", "a", "b"});
    EXPECT_TRUE(run_async(load_uwb_constraint_connectors(store)).empty());
    // The order follows the stored text, id 2 before id 1, and an unknown key such as "note" is
    // kept in extra.
    server.cli({"SET", "qv:uwb_constraints", R"([{"id":2,"points":[]},{"id":1,"points":[],"note":"x"}])"});
    auto loaded = run_async(load_uwb_constraints(store));
    ASSERT_EQ(loaded.size(), 2u);
    EXPECT_EQ(loaded[0].id, 2);
    EXPECT_EQ(loaded[1].extra, nlohmann::json({{"note", "x"}}));
}

// Unlike the load forms, the read forms return an error value. Absence and unreadable text both
// succeed with an empty list; only a failing command gives an error.
TEST_F(SiteStore, ReadFormsTellAStoreErrorFromAbsence) {
    auto absent = run_async(read_uwb_constraints(store));
    ASSERT_TRUE(absent);
    EXPECT_TRUE(absent->empty());
    // "points" is a number rather than an array, so the text is unreadable, yet the read still
    // succeeds.
    server.cli({"SET", "qv:uwb_constraint_connectors", "[{\"id\":1,\"points\":7}]"});
    auto junk = run_async(read_uwb_constraint_connectors(store));
    ASSERT_TRUE(junk);
    EXPECT_TRUE(junk->empty());
    // A key of another type makes the read itself fail.
    server.cli({"HSET", "qv:uwb_constraints", "a", "b"});
    auto failed = run_async(read_uwb_constraints(store));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("WRONGTYPE"), std::string::npos) << failed.error().message;
}

// Saving writes its own list first and then reads the other list to rebuild the graph. When that
// read fails, the new text stays stored but no new graph is installed.
TEST_F(SiteStore, AnUnreadableOtherListKeepsTheGraphButNotTheSavedList) {
    install_constraint_graph(build_constraint_graph({room(4, 0, 10)}, {}, {}, kCenter));
    // Comparing two load results checks that the very same graph is still installed, not merely an
    // equal one.
    auto before = CONSTRAINT_GRAPH.load();
    server.cli({"HSET", "qv:uwb_constraint_connectors", "a", "b"});
    std::vector<Constraint> rooms{room(4, 0, 10), room(9, 20, 30)};
    auto saved = run_async(save_uwb_constraints(store, rooms, kCenter));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find("WRONGTYPE"), std::string::npos) << saved.error().message;
    // The failed call has already written the rooms.
    EXPECT_EQ(server.cli({"GET", "qv:uwb_constraints"}), json::to_json(rooms));
    EXPECT_EQ(CONSTRAINT_GRAPH.load(), before);

    // The mirror case: the connectors save writes "[]" and then fails reading the constraints key,
    // which is now a hash.
    server.cli({"DEL", "qv:uwb_constraint_connectors"});
    server.cli({"DEL", "qv:uwb_constraints"});
    server.cli({"HSET", "qv:uwb_constraints", "a", "b"});
    EXPECT_FALSE(run_async(save_uwb_constraint_connectors(store, {}, kCenter)));
    EXPECT_EQ(server.cli({"GET", "qv:uwb_constraint_connectors"}), "[]");
    EXPECT_EQ(CONSTRAINT_GRAPH.load(), before);
}

TEST_F(SiteStore, SavingEitherListRebuildsTheGraphFromBoth) {
    // Installed before any save, because the rebuild uses the stair table as it stands at that
    // save.
    install_rssi_stairs({stair(11, {0, 3})});
    // The link runs from inside room 4 (x 9) to inside room 9 (x 21) at y 5. The lift climbs from
    // room 4 to height 2.
    auto link = ConstraintConnector{1, {at(9, 5, 0), at(21, 5, 0)}, nlohmann::json::object()};
    auto lift = ConstraintConnector{2, {at(5, 5, 0), at(0, 0, 2)}, nlohmann::json::object()};
    ASSERT_TRUE(run_async(save_uwb_constraint_connectors(store, {link, lift}, kCenter)));
    EXPECT_EQ(server.cli({"GET", "qv:uwb_constraint_connectors"}), json::to_json(std::vector{link, lift}));
    // No constraints stored yet: nothing to connect.
    EXPECT_TRUE(CONSTRAINT_GRAPH.load()->regions.empty());
    EXPECT_TRUE(CONSTRAINT_GRAPH.load()->region_routes.empty());

    std::vector<Constraint> rooms{room(4, 0, 10), room(9, 20, 30)};
    // Extra fields go into the stored text, which must equal the JSON of the rooms, label
    // included.
    rooms[0].extra["label"] = "hall";
    ASSERT_TRUE(run_async(save_uwb_constraints(store, rooms, kCenter)));
    EXPECT_EQ(server.cli({"GET", "qv:uwb_constraints"}), json::to_json(rooms));
    auto graph = CONSTRAINT_GRAPH.load();
    EXPECT_EQ(graph->regions.size(), 2u);
    // Route keys pair ids, so {4, 9} is the link between the two rooms.
    EXPECT_EQ(graph->region_routes.count({4, 9}), 1u);
    // The stair copy taken at the save assigns the second connector.
    EXPECT_EQ(graph->stair_routes.count({4, 11}), 1u);
    EXPECT_EQ(graph->map_regions.at(0), (std::vector<std::uint16_t>{4, 9}));

    // Saving the connectors again reads the stored constraints.
    ASSERT_TRUE(run_async(save_uwb_constraint_connectors(store, {}, kCenter)));
    graph = CONSTRAINT_GRAPH.load();
    EXPECT_EQ(graph->regions.size(), 2u);
    EXPECT_TRUE(graph->region_routes.empty());
}

// A refused write leaves everything as it was: the installed graph, the stair table and the absent
// keys.
TEST_F(RefusingStore, AFailedSaveChangesNothing) {
    install_constraint_graph(build_constraint_graph({room(4, 0, 10)}, {}, {}, kCenter));
    auto before = CONSTRAINT_GRAPH.load();
    auto saved = run_async(save_uwb_constraints(store, {room(5, 0, 10)}, kCenter));
    ASSERT_FALSE(saved);
    EXPECT_NE(saved.error().message.find("NOREPLICAS"), std::string::npos) << saved.error().message;
    EXPECT_EQ(CONSTRAINT_GRAPH.load(), before);
    EXPECT_FALSE(run_async(save_uwb_constraint_connectors(store, {}, kCenter)));
    EXPECT_EQ(CONSTRAINT_GRAPH.load(), before);
    // Shows that the constraints save wrote nothing before failing.
    EXPECT_EQ(server.cli({"EXISTS", "qv:uwb_constraints"}), "0");

    install_rssi_stairs({stair(1, {0, 3})});
    // The write comes before the table change, so the refused write leaves stair 1 in place.
    EXPECT_FALSE(run_async(set_rssi_stairs(store, {stair(2, {3, 0})})));
    ASSERT_EQ(get_rssi_stairs().size(), 1u);
    EXPECT_EQ(get_rssi_stairs()[0].id, 1);
    EXPECT_EQ(server.cli({"EXISTS", "qv:rssi_stairs"}), "0");
}

// Stair 1 descends from 6 to 0, so both the table and the stored text hold its route reversed to
// 0, 3, 6. Stair 2 already rises and stays as given.
TEST_F(SiteStore, StairsAreStoredNormalisedBeforeTheTableChanges) {
    ASSERT_TRUE(run_async(set_rssi_stairs(store, {stair(1, {6, 3, 0}), stair(2, {0, 3})})));
    std::vector<RssiStair> expected{stair(1, {6, 3, 0}), stair(2, {0, 3})};
    std::reverse(expected[0].route.begin(), expected[0].route.end());
    EXPECT_EQ(get_rssi_stairs(), expected);
    EXPECT_EQ(server.cli({"GET", "qv:rssi_stairs"}), json::to_json(expected));
}

TEST_F(SiteStore, LoadingStairsRewritesTheStoredTextNormalised) {
    // Unreadable or absent text leaves the table as it was.
    install_rssi_stairs({stair(7, {0, 1})});
    // With the key absent, the seeded stair 7 stays in the table.
    run_async(load_rssi_stairs(store));
    EXPECT_EQ(get_rssi_stairs().size(), 1u);
    // An entry with only an id cannot be read, so nothing replaces stair 7.
    server.cli({"SET", "qv:rssi_stairs", "[{\"id\":1}]"});
    run_async(load_rssi_stairs(store));
    EXPECT_EQ(get_rssi_stairs()[0].id, 7);
    server.cli({"DEL", "qv:rssi_stairs"});
    server.cli({"HSET", "qv:rssi_stairs", "a", "b"});
    run_async(load_rssi_stairs(store));
    EXPECT_EQ(get_rssi_stairs()[0].id, 7);
    server.cli({"DEL", "qv:rssi_stairs"});

    const std::string stored =
        R"([{"id":3,"beacons":[9],"route":[{"latitude":22.5,"longitude":113.8,"height":4},)"
        R"({"latitude":22.5,"longitude":113.80001,"height":1}],"min_height":0.5,"rssi_threshold":-80,"x":[1]}])";
    server.cli({"SET", "qv:rssi_stairs", stored});
    // The stored route falls from height 4 to 1. Loading reverses it and writes the text back in
    // the normalised form.
    run_async(load_rssi_stairs(store));
    auto stairs = get_rssi_stairs();
    ASSERT_EQ(stairs.size(), 1u);
    EXPECT_EQ(stairs[0].route.front().height, 1.0);
    // The rewrite prints heights as 1.0 and 4.0, adds reliability 0 after rssi_threshold, and
    // keeps the unknown key "x" last.
    EXPECT_EQ(server.cli({"GET", "qv:rssi_stairs"}),
              R"([{"id":3,"beacons":[9],"route":[{"latitude":22.5,"longitude":113.80001,"height":1.0},)"
              R"({"latitude":22.5,"longitude":113.8,"height":4.0}],"min_height":0.5,"rssi_threshold":-80,)"
              R"("reliability":0,"x":[1]}])");
}

}  // namespace
}  // namespace quorvex::locator
