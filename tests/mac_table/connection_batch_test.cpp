// A unit of input's connection records in one batch, and the conditional
// delete of a connection's end, against a real redis-server.
#include "mac_table/connection_batch.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mac_table/mac_connection.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"

namespace quorvex::mac_table {
namespace {

using test::run_async;

// Each test gets its own Redis server. Prefix "qt" puts every record in the hash
// qt:mac_connections, one field per device mac.
class ConnectionBatch : public ::testing::Test {
protected:
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    redis::Store store{pool, "qt"};

    // Reads one field as text; a missing field reads as an empty string, which the delete cases
    // rely on.
    std::string value(std::uint64_t mac) { return server.cli({"HGET", "qt:mac_connections", std::to_string(mac)}); }
};

TEST_F(ConnectionBatch, RecordsEveryDeviceOfTheListInOneGo) {
    // mac 7 appears twice but gives one field, so HLEN is 2.
    ASSERT_TRUE(run_async(save_mac_connections(store, {7, 8, 7}, kProtocolTcp, "127.0.0.1:4000")));
    EXPECT_EQ(server.cli({"HLEN", "qt:mac_connections"}), "2");
    for (const std::uint64_t mac : {7u, 8u}) {
        const auto record = read_mac_connection(value(mac));
        ASSERT_TRUE(record) << value(mac);
        EXPECT_EQ(record->mac, mac);
        EXPECT_EQ(record->protocol, kProtocolTcp);
        EXPECT_EQ(record->addr, "127.0.0.1:4000");
        // The save sets the timestamp itself, so only its sign is checked.
        EXPECT_GT(record->timestamp, 0);
    }
    // An empty device list still succeeds.
    ASSERT_TRUE(run_async(save_mac_connections(store, {}, kProtocolTcp, "127.0.0.1:4000")));
}

// The delete happens only when the stored record names the same protocol and address. Stored
// protocol 0 matches kProtocolTcp here, and the timestamp plays no part.
TEST_F(ConnectionBatch, ConnectionsEndDeletesOnlyARecordThatStillNamesIt) {
    struct Case {
        const char* name;
        std::string stored;  // empty: no record
        bool deleted;
    };
    const std::vector<Case> cases{
        {"this connection", R"({"mac":9,"protocol":0,"addr":"127.0.0.1:4000","timestamp":1})", true},
        {"a newer connection", R"({"mac":9,"protocol":0,"addr":"127.0.0.1:4001","timestamp":2})", false},
        {"the same address over UDP", R"({"mac":9,"protocol":1,"addr":"127.0.0.1:4000","timestamp":2})", false},
        {"a value that is no record", "not json", false},
        {"no record", "", false},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // Clears the hash so no case sees the record left by the one before.
        server.cli({"DEL", "qt:mac_connections"});
        if (!test_case.stored.empty()) server.cli({"HSET", "qt:mac_connections", "9", test_case.stored});
        const auto deleted = run_async(delete_mac_connection_if_still(store, 9, kProtocolTcp, "127.0.0.1:4000"));
        // Unreadable or absent records give false, not an error.
        ASSERT_TRUE(deleted) << deleted.error().message;
        EXPECT_EQ(*deleted, test_case.deleted);
        EXPECT_EQ(value(9), test_case.deleted ? "" : test_case.stored);
    }
}

}  // namespace
}  // namespace quorvex::mac_table
