// The device connection records in Redis, against a real redis-server.
#include "mac_table/mac_connections.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/redis_server.hpp"

namespace quorvex::mac_table {
namespace {

using redis::RedisManager;
using redis::RedisPool;
using redis::Store;
using test::run_async;

class MacConnectionsHash : public ::testing::Test {
protected:
    test::RedisServer server;
    RedisPool pool{RedisManager{server.url()}, 4};
    Store store{pool, "qt"};

    // Reads the raw field text through the server's own command line, so checks don't depend on
    // the code under test; the "qt:" prefix matches the Store built above.
    std::string hget(const std::string& key, const std::string& field) {
        return server.cli({"HGET", "qt:" + key, field});
    }
};

// Two saves for mac 5 leave a single field (HLEN 1) holding the second save's protocol and
// address: a save replaces the device's record, keyed by mac, instead of adding a second one.
TEST_F(MacConnectionsHash, ConnectionRecordReplacedByEverySave) {
    // Wall-clock milliseconds taken before the first save bound the record's timestamp from below;
    // the upper bound allows 60 s for a slow run.
    const auto before =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    ASSERT_TRUE(run_async(save_mac_connection(store, 5, 0, "10.0.0.9:40")));
    ASSERT_TRUE(run_async(save_mac_connection(store, 5, 1, "10.0.0.9:41")));
    EXPECT_EQ(server.cli({"HLEN", "qt:mac_connections"}), "1");
    auto record = read_mac_connection(hget("mac_connections", "5"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->mac, 5u);
    EXPECT_EQ(record->protocol, 1);
    EXPECT_EQ(record->addr, "10.0.0.9:41");
    EXPECT_GE(record->timestamp, before);
    EXPECT_LE(record->timestamp, before + 60000);
    // The whole stored text is compared, so this fixes the key order mac, protocol, addr,
    // timestamp and the plain integer form of the timestamp.
    EXPECT_EQ(hget("mac_connections", "5"),
              R"({"mac":5,"protocol":1,"addr":"10.0.0.9:41","timestamp":)" + std::to_string(record->timestamp) + "}");

    // Deleting the only device leaves the hash with no fields.
    ASSERT_TRUE(run_async(delete_mac_connection(store, 5)));
    EXPECT_EQ(server.cli({"HLEN", "qt:mac_connections"}), "0");
}

// Hand-written fields: 1 and 6 are well formed; 2 lacks timestamp, 3 has protocol as a string, 4
// has a stray bracket after the object. None of 2 to 4 may come back.
TEST_F(MacConnectionsHash, LookupKeepsTheAskedOrderAndLeavesOutMissingAndDamagedEntries) {
    const std::string good = R"({"mac":1,"protocol":0,"addr":"127.0.0.1:9","timestamp":11})";
    server.cli({"HSET", "qt:mac_connections", "1", good});
    server.cli({"HSET", "qt:mac_connections", "2", R"({"mac":2,"protocol":0,"addr":"x"})"});  // key missing
    server.cli({"HSET", "qt:mac_connections", "3", R"({"mac":3,"protocol":"0","addr":"x","timestamp":1})"});  // type
    server.cli({"HSET", "qt:mac_connections", "4", R"({"mac":4,"protocol":0,"addr":"x","timestamp":1}])"});   // behind
    server.cli({"HSET", "qt:mac_connections", "6", R"({"mac":6,"protocol":2,"addr":"kq/up","timestamp":12})"});

    const MacConnection one{1, 0, "127.0.0.1:9", 11};
    const MacConnection six{6, 2, "kq/up", 12};
    // Each case pairs the macs asked with the records expected; for {9, 1, 8, 6} the absent 9 and
    // 8 leave no gap, giving {one, six} in the asked order.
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

TEST_F(MacConnectionsHash, LookupFailuresAreErrors) {
    // An empty list still makes the one command, which the server refuses.
    auto empty = run_async(get_mac_connections(store, {}));
    ASSERT_FALSE(empty);
    EXPECT_NE(empty.error().message.find("wrong number of arguments"), std::string::npos) << empty.error().message;

    // With a plain string under the hash key, the lookup fails with Redis's WRONGTYPE reply, which
    // must come back as an error and not as an empty list.
    server.cli({"SET", "qt:mac_connections", "not a hash"});
    auto wrong_type = run_async(get_mac_connections(store, {1}));
    ASSERT_FALSE(wrong_type);
    EXPECT_NE(wrong_type.error().message.find("WRONGTYPE"), std::string::npos) << wrong_type.error().message;
}

}  // namespace
}  // namespace quorvex::mac_table
