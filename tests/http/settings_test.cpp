// The settings routes against a real redis-server: what each PUT stores and
// announces, what each GET answers, and how a store that refuses commands
// (by ACL rules of the server's default user) is answered.
#include "http/settings.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/env.hpp"
#include "height_datum/height_datum.hpp"
#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "json/codec.hpp"
#include "locator/constraint_graph.hpp"
#include "locator/fast_switch.hpp"
#include "locator/local_plane.hpp"
#include "locator/rssi_stair.hpp"
#include "optimizer/reload.hpp"
#include "optimizer/room_boundary.hpp"
#include "optimizer/rssi_locator_conf.hpp"
#include "optimizer/smooth_boundary.hpp"
#include "redis/client/connection.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};
// The namespace the test server is given: stored keys are "st:<key>", and announcements go on
// "st:optimize_setting".
constexpr std::string_view kNs = "st";

// Fixture with a real Redis, a test HTTP server using the real routes, and a pub/sub subscriber on
// the settings channel. The settings tables are process-wide, so SetUp resets them before each
// test.
class SettingsRoutes : public ::testing::Test {
protected:
    // Each optimizer setting key is loaded with its empty form: an object with no beacons for
    // rssi_locator_conf, an empty array for all the others. Without this, one test's reload would
    // leak into the next.
    void SetUp() override {
        for (std::string_view key : optimizer::kOptimizerSettingKeys) {
            std::string empty = key == "rssi_locator_conf" ? R"({"beacons":{}})" : "[]";
            ASSERT_TRUE(optimizer::load_optimizer_setting(key, empty));
        }
        // These four tables are changed by the request itself rather than through announcements,
        // so they are cleared separately.
        locator::install_constraint_graph({});
        locator::install_rssi_stairs({});
        locator::FAST_SWITCHES.store(locator::FastSwitchTable{});
        height_datum::install_height_datums({});

        // A separate RESP3 connection that only receives pushes; it subscribes before any PUT, so
        // no announcement is missed.
        auto subscriber = run_async(redis::redis_pubsub_connect(redis.url("/?protocol=resp3")));
        ASSERT_TRUE(subscriber) << subscriber.error().message;
        pubsub.emplace(std::move(*subscriber));
        ASSERT_TRUE(run_async(pubsub->connection.subscribe({std::string(kNs) + ":optimize_setting"})));
        ASSERT_TRUE(run_async(pubsub->pushes.receive(), 5s));  // the confirmation
    }

    Answer put(const std::string& path, const std::string& body) {
        return client.request(bhttp::verb::put, path, body, kJson);
    }
    Answer get(const std::string& path) { return client.request(bhttp::verb::get, path); }
    // A raw GET through redis-cli, so the test compares the exact stored text.
    std::string stored(std::string_view key) { return redis.cli({"GET", std::string(kNs) + ":" + std::string(key)}); }

    // The next message on the settings channel.
    std::string announcement() {
        auto message = run_async(pubsub->pushes.receive(), 5s);
        if (!message || message->elements.size() != 3) return "<none>";
        EXPECT_EQ(message->elements[1].text, std::string(kNs) + ":optimize_setting");
        return message->elements[2].text;
    }

    // Members are initialised in declaration order: redis first, because the server's services use
    // its URL, then the server, whose port the client takes.
    RedisServer redis;
    TestHttpServer server{http::build_routes(), services_for(redis.url(), std::string(kNs))};
    HttpClient client{server.port()};
    // Filled in SetUp once the subscription succeeds.
    std::optional<redis::PubSubConnection> pubsub;
};

// The path sent to, the key under kNs, the body sent, and the exact text expected in Redis.
struct StoredCase {
    std::string path;
    std::string key;
    std::string body;
    std::string stored;
};

TEST_F(SettingsRoutes, EachPutStoresTheRecordsOwnTextAndAnnouncesTheBareKey) {
    const StoredCase cases[] = {
        // Unknown keys follow the record's own, sorted by name; `heights` written as null when absent.
        {"/fences", "fences",
         R"([ {"zeta": 1, "id": 3, "points": [{"longitude": 113.8, "latitude": 22.5}], "alpha": [true]} ])",
         R"([{"id":3,"points":[{"latitude":22.5,"longitude":113.8}],"heights":null,"alpha":[true],"zeta":1}])"},
        {"/boundaries", "boundaries", R"([{"id":1,"points":[],"heights":[1.5,4]}])",
         R"([{"id":1,"points":[],"heights":[1.5,4.0]}])"},
        {"/gps-limiters", "gps_limiters", "[]", "[]"},
        {"/areas", "areas", R"([{"data":[],"id":2}])", R"([{"id":2,"data":[],"free_height":false}])"},
        // Only `beacons` is kept; beacons in ascending number order.
        {"/rssi-locator-conf", "rssi_locator_conf",
         R"({"note":"x","beacons":{"20":{"latitude":22.5,"longitude":113.8,"height":2},"7":{"latitude":1,"longitude":2,"height":3.25}}})",
         R"({"beacons":{"7":{"latitude":1.0,"longitude":2.0,"height":3.25},"20":{"latitude":22.5,"longitude":113.8,"height":2.0}}})"},
        // The white list as sent: order and repeats kept.
        {"/white-list", "white_list", "[5, 5, 3]", "[5,5,3]"},
        {"/smooth-boundaries", "smooth_boundaries",
         R"([{"smooth_distance":2,"max_distance":10,"boundary":[],"b":1,"a":2}])",
         R"([{"boundary":[],"heights":null,"max_distance":10.0,"smooth_distance":2.0,"a":2,"b":1}])"},
        // The path /rooms stores and announces the key room_boundaries.
        {"/rooms", "room_boundaries",
         R"([{"boundary":[],"entries":[4],"position2":{"latitude":1,"longitude":2,"height":3}}])",
         R"([{"boundary":[],"entries":[4],"position2":{"latitude":1.0,"longitude":2.0,"height":3.0},"random_factor":null}])"},
    };
    for (const StoredCase& c : cases) {
        SCOPED_TRACE(c.path);
        Answer answer = put(c.path, c.body);
        // A PUT that goes through answers 204 with an empty body.
        EXPECT_EQ(answer.status, 204u);
        EXPECT_EQ(answer.body, "");
        EXPECT_EQ(stored(c.key), c.stored);
        EXPECT_EQ(announcement(), c.key);
        // The PUT leaves the table to the reload: until it comes, the GET answers the old one.
        const std::string empty = c.key == "rssi_locator_conf" ? R"({"beacons":{}})" : "[]";
        EXPECT_EQ(get(c.path).body, empty);
        // The stored text is one the reload takes, and the GET then answers it as stored.
        ASSERT_TRUE(optimizer::load_optimizer_setting(c.key, c.stored));
        // Served with a JSON content type once the table holds the stored text.
        Answer after = get(c.path);
        EXPECT_EQ(after.status, 200u);
        EXPECT_EQ(after.header(bhttp::field::content_type), "application/json");
        EXPECT_EQ(after.body, c.stored);
    }
}

TEST_F(SettingsRoutes, RejectedBodiesStoreAndAnnounceNothing) {
    struct Case {
        std::string path;
        std::string body;
        bool json;
        unsigned status;
    };
    // A negative id and 2^64 are 422, since the JSON parses but the values do not fit; a truncated
    // array and text after the object are parse errors, 400; a text/plain type is 415; missing
    // fields, an area id of 70000, a non-numeric beacon key and an object where an array belongs
    // are 422.
    const Case cases[] = {
        {"/white-list", "[1, -1]", true, 422},
        {"/white-list", "[18446744073709551616]", true, 422},
        {"/white-list", "[1,", true, 400},
        {"/white-list", "[1]", false, 415},
        {"/fences", R"([{"id":1}])", true, 422},
        {"/areas", R"([{"id":70000,"data":[]}])", true, 422},
        {"/rssi-locator-conf", R"({"note":1})", true, 422},
        {"/rssi-locator-conf", R"({"beacons":{"x1":{"latitude":1,"longitude":2,"height":3}}})", true, 422},
        {"/rssi-locator-conf", R"({"beacons":{}} x)", true, 400},
        {"/rooms", R"([{"boundary":[]}])", true, 422},
        {"/smooth-boundaries", R"({"boundary":[]})", true, 422},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.body);
        Answer answer =
            client.request(bhttp::verb::put, c.path, c.body,
                           c.json ? kJson : std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"}});
        EXPECT_EQ(answer.status, c.status) << answer.body;
    }
    // No rejected body left any key in Redis.
    EXPECT_EQ(redis.cli({"DBSIZE"}), "0");
    // The first announcement is of the first PUT that went through.
    EXPECT_EQ(put("/gps-limiters", "[]").status, 204u);
    EXPECT_EQ(announcement(), "gps_limiters");
}

TEST_F(SettingsRoutes, ARefusedSetAnswers500AndAnnouncesNothing) {
    LogLines log({"quorvex::http"});
    // Taking the set command from the default user makes the route's SET fail with NOPERM.
    redis.cli({"ACL", "SETUSER", "default", "-set"});
    Answer answer = put("/fences", R"([{"id":1,"points":[]}])");
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 returns 0 only when the line starts with the given text.
    EXPECT_EQ(lines[0].rfind("error quorvex::http: NOPERM", 0), 0u) << lines[0];
    EXPECT_EQ(redis.cli({"EXISTS", "st:fences"}), "0");

    redis.cli({"ACL", "SETUSER", "default", "+set"});
    EXPECT_EQ(put("/areas", "[]").status, 204u);
    // The next announcement is areas, so the refused fences PUT published nothing.
    EXPECT_EQ(announcement(), "areas");
}

TEST_F(SettingsRoutes, ARefusedPublishAnswers500WithTheValueStored) {
    LogLines log({"quorvex::http"});
    // Publish is refused while SET still works, so the value is stored but never announced.
    redis.cli({"ACL", "SETUSER", "default", "-publish"});
    Answer answer = put("/white-list", "[9]");
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("error quorvex::http: NOPERM", 0), 0u) << log.lines()[0];
    EXPECT_EQ(stored("white_list"), "[9]");
    // Without an announcement there is no reload, so the GET still answers the empty table.
    EXPECT_EQ(get("/white-list").body, "[]");

    redis.cli({"ACL", "SETUSER", "default", "+publish"});
    EXPECT_EQ(put("/rooms", "[]").status, 204u);
    // The first announcement received is room_boundaries, so the refused white list was never
    // published.
    EXPECT_EQ(announcement(), "room_boundaries");
}

// ---- reloaded by the request ------------------------------------------------------

// The routes build the graph around the configured centre.
db::Position3d at(float x, float y, float z = 0) {
    // Maps the local-plane point (x, y) at height z to latitude and longitude around the
    // configured map centre.
    return locator::local_to_geo(locator::LocalPoint{x, y}, z, env::env().map_center);
}

// A constraint outlining the local rectangle from x0 to x1 and from y 0 to 10; rooms 4 (0 to 10)
// and 9 (20 to 30) leave a gap from 10 to 20.
locator::Constraint room(std::uint16_t id, float x0, float x1) {
    locator::Constraint c;
    c.id = id;
    for (auto [x, y] : {std::pair{x0, 0.0f}, {x1, 0.0f}, {x1, 10.0f}, {x0, 10.0f}}) {
        db::Position3d p = at(x, y);
        c.points.push_back({p.latitude, p.longitude});
    }
    return c;
}

TEST_F(SettingsRoutes, ConstraintsAreStoredRebuiltAndReadBackFromRedis) {
    LogLines log({"quorvex::http", "quorvex::locator"});
    // Junk under the connectors counts as no connectors: no log line, no failure.
    redis.cli({"SET", "st:uwb_constraint_connectors", "not json"});
    std::string body = json::to_json(std::vector{room(4, 0, 10), room(9, 20, 30)});
    // Whitespace after the opening bracket: the stored text below is the re-serialised list, not
    // the body as sent.
    body.insert(1, " \n ");
    Answer answer = put("/constraints", body);
    EXPECT_EQ(answer.status, 204u);
    EXPECT_TRUE(log.lines().empty());
    // The PUT rebuilt the graph itself, with one region per room, without any announcement.
    EXPECT_EQ(locator::CONSTRAINT_GRAPH.load()->regions.size(), 2u);
    const std::string written = json::to_json(std::vector{room(4, 0, 10), room(9, 20, 30)});
    EXPECT_EQ(stored("uwb_constraints"), written);
    EXPECT_EQ(get("/constraints").body, written);
    // The stored text, not the graph: edited in Redis, the GET follows.
    redis.cli({"SET", "st:uwb_constraints", "[]"});
    EXPECT_EQ(get("/constraints").body, "[]");
    EXPECT_EQ(get("/constraint-connectors").body, "[]");
    // With both keys deleted, both GETs answer "[]".
    redis.cli({"DEL", "st:uwb_constraints", "st:uwb_constraint_connectors"});
    EXPECT_EQ(get("/constraints").body, "[]");

    // The constraints were taken out of Redis: a connector joins nothing now,
    // and the two regions once they are stored again.
    const std::string link = json::to_json(
        std::vector{locator::ConstraintConnector{1, {at(9, 5), at(21, 5)}, nlohmann::json::object()}});
    // The connector runs from (9, 5) inside room 4 to (21, 5) inside room 9, but the constraints
    // are gone, so the rebuilt graph has no regions.
    EXPECT_EQ(put("/constraint-connectors", link).status, 204u);
    EXPECT_TRUE(locator::CONSTRAINT_GRAPH.load()->regions.empty());
    EXPECT_EQ(get("/constraint-connectors").body, link);
    EXPECT_EQ(put("/constraints", written).status, 204u);
    // Stored again, the constraints are joined by the connector kept in Redis, giving a route
    // between regions 4 and 9.
    EXPECT_EQ(locator::CONSTRAINT_GRAPH.load()->region_routes.count({4, 9}), 1u);
    // Nothing of these routes goes on the settings channel.
    EXPECT_EQ(put("/white-list", "[]").status, 204u);
    EXPECT_EQ(announcement(), "white_list");
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(SettingsRoutes, AnOtherListTheStoreRefusesLeavesTheGraphAndAnswers500) {
    LogLines log({"quorvex::http"});
    // One room is stored, so the graph has a single region before access is narrowed.
    ASSERT_EQ(put("/constraints", json::to_json(std::vector{room(4, 0, 10)})).status, 204u);
    auto before = locator::CONSTRAINT_GRAPH.load();
    ASSERT_EQ(before->regions.size(), 1u);

    // The server's user may touch the constraints but not the connectors.
    redis.cli({"ACL", "SETUSER", "default", "resetkeys", "~st:uwb_constraints"});
    const std::string two = json::to_json(std::vector{room(4, 0, 10), room(9, 20, 30)});
    // The list is stored, but reading the connectors to rebuild the graph is refused.
    Answer answer = put("/constraints", two);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "");
    // The new list stays stored; the graph is not rebuilt without the connectors.
    EXPECT_EQ(stored("uwb_constraints"), two);
    // The same shared pointer as before: the graph was not replaced.
    EXPECT_EQ(locator::CONSTRAINT_GRAPH.load(), before);
    // Reading the connectors is refused on their own routes too, and so is the
    // other list behind PUT /constraint-connectors.
    Answer read = get("/constraint-connectors");
    EXPECT_EQ(read.status, 500u);
    EXPECT_EQ(read.body, "");
    EXPECT_EQ(get("/constraints").body, two);
    // Now only the connectors key is allowed, so the connectors PUT fails on the constraints and
    // GET /constraints is refused.
    redis.cli({"ACL", "SETUSER", "default", "resetkeys", "~st:uwb_constraint_connectors"});
    EXPECT_EQ(put("/constraint-connectors", "[]").status, 500u);
    EXPECT_EQ(get("/constraints").status, 500u);
    EXPECT_EQ(locator::CONSTRAINT_GRAPH.load(), before);

    const auto lines = log.lines();
    // Four refused requests, each with one error line that starts with NOPERM.
    ASSERT_EQ(lines.size(), 4u);
    for (const std::string& line : lines) EXPECT_EQ(line.rfind("error quorvex::http: NOPERM", 0), 0u) << line;
    // Full key access again: the connectors PUT rebuilds from the two rooms still stored and
    // yields two regions.
    redis.cli({"ACL", "SETUSER", "default", "allkeys"});
    EXPECT_EQ(put("/constraint-connectors", "[]").status, 204u);
    EXPECT_EQ(locator::CONSTRAINT_GRAPH.load()->regions.size(), 2u);
}

TEST_F(SettingsRoutes, HeightDatumsKeepTheKnownDeltaAndTheLastOfOneMac) {
    // An installed datum for mac 1 with delta 0.5 and timestamp 99, already known before the PUT.
    height_datum::HeightDatum known{1, "pillar", {22.5, 113.8, 4}, 0.5f, 99};
    height_datum::install_height_datums(height_datum::index_height_datums({known}));
    const std::string body =
        R"([{"mac":1,"name":"pillar 2","position":{"latitude":22.5,"longitude":113.8,"height":5},"delta":9,"timestamp":1},)"
        R"({"mac":2,"name":"first","position":{"latitude":1,"longitude":2,"height":3},"delta":7,"timestamp":5},)"
        R"({"mac":2,"name":"later","position":{"latitude":1,"longitude":2,"height":3},"delta":8,"timestamp":6}])";
    EXPECT_EQ(put("/height-datums", body).status, 204u);
    // The name and position come from the body, but delta and timestamp are kept from the
    // installed datum.
    const std::string mac1 =
        R"({"mac":1,"name":"pillar 2","position":{"latitude":22.5,"longitude":113.8,"height":5.0},"delta":0.5,"timestamp":99})";
    const std::string first =
        R"({"mac":2,"name":"first","position":{"latitude":1.0,"longitude":2.0,"height":3.0},"delta":7.0,"timestamp":5})";
    const std::string later =
        R"({"mac":2,"name":"later","position":{"latitude":1.0,"longitude":2.0,"height":3.0},"delta":8.0,"timestamp":6})";
    // Redis keeps both mac 2 entries in the order sent, while the GET answers one datum per mac,
    // the later one.
    EXPECT_EQ(stored("height_datums"), "[" + mac1 + "," + first + "," + later + "]");
    EXPECT_EQ(get("/height-datums").body, "[" + mac1 + "," + later + "]");

    // A refused store: 500, and the table already holds the new datums.
    LogLines log({"quorvex::http"});
    redis.cli({"ACL", "SETUSER", "default", "-set"});
    // The table is replaced before the SET is refused, so the GET already answers "[]" while Redis
    // keeps the old list.
    EXPECT_EQ(put("/height-datums", "[]").status, 500u);
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(get("/height-datums").body, "[]");
    EXPECT_EQ(stored("height_datums"), "[" + mac1 + "," + first + "," + later + "]");
}

TEST_F(SettingsRoutes, StairsAndFastSwitchesChangeOnlyWhenStored) {
    // The route is sent running downwards, from height 6 to 0, without reliability and with an
    // unknown key x.
    const std::string stairs =
        R"([{"id":3,"beacons":[30],"route":[{"latitude":1,"longitude":2,"height":6},{"latitude":1,"longitude":2.001,"height":0}],"min_height":1,"rssi_threshold":-70,"x":0}])";
    EXPECT_EQ(put("/rssi-stairs", stairs).status, 204u);
    // Stored and served with the route running upwards.
    const std::string normalised =
        R"([{"id":3,"beacons":[30],"route":[{"latitude":1.0,"longitude":2.001,"height":0.0},{"latitude":1.0,"longitude":2.0,"height":6.0}],"min_height":1.0,"rssi_threshold":-70,"reliability":0,"x":0}])";
    // Reliability defaults to 0, whole numbers become floats, and x is kept after the known
    // fields.
    EXPECT_EQ(stored("rssi_stairs"), normalised);
    EXPECT_EQ(get("/rssi-stairs").body, normalised);

    const std::string switches =
        R"([{"position":{"latitude":1,"longitude":2,"height":3},"beacons":[3],"locate_mode":2,"id":1,"k":null}])";
    EXPECT_EQ(put("/fast-switches", switches).status, 204u);
    const std::string defaults =
        R"([{"id":1,"locate_mode":2,"beacons":[3],"threshold":0,"position":{"latitude":1.0,"longitude":2.0,"height":3.0},"k":null}])";
    // Threshold defaults to 0, the known fields are put in their own order, and the unknown k
    // stays as null.
    EXPECT_EQ(stored("fast_switches"), defaults);
    EXPECT_EQ(get("/fast-switches").body, defaults);

    LogLines log({"quorvex::http"});
    // With SET refused, unlike height datums, both tables keep their old contents.
    redis.cli({"ACL", "SETUSER", "default", "-set"});
    EXPECT_EQ(put("/rssi-stairs", "[]").status, 500u);
    EXPECT_EQ(put("/fast-switches", "[]").status, 500u);
    EXPECT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(get("/rssi-stairs").body, normalised);
    EXPECT_EQ(get("/fast-switches").body, defaults);
    // Validation still runs ahead of the store: a switch missing its fields is 422.
    EXPECT_EQ(put("/fast-switches", R"([{"id":1}])").status, 422u);
}

// Once a PUT is sent, what its client does cannot stop it half way: while
// Redis holds its write, the client half-closes (and reads on), closes or
// resets, and the value is stored and announced all the same.
TEST_F(SettingsRoutes, APutIsStoredAndAnnouncedWhateverItsClientDoesOnceItIsSent) {
    // Three ways the client can leave once its request is sent.
    enum class End { half_close, close, reset };
    const std::pair<End, const char*> ends[] = {
        {End::half_close, "half-close"}, {End::close, "close"}, {End::reset, "reset"}};
    int id = 0;
    for (const auto& [end, name] : ends) {
        SCOPED_TRACE(name);
        // Each round uses a new id, so the stored value proves this round's PUT rather than an
        // earlier one.
        const std::string body = R"([{"id":)" + std::to_string(++id) + R"(,"points":[]}])";
        // Holds write commands for up to 20 seconds, so the route's SET stays pending while the
        // client goes away.
        redis.cli({"CLIENT", "PAUSE", "20000", "WRITE"});
        HttpClient leaving(server.port());
        leaving.send_raw("PUT /fences HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body);
        // Waits until Redis is holding a command, so the request has been parsed and its write
        // sent.
        ASSERT_TRUE(wait_until([&] { return redis_holds_a_command(redis); }));
        if (end == End::half_close) leaving.half_close();
        if (end == End::close) leaving.socket().close();
        if (end == End::reset) leaving.reset();
        // Unpausing lets the held write run after the client has gone.
        redis.cli({"CLIENT", "UNPAUSE"});
        // Only the half-closed client can still read: it gets 204, and then the server closes the
        // connection.
        if (end == End::half_close) {
            EXPECT_EQ(leaving.read_answer().status, 204u);
            EXPECT_TRUE(leaving.closed_by_server());
        }
        EXPECT_EQ(announcement(), "fences");
        EXPECT_EQ(stored("fences"), R"([{"id":)" + std::to_string(id) + R"(,"points":[],"heights":null}])");
    }
}

}  // namespace
}  // namespace quorvex::test
