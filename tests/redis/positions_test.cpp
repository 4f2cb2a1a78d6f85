// Positions and device connections in Redis, against a real redis-server.
#include "redis/positions.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "redis/events.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"

namespace quorvex::redis {
namespace {

using namespace std::chrono_literals;
using mac_table::MacConnection;
using test::run_async;

class DeviceHashes : public ::testing::Test {
protected:
    test::RedisServer server;
    RedisPool pool{RedisManager{server.url()}, 4};
    Store store{pool, "qt"};

    std::string hget(const std::string& key, const std::string& field) {
        return server.cli({"HGET", "qt:" + key, field});
    }
};

db::PositionData sample_position(std::uint64_t mac) {
    db::PositionData pd;
    pd.mac = mac;
    pd.ts = 1736908200000;
    pd.located_by = 2;
    pd.reliability = 3;
    pd.area = 7;
    pd.latitude = 22.596192;
    pd.longitude = 113.870075;
    pd.height = 1.5f;
    pd.custom_data = {0.25f};
    return pd;
}

constexpr const char* kSampleResult =
    R"({"mac":42,"ts":1736908200000,"located_by":2,"reliability":3,"sos":0,"battery":0,"area":7,"fence":0,)"
    R"("latitude":22.596192,"longitude":113.870075,"height":1.5,"speed":null,"custom_data":[0.25],)"
    R"("via":[{"latitude":22.5,"longitude":113.8,"height":2.0,"ts":1736908199000}],"updated_at":1736908200123})";

TEST_F(DeviceHashes, SavedPositionAndItsEventAreTheSameBytes) {
    auto receiver = sse_broadcast().subscribe();
    std::vector<db::PositionPath> via{{22.5, 113.8, 2.0f, 1736908199000}};
    auto saved = run_async(save_position(store, true, 42, sample_position(42), via, 1736908200123));
    ASSERT_TRUE(saved) << saved.error().message;

    const std::string stored = hget("position_data", "42");
    EXPECT_EQ(stored, kSampleResult);
    auto event = receiver.try_receive();
    ASSERT_TRUE(event.has_value());
    auto* item = std::get_if<SseEvent>(&*event);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->id, 0u);
    EXPECT_EQ(std::string(item->data.begin(), item->data.end()), stored);
    EXPECT_FALSE(receiver.try_receive().has_value());
}

TEST_F(DeviceHashes, PositionEventOnlyWhenAskedForAndTheSaveNeverDependsOnIt) {
    {
        auto receiver = sse_broadcast().subscribe();
        auto saved = run_async(save_position(store, false, 42, sample_position(42), {}, 1));
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_FALSE(receiver.try_receive().has_value());
    }
    // Nobody follows the stream: the event goes nowhere and the save still succeeds.
    ASSERT_EQ(sse_broadcast().receiver_count(), 0u);
    auto saved = run_async(save_position(store, true, 42, sample_position(42), {}, 2));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_NE(hget("position_data", "42").find(R"("via":[],"updated_at":2})"), std::string::npos);
    EXPECT_EQ(server.cli({"HLEN", "qt:position_data"}), "1");
}

TEST_F(DeviceHashes, ConnectionRecordReplacedByEverySave) {
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(run_async(save_mac_connection(store, 5, 0, "10.0.0.9:40")));
    ASSERT_TRUE(run_async(save_mac_connection(store, 5, 1, "10.0.0.9:41")));
    EXPECT_EQ(server.cli({"HLEN", "qt:mac_connections"}), "1");
    auto record = mac_table::read_mac_connection(hget("mac_connections", "5"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mac, 5u);
    EXPECT_EQ(record->protocol, 1);
    EXPECT_EQ(record->addr, "10.0.0.9:41");
    EXPECT_GE(record->timestamp, before);
    EXPECT_LE(record->timestamp, before + 60000);
    EXPECT_EQ(hget("mac_connections", "5"),
              R"({"mac":5,"protocol":1,"addr":"10.0.0.9:41","timestamp":)" + std::to_string(record->timestamp) + "}");

    ASSERT_TRUE(run_async(delete_mac_connection(store, 5)));
    EXPECT_EQ(server.cli({"HLEN", "qt:mac_connections"}), "0");
}

TEST_F(DeviceHashes, LookupKeepsTheAskedOrderAndLeavesOutMissingAndDamagedEntries) {
    const std::string good = R"({"mac":1,"protocol":0,"addr":"127.0.0.1:9","timestamp":11})";
    server.cli({"HSET", "qt:mac_connections", "1", good});
    server.cli({"HSET", "qt:mac_connections", "2", R"({"mac":2,"protocol":0,"addr":"x"})"});  // key missing
    server.cli({"HSET", "qt:mac_connections", "3", R"({"mac":3,"protocol":"0","addr":"x","timestamp":1})"});  // type
    server.cli({"HSET", "qt:mac_connections", "4", R"({"mac":4,"protocol":0,"addr":"x","timestamp":1}])"});   // behind
    server.cli({"HSET", "qt:mac_connections", "6", R"({"mac":6,"protocol":2,"addr":"kq/up","timestamp":12})"});

    const MacConnection one{1, 0, "127.0.0.1:9", 11};
    const MacConnection six{6, 2, "kq/up", 12};
    const struct {
        std::vector<std::uint64_t> asked;
        std::vector<MacConnection> found;
    } cases[] = {
        {{6, 1}, {six, one}},       {{1, 1}, {one, one}},  // asked twice, answered twice
        {{9, 1, 8, 6}, {one, six}}, {{2, 3, 4}, {}},      {{5}, {}},
    };
    for (const auto& c : cases) {
        auto found = run_async(get_mac_connections(store, c.asked));
        ASSERT_TRUE(found) << found.error().message;
        EXPECT_EQ(*found, c.found) << testing::PrintToString(c.asked);
    }
}

TEST_F(DeviceHashes, LookupFailuresAreErrors) {
    // An empty list still makes the one command, which the server refuses.
    auto empty = run_async(get_mac_connections(store, {}));
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().message.find("wrong number of arguments"), std::string::npos) << empty.error().message;

    server.cli({"SET", "qt:mac_connections", "not a hash"});
    auto wrong_type = run_async(get_mac_connections(store, {1}));
    ASSERT_FALSE(wrong_type);
    EXPECT_NE(wrong_type.error().message.find("WRONGTYPE"), std::string::npos) << wrong_type.error().message;
}

}  // namespace
}  // namespace quorvex::redis
