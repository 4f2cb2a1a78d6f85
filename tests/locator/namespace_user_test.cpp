// A Redis user whose keys and channels are limited to the namespace, as an
// operator sets one up for a shared server: every key the device road writes,
// the lifetimes' deadline sets included, and every channel must lie inside it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/structs.hpp"
#include "locator/locate.hpp"
#include "locator/position_source.hpp"
#include "locator/site_fixture.hpp"
#include "redis/client/connection.hpp"
#include "redis/events.hpp"
#include "redis/messaging.hpp"
#include "redis/ops.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"
#include "tarnwisp/tarnwisp.hpp"

namespace quorvex::locator {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_async;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

db::PositionSource report(std::uint64_t mac, std::int64_t ts) {
    db::PositionSource source;
    source.pd = site::position_at(0, 0, 0, ts, mac);
    source.pd.located_by = 3;
    source.pd.reliability = 2;
    source.moving = true;
    source.rssi_beacons = {{db::RssiBeacon{101, 50, -60}}};
    return source;
}

TEST(NamespaceUser, PositionsCachesLifetimesAndEventsStayInsideTheNamespace) {
    Constraint walkable = site::region(1, site::box(-500, -500, 500, 500), 9, ConstraintKind::gnss);
    Constraint engine_map = site::region(2, site::box(-500, -500, 500, 500), 1, ConstraintKind::vq);
    walkable.max_speed = engine_map.max_speed = 1000;
    site::Installed installed{{walkable, engine_map}};
    test::RedisServer server;
    // The user road may touch only keys matching nsu:* and only channels matching nsu:*, with
    // every command allowed, so any key or channel the store uses outside that prefix is refused
    // by the server.
    server.cli({"ACL", "SETUSER", "road", "on", ">secret", "resetkeys", "~nsu:*", "resetchannels", "&nsu:*", "+@all"});
    // RESP3 delivers subscription messages as push frames on the same connection, which is how the
    // pubsub connection below receives them through its pushes channel.
    const std::string url = "redis://road:secret@" + server.address() + "/?protocol=resp3";
    redis::RedisPool pool{redis::RedisManager{url}, 2};
    const redis::Store store{pool, "nsu"};
    // Log lines from these loggers are captured so the end of the test can check that no refusal
    // was reported as an error or warning.
    test::LogLines log({"quorvex::locator::locate", "quorvex::redis", "quorvex::tarnwisp"});
    // The helper adds the "nsu:" prefix itself, so a non-empty answer shows that the store wrote
    // the hash under the namespace.
    auto hget = [&](const std::string& key, const std::string& field) {
        return server.cli({"HGET", "nsu:" + key, field});
    };

    // Events: the namespace's channel, heard by a subscriber of the same user.
    auto pubsub = run_async(redis::redis_pubsub_connect(url));
    ASSERT_TRUE(pubsub) << pubsub.error().message;
    // The event channel name is derived from the namespace, so it falls inside the user's channel
    // pattern.
    const std::string events = redis::channel_names("nsu").send_event;
    auto subscribed = run_async(redis::redis_subscribe(pubsub->connection, events));
    ASSERT_TRUE(subscribed) << subscribed.error().message;

    // Positions and the device's caches, each cache with its lifetime.
    ASSERT_EQ(run_async(locate_and_optimize(store, false, report(1, 1000))), std::optional<std::uint64_t>(1));
    EXPECT_THAT(hget("position_data", "1"), HasSubstr(R"("ts":1000)"));
    EXPECT_THAT(hget("position_cache", "1"), HasSubstr(R"("count")"));
    EXPECT_THAT(hget("rssi_beacon_cache", "1"), HasSubstr(R"("mac":101)"));
    // The deadline set's name still begins with "nsu:", so it matches the ACL key pattern. A
    // non-empty score means field 1 has a recorded deadline.
    EXPECT_NE(server.cli({"ZSCORE", "nsu:{nsu:position_cache}:field-deadlines", "1"}), "");
    // The subscription's own confirmation comes first.
    auto message = [&]() -> asio::awaitable<std::optional<redis::Reply>> {
        for (;;) {
            auto next = pubsub->pushes.receive();
            auto push = co_await std::move(next);
            // Pushes whose first element is not "message", such as the subscribe confirmation, are
            // skipped. An empty result ends the wait so the caller's assertion fails instead of
            // hanging.
            if (!push || (!push->elements.empty() && push->elements[0].text == "message")) co_return push;
        }
    };
    auto heard = run_async(message(), 5s);
    ASSERT_TRUE(heard);
    // A message push carries three elements: the kind, the channel and the payload.
    ASSERT_EQ(heard->elements.size(), 3u);
    EXPECT_EQ(heard->elements[1].text, events);
    EXPECT_THAT(heard->elements[2].text, HasSubstr(std::to_string(db::event_id("kq2-rb"))));

    // The engine position cache (map 1 of the runner's engine maps), and the
    // next pass reads it with its deadline.
    run_async(tarnwisp::handle_tarnwisp_data(
        store, R"({"name":"e","deviceName":"1","data":{"mapId":1,"noiseRadius":0.01,"pos":[20,0,0],"vel":[],)"
               R"("time":1}})"));
    EXPECT_THAT(hget("tarnwisp_cache", "1"), HasSubstr(R"("map_id":1)"));
    EXPECT_NE(server.cli({"ZSCORE", "nsu:{nsu:tarnwisp_cache}:field-deadlines", "1"}), "");
    // A second report from the same device lets the pass read the position cache and the engine
    // cache written above.
    auto located = run_async(locate(store, report(1, 2000)));
    ASSERT_TRUE(located);
    EXPECT_TRUE(located->previous) << "the cache written by the first pass";
    EXPECT_THAT(log.matching("final-pd: 32 "), ::testing::SizeIs(1)) << "the engine position a candidate";

    // Lifetimes: the sweep removes a due entry.
    LocateSettings short_lived;
    short_lived.position_cache_lifetime_s = 1;
    // Device 2's cache entry gets a one-second lifetime, so the sweep below has an entry that
    // falls due.
    ASSERT_TRUE(run_async(locate(store, short_lived, report(2, 1000))));
    ASSERT_NE(hget("position_cache", "2"), "");
    // Polls every 20 ms until the read succeeds and finds no value, that is, until field 2 has
    // been removed.
    auto gone = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto get = redis::redis_hget(store, "position_cache", std::uint64_t{2});
            auto value = co_await std::move(get);
            if (value && !value->has_value()) co_return;
            co_await test::sleep_for(20ms);
        }
    };
    auto swept = [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        std::vector<std::string> names{"position_cache", "tarnwisp_cache"};
        // The || operator finishes as soon as either side finishes and cancels the other, so the
        // sweep stops once device 2's entry is seen gone. The 10 s bound on run_async covers a
        // sweep that never removes it.
        auto race = gone() || redis::sweep_field_lifetimes(store, std::move(names));
        co_await std::move(race);
    };
    run_async(swept(), 10s);
    // Device 1 was written with the default lifetime, so the same sweep must leave its entry in
    // place.
    EXPECT_NE(hget("position_cache", "1"), "") << "not due yet";

    // A write or publish outside the namespace would be refused by the ACL and would surface here
    // as a logged error or warning.
    EXPECT_THAT(log.matching("error "), IsEmpty()) << "nothing refused";
    EXPECT_THAT(log.matching("warning "), IsEmpty()) << "nothing refused";
}

}  // namespace
}  // namespace quorvex::locator
