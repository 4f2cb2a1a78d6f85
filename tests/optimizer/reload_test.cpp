// The eight settings tables follow Redis: each key announced on the settings
// channel of a real redis-server reloads its table through the real message
// loop; names, documents and keys that do not fit change nothing.
#include "optimizer/reload.hpp"

#include <chrono>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "optimizer/boundary.hpp"
#include "optimizer/fence_detector.hpp"
#include "optimizer/gps_limiter.hpp"
#include "optimizer/height_projector.hpp"
#include "optimizer/room_boundary.hpp"
#include "optimizer/rssi_locator_conf.hpp"
#include "optimizer/smooth_boundary.hpp"
#include "optimizer/white_list.hpp"
#include "redis/messaging.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"

namespace quorvex::optimizer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using test::run_async;

// kAreas is one triangle with id 5 whose corners have height 1, and kFences is a square with id 7
// over 0 to 2; both contain the point 0.5, 0.5 that the first test checks. kOther has no points
// and two heights, and it is loaded as the boundaries.
const std::string kAreas = R"([{"id":5,"data":[[{"latitude":0,"longitude":0,"height":1},)"
                           R"({"latitude":0,"longitude":2,"height":1},{"latitude":2,"longitude":0,"height":1}]]}])";
const std::string kFences = R"([{"id":7,"points":[{"latitude":0,"longitude":0},{"latitude":0,"longitude":2},)"
                            R"({"latitude":2,"longitude":2},{"latitude":2,"longitude":0}]}])";
const std::string kOther = R"([{"id":8,"points":[],"heights":[1,2]}])";
const std::string kConf = R"({"beacons":{"3":{"latitude":1,"longitude":2,"height":3}}})";
const std::string kSmooth = R"([{"boundary":[{"latitude":0,"longitude":0},{"latitude":0,"longitude":2},)"
                            R"({"latitude":2,"longitude":2}],"heights":null,"max_distance":3,"smooth_distance":1}])";
const std::string kRooms = R"([{"boundary":[{"latitude":0,"longitude":0}],"entries":[7,8],)"
                           R"("position2":{"latitude":1,"longitude":1,"height":3.0}}])";

// Each test runs the real message loop on a strand, subscribed to three channels under the qo
// prefix. A setting is changed with SET on the server and then announced by publishing its key.
class SettingsChannel : public ::testing::Test {
protected:
    void SetUp() override {
        // As the start-up registers it; the runner unregisters it after every test.
        redis::register_setting_reload(reload_optimizer);
        // Every table starts from a known state: areas and fences never loaded.
        AREA_INDEX.store(std::optional<AreaIndex>{});
        AREA_LIST.store(std::vector<geo::Area>{});
        FENCE_INDEX.store(std::optional<FenceIndex>{});
        FENCE_LIST.store(std::vector<geo::Fence>{});
        load_boundaries({});
        load_gps_limiters({});
        set_rssi_locator_conf({});
        WHITE_LIST.store(WhiteList{});

        // All subscriptions are made before the loop starts and before any test publishes, since
        // Redis delivers a published message only to clients already subscribed.
        auto pubsub = run_async(redis::redis_pubsub_connect(server.url("/?protocol=resp3")));
        ASSERT_TRUE(pubsub) << pubsub.error().message;
        const redis::ChannelNames names = redis::channel_names("qo");
        for (const auto& name : {names.send_message_tcp, names.send_event, names.optimize_setting}) {
            auto subscribed = run_async(redis::redis_subscribe(pubsub->connection, name));
            ASSERT_TRUE(subscribed) << subscribed.error().message;
        }
        // The loop's future is bound to the stop signal's slot, so TearDown can cancel it and wait
        // on the future.
        loop = asio::co_spawn(strand, redis::redis_message_loop(std::move(*pubsub), names, store),
                              asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    }

    void TearDown() override {
        // If SetUp failed before spawning the loop, there is nothing to stop.
        if (!loop.valid()) return;
        // Emitted on the strand the loop runs on, so the signal is never touched from two threads
        // at once.
        asio::post(strand, [this] { stop.emit(asio::cancellation_type::terminal); });
        EXPECT_EQ(loop.wait_for(10s), std::future_status::ready);
    }

    // Values are stored under the qo: prefix, while announce publishes the bare key.
    void set(const std::string& key, const std::string& text) { server.cli({"SET", "qo:" + key, text}); }
    void announce(std::string key) {
        auto published = run_async(redis::redis_publish(store, std::string(redis::kOptimizeSettingChannel), key));
        ASSERT_TRUE(published) << published.error().message;
    }
    // The loop handles messages in order: once a marker table holds the
    // marker, every message announced before it has been handled. Two
    // markers, so that either table can be the one under test.
    void settle_by_white_list() {
        // Markers start above 1000 and only rise, so each one differs from what the table held
        // before, and a match can come only from this announcement.
        const std::uint64_t marker = ++markers;
        std::string macs = "[";
        macs += std::to_string(marker);
        macs += ']';
        set("white_list", macs);
        announce("white_list");
        ASSERT_TRUE(test::wait_until([&] { return white_list()->macs == std::vector<std::uint64_t>{marker}; }));
    }
    void settle_by_conf() {
        const std::uint64_t marker = ++markers;
        set("rssi_locator_conf",
            R"({"beacons":{")" + std::to_string(marker) + R"(":{"latitude":1,"longitude":2,"height":3}}})");
        announce("rssi_locator_conf");
        ASSERT_TRUE(test::wait_until([&] { return rssi_locator_conf_snapshot()->beacons.contains(marker); }));
    }

    std::uint64_t markers = 1000;
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url()}, 2};
    redis::Store store{pool, "qo"};
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(test::test_io());
    asio::cancellation_signal stop;
    std::future<void> loop;
};

TEST_F(SettingsChannel, EachKeyAnnouncedReloadsItsTable) {
    // Any line logged under the optimizer or locator targets fails the test, and so does any error
    // or warning line from the redis target.
    test::LogLines log({"quorvex::optimizer", "quorvex::locator"});
    test::LogLines redis_log({"quorvex::redis"});
    set("areas", kAreas);
    set("fences", kFences);
    set("boundaries", kOther);
    set("gps_limiters", kFences);
    set("rssi_locator_conf", kConf);
    set("white_list", "[9,3,5]");
    // SetUp does not reset these two tables, so they are cleared here, and the later size checks
    // of 1 can only come from this load.
    load_smooth_boundaries({});
    load_room_boundaries({});
    set("smooth_boundaries", kSmooth);
    set("room_boundaries", kRooms);
    for (const char* key : {"areas", "fences", "boundaries", "smooth_boundaries", "room_boundaries", "gps_limiters",
                            "rssi_locator_conf", "white_list"}) {
        announce(key);
    }
    // The white list is announced last and messages are handled in order, so once it holds three
    // macs the earlier tables have been reloaded; the smooth and room tables are still waited on
    // separately below.
    ASSERT_TRUE(test::wait_until([] { return white_list()->macs.size() == 3; }));
    // Each loaded table is written back out and compared with what the reader makes of the same
    // text.
    EXPECT_EQ(geo::write_areas(*area_list()), geo::write_areas(*geo::read_areas(kAreas)));
    ASSERT_TRUE(*AREA_INDEX.load());
    EXPECT_EQ(geo::write_fences(*fence_list()), geo::write_fences(*geo::read_fences(kFences)));
    ASSERT_TRUE(*FENCE_INDEX.load());
    EXPECT_EQ(geo::write_fences(*boundary_list()), geo::write_fences(*geo::read_fences(kOther)));
    EXPECT_EQ(geo::write_fences(*gps_limiter_list()), geo::write_fences(*geo::read_fences(kFences)));
    EXPECT_EQ(write_rssi_locator_conf(*rssi_locator_conf_snapshot()),
              R"({"beacons":{"3":{"latitude":1.0,"longitude":2.0,"height":3.0}}})");
    EXPECT_THAT(white_list()->macs, ElementsAre(9, 3, 5));
    // Both smooth-boundary tables change together: the list and its index.
    ASSERT_TRUE(test::wait_until([] { return SMOOTH_BOUNDARIES.load()->size() == 1; }));
    ASSERT_TRUE(*SMOOTH_BOUNDARY_TREE.load());
    EXPECT_EQ(write_smooth_boundaries(*SMOOTH_BOUNDARIES.load()),
              write_smooth_boundaries(*read_smooth_boundaries(kSmooth)));
    ASSERT_TRUE(test::wait_until([] { return room_boundaries_snapshot()->size() == 1; }));
    EXPECT_EQ(write_room_boundaries(*room_boundaries_snapshot()),
              write_room_boundaries(*read_room_boundaries(kRooms)));
    EXPECT_TRUE(white_list()->admits(5));
    EXPECT_FALSE(white_list()->admits(4));

    // The point 0.5, 0.5 lies in the kAreas triangle and the kFences square; its height of 1.1 is
    // projected to the area's height of 1.
    db::PositionData pd;
    pd.latitude = 0.5;
    pd.longitude = 0.5;
    pd.height = 1.1f;
    project_area_height(pd);
    detect_fence(pd);
    EXPECT_EQ(pd.area, 5);
    EXPECT_EQ(pd.height, 1.0f);
    EXPECT_EQ(pd.fence, 7);
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_THAT(redis_log.matching("error "), IsEmpty());
    EXPECT_THAT(redis_log.matching("warning "), IsEmpty());
}

TEST_F(SettingsChannel, NamesDocumentsAndKeysThatDoNotFitChangeNothingSilently) {
    test::LogLines log({"quorvex::optimizer", "quorvex::locator"});
    test::LogLines redis_log({"quorvex::redis"});
    set("areas", kAreas);
    set("Areas", "[]");
    set("areas ", "[]");
    // A change of case, a trailing space or newline, and an unknown key must all be ignored; the
    // white-list settle shows they have been handled.
    for (const char* key : {"Areas", "areas ", "height_datums", "areas\n"}) announce(key);
    settle_by_white_list();
    EXPECT_FALSE(*AREA_INDEX.load()) << "no key but the exact name loads";

    // The exact name now loads the stored areas; these and the fences below become the reference
    // that every bad case must leave unchanged.
    announce("areas");
    settle_by_white_list();
    ASSERT_TRUE(*AREA_INDEX.load());
    const std::string areas = geo::write_areas(*area_list());

    set("fences", kFences);
    announce("fences");
    settle_by_white_list();
    const std::string fences = geo::write_fences(*fence_list());
    ASSERT_EQ(fences, geo::write_fences(*geo::read_fences(kFences)));


    const struct {
        const char* key;
        const char* text;  // nullptr: the key is deleted
    } bad[] = {
        {"areas", "null"},
        {"areas", R"({"id":1,"data":[]})"},
        {"areas", "[] x"},
        {"areas", R"([{"id":1,"data":[]}]])"},
        {"areas", nullptr},
        {"fences", "[] x"},
        {"fences", R"([{"id":1,"points":[],"heights":[1]}])"},
        {"fences", nullptr},
        {"rssi_locator_conf", "[]"},
        {"rssi_locator_conf", R"({"beacons":{"x":{"latitude":1,"longitude":2,"height":3}}})"},
        {"white_list", "[1,-2]"},
        {"white_list", R"([1,"2"])"},
        {"white_list", "[1.5]"},
        {"white_list", "{}"},
        {"white_list", "null"},
    };
    // Each case settles both marker tables and snapshots them, writes the bad value and announces
    // it, then settles by the table not under test, so the table under test must still match its
    // snapshot.
    for (const auto& c : bad) {
        SCOPED_TRACE(std::string(c.key) + ": " + (c.text ? c.text : "(deleted)"));
        settle_by_conf();
        settle_by_white_list();
        const auto white = white_list()->macs;
        const auto conf = write_rssi_locator_conf(*rssi_locator_conf_snapshot());
        if (c.text) set(c.key, c.text);
        else server.cli({"DEL", std::string("qo:") + c.key});
        announce(c.key);
        // A white-list case settles by the conf table, since settling by the white list would
        // itself overwrite the table being checked.
        if (std::string_view(c.key) == "white_list") {
            settle_by_conf();
            EXPECT_EQ(white_list()->macs, white);
        } else {
            settle_by_white_list();
            EXPECT_EQ(write_rssi_locator_conf(*rssi_locator_conf_snapshot()), conf);
        }
        EXPECT_EQ(geo::write_areas(*area_list()), areas);
        EXPECT_EQ(geo::write_fences(*fence_list()), fences);
    }
    EXPECT_THAT(log.lines(), IsEmpty());
    EXPECT_THAT(redis_log.matching("error "), IsEmpty());
    EXPECT_THAT(redis_log.matching("warning "), IsEmpty());
}

TEST_F(SettingsChannel, AnEmptyDocumentLoadsEmptyTables) {
    set("fences", kFences);
    announce("fences");
    set("white_list", "[1]");
    announce("white_list");
    ASSERT_TRUE(test::wait_until([] { return white_list()->macs.size() == 1; }));
    ASSERT_FALSE(white_list()->admits(2));

    set("fences", "[]\n");
    announce("fences");
    set("white_list", " [ ] \r\n");
    announce("white_list");
    ASSERT_TRUE(test::wait_until([] { return white_list()->macs.empty(); }));
    EXPECT_TRUE(white_list()->admits(2)) << "an empty list admits every device";
    EXPECT_THAT(*fence_list(), IsEmpty());
    ASSERT_TRUE(*FENCE_INDEX.load()) << "loaded empty, not absent";
    db::PositionData pd;
    pd.latitude = 1;
    pd.longitude = 1;
    // A fence left over from earlier; detect_fence resets it to 0 because no fence contains the
    // point.
    pd.fence = 3;
    detect_fence(pd);
    EXPECT_EQ(pd.fence, 0);
}

// Runs without a server: load_optimizer_setting reads a document for a key directly and reports
// whether it was loaded.
TEST(OptimizerSettings, TheStartUpOrderAndDocumentsWithoutRedis) {
    EXPECT_THAT(kOptimizerSettingKeys, ElementsAre("areas", "fences", "boundaries", "smooth_boundaries",
                                                   "room_boundaries", "gps_limiters", "rssi_locator_conf",
                                                   "white_list"));
    WHITE_LIST.store(WhiteList{});
    EXPECT_TRUE(load_optimizer_setting("white_list", "[4]"));
    // "[4" does not parse, so the [4] just loaded stays in place; a room boundary without its
    // fields and an unknown key both return false as well.
    EXPECT_FALSE(load_optimizer_setting("white_list", "[4"));
    EXPECT_TRUE(load_optimizer_setting("smooth_boundaries", "[]"));
    EXPECT_FALSE(load_optimizer_setting("room_boundaries", "[{}]"));
    EXPECT_FALSE(load_optimizer_setting("height_datums", "[]"));
    EXPECT_THAT(white_list()->macs, ElementsAre(4));
}

}  // namespace
}  // namespace quorvex::optimizer
