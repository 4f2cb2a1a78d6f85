// Positions in Redis, against a real redis-server.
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
using test::run_async;

// Each test starts its own redis-server and builds a four-connection pool and a Store on it;
// members are built in declaration order, so `server` must stay above `pool`, which needs its URL.
class DeviceHashes : public ::testing::Test {
protected:
    test::RedisServer server;
    RedisPool pool{RedisManager{server.url()}, 4};
    Store store{pool, "qt"};

    // Reads through the server's command-line client, not through the pool, so the check sees the
    // bytes exactly as Redis stores them.
    std::string hget(const std::string& key, const std::string& field) {
        return server.cli({"HGET", "qt:" + key, field});
    }
};

// Fields left unset here (sos, battery, fence, speed) show up in kSampleResult as 0 or null.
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

// The exact stored JSON for sample_position(42), the one `via` point of the first test and the
// updated_at 1736908200123 passed as save_position's last argument.
constexpr const char* kSampleResult =
    R"({"mac":42,"ts":1736908200000,"located_by":2,"reliability":3,"sos":0,"battery":0,"area":7,"fence":0,)"
    R"("latitude":22.596192,"longitude":113.870075,"height":1.5,"speed":null,"custom_data":[0.25],)"
    R"("via":[{"latitude":22.5,"longitude":113.8,"height":2.0,"ts":1736908199000}],"updated_at":1736908200123})";

TEST_F(DeviceHashes, SavedPositionAndItsEventAreTheSameBytes) {
    // Subscribe before saving, since try_receive does not wait and only sees events sent after
    // this point.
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
    // One save sends exactly one event.
    EXPECT_FALSE(receiver.try_receive().has_value());
}

TEST_F(DeviceHashes, PositionEventOnlyWhenAskedForAndTheSaveNeverDependsOnIt) {
    {
        auto receiver = sse_broadcast().subscribe();
        // With the flag false, nothing is sent, so the receiver stays empty.
        auto saved = run_async(save_position(store, false, 42, sample_position(42), {}, 1));
        ASSERT_TRUE(saved) << saved.error().message;
        EXPECT_FALSE(receiver.try_receive().has_value());
    }
    // Nobody follows the stream: the event goes nowhere and the save still succeeds.
    ASSERT_EQ(sse_broadcast().receiver_count(), 0u);
    // The receiver above was destroyed when its block ended, so no subscriber exists for this
    // save.
    auto saved = run_async(save_position(store, true, 42, sample_position(42), {}, 2));
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_NE(hget("position_data", "42").find(R"("via":[],"updated_at":2})"), std::string::npos);
    // A field count of 1 shows that the second save for MAC 42 replaced field "42" rather than
    // adding another.
    EXPECT_EQ(server.cli({"HLEN", "qt:position_data"}), "1");
}

}  // namespace
}  // namespace quorvex::redis
