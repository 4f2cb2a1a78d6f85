// A three-master Redis cluster joined with redis-cli: keys in every part of
// the slot space, redirections while a slot moves, publish/subscribe across
// nodes, and the loss of a node.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redis/client/connection.hpp"
#include "redis/push_messages.hpp"
#include "redis/client/slot.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"

namespace quorvex::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::next_message;
using test::RedisCluster;
using test::run_async;

RedisConnection must_connect(const std::string& uri, ConnectOptions options = {}) {
    auto connection = run_async(redis_connect(uri, options), 20s);
    if (!connection) throw std::runtime_error("redis_connect: " + connection.error().message);
    return std::move(*connection);
}

std::string reply_of(const RedisConnection& connection, Command command) {
    auto reply = run_async(connection.execute(std::move(command)), 30s);
    return reply ? describe_reply(*reply) : "error: " + reply.error().message;
}

TEST(RedisCluster, KeysGoToTheNodesThatServeThem) {
    RedisCluster cluster;
    // The URLs ask for RESP2; a cluster connection speaks RESP3 whatever they say.
    auto connection = must_connect(cluster.uri("/?protocol=resp2"));
    EXPECT_TRUE(connection.is_cluster());
    EXPECT_FALSE(connection.has_hexpire());

    std::vector<std::string> keys;
    for (int i = 0; i < 60; ++i) keys.push_back("quorvex:key:" + std::to_string(i));
    for (const auto& key : keys) EXPECT_EQ(reply_of(connection, {"SET", key, "v-" + key}), "+OK") << key;
    std::vector<bool> node_used(cluster.size());
    for (const auto& key : keys) {
        EXPECT_EQ(reply_of(connection, {"GET", key}), "\"v-" + key + "\"");
        // Stored where the cluster says the key lives, and the slot is the cluster's own.
        const std::size_t owner = cluster.owner_of(key_slot(key));
        node_used[owner] = true;
        EXPECT_EQ(cluster.node(owner).cli({"GET", key}), "v-" + key);
        EXPECT_EQ(cluster.node(owner).cli({"CLUSTER", "KEYSLOT", key}), std::to_string(key_slot(key)));
    }
    EXPECT_THAT(node_used, ::testing::Each(true));

    EXPECT_EQ(reply_of(connection, {"HSET", "quorvex:h", "1", "a", "2", "b"}), ":2");
    EXPECT_EQ(reply_of(connection, {"HGETALL", "quorvex:h"}), R"({"1": "a", "2": "b"})");
    EXPECT_EQ(reply_of(connection, {"PING"}), "+PONG");

    // Two commands in one round trip go to the node of their key.
    auto both = run_async(connection.execute_all({{"HSET", "{quorvex}:c", "7", "x"}, {"EXPIRE", "{quorvex}:c", "60"}}));
    ASSERT_TRUE(both) << both.error().message;
    ASSERT_EQ(both->size(), 2u);
    EXPECT_EQ(describe_reply((*both)[1]), ":1");
}

// Moves one slot from its node to another by hand, the way resharding does,
// while a connection that knows the old map keeps working: during the move a
// migrated key answers ASK, afterwards the old node answers MOVED.
TEST(RedisCluster, FollowsAskAndMovedWhileASlotMoves) {
    RedisCluster cluster;
    auto connection = must_connect(cluster.uri());
    const std::string key = "quorvex:moving";
    const std::uint16_t slot = key_slot(key);
    const std::size_t source = cluster.owner_of(slot);
    const std::size_t target = (source + 1) % cluster.size();
    const std::string source_id = cluster.node_id(source);
    const std::string target_id = cluster.node_id(target);
    const std::string slot_text = std::to_string(slot);
    EXPECT_EQ(reply_of(connection, {"SET", key, "before"}), "+OK");

    cluster.node(target).cli({"CLUSTER", "SETSLOT", slot_text, "IMPORTING", source_id});
    cluster.node(source).cli({"CLUSTER", "SETSLOT", slot_text, "MIGRATING", target_id});
    EXPECT_EQ(cluster.node(source).cli(
                  {"MIGRATE", "127.0.0.1", std::to_string(cluster.node(target).port()), "", "0", "5000", "KEYS", key}),
              "OK");
    // The key now lives on the target while the source still owns the slot: ASK.
    EXPECT_THAT(cluster.node(source).cli({"GET", key}), ::testing::HasSubstr("ASK"));
    EXPECT_EQ(reply_of(connection, {"GET", key}), "\"before\"");
    EXPECT_EQ(reply_of(connection, {"SET", key, "during"}), "+OK");

    for (std::size_t i = 0; i < cluster.size(); ++i) {
        cluster.node(i).cli({"CLUSTER", "SETSLOT", slot_text, "NODE", target_id});
    }
    cluster.wait_until_ok();
    EXPECT_THAT(cluster.node(source).cli({"GET", key}), ::testing::HasSubstr("MOVED"));
    EXPECT_EQ(reply_of(connection, {"GET", key}), "\"during\"");
    EXPECT_EQ(reply_of(connection, {"SET", key, "after"}), "+OK");
    EXPECT_EQ(cluster.node(target).cli({"GET", key}), "after");
}

// The node that holds the subscription, by the nodes' own count of subscribers.
std::optional<std::size_t> subscribed_node(RedisCluster& cluster, const std::string& channel) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        if (cluster.node(i).running() && cluster.node(i).cli({"PUBSUB", "NUMSUB", channel}) == channel + "\n1") {
            return i;
        }
    }
    return std::nullopt;
}

TEST(RedisCluster, PublishAndSubscribeAcrossNodes) {
    RedisCluster cluster;
    auto pubsub = run_async(redis_pubsub_connect(cluster.uri()), 20s);
    ASSERT_TRUE(pubsub) << pubsub.error().message;
    auto subscribed = run_async(pubsub->connection.subscribe({"quorvex:optimize_setting"}));
    ASSERT_TRUE(subscribed) << subscribed.error().message;

    // A message published on any node reaches the subscriber, wherever it is subscribed.
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        cluster.node(i).cli({"PUBLISH", "quorvex:optimize_setting", "areas-" + std::to_string(i)});
        auto message = next_message(pubsub->pushes, 5s);
        ASSERT_TRUE(message) << "published on node " << i;
        EXPECT_EQ(describe_reply(*message),
                  R"(>["message", "quorvex:optimize_setting", "areas-)" + std::to_string(i) + R"("])");
    }
    auto publisher = must_connect(cluster.uri());
    auto published = run_async(publisher.execute({"PUBLISH", "quorvex:optimize_setting", "fences"}));
    ASSERT_TRUE(published);
    // The count is of the receiving node's own subscribers, which may be none.
    EXPECT_EQ(published->type, ReplyType::integer);
    auto message = next_message(pubsub->pushes, 5s);
    ASSERT_TRUE(message);
    EXPECT_EQ(describe_reply(*message), R"(>["message", "quorvex:optimize_setting", "fences"])");
}

// The node holding the subscription goes away for good: the connection
// subscribes again on another node and messages flow again.
TEST(RedisCluster, SubscriptionSurvivesTheLossOfItsNode) {
    RedisCluster cluster;
    auto pubsub = run_async(redis_pubsub_connect(cluster.uri()), 20s);
    ASSERT_TRUE(pubsub) << pubsub.error().message;
    const std::string channel = "quorvex:quorvex_send_evnt";
    ASSERT_TRUE(run_async(pubsub->connection.subscribe({channel})));
    const auto holder = subscribed_node(cluster, channel);
    ASSERT_TRUE(holder);

    cluster.node(*holder).kill();
    const std::size_t survivor = (*holder + 1) % cluster.size();
    std::optional<Reply> message;
    for (int i = 0; i < 100 && !message; ++i) {
        cluster.node(survivor).cli({"PUBLISH", channel, "event " + std::to_string(i)});
        message = next_message(pubsub->pushes, 200ms);
    }
    ASSERT_TRUE(message) << "no message after the node was lost";
    const auto new_holder = subscribed_node(cluster, channel);
    ASSERT_TRUE(new_holder);
    EXPECT_NE(*new_holder, *holder);
}

// Whether a running node sees the cluster as failed.
bool cluster_failed(RedisCluster& cluster) {
    for (std::size_t i = 0; i < cluster.size(); ++i) {
        if (cluster.node(i).running() &&
            cluster.node(i).cli({"CLUSTER", "INFO"}).find("cluster_state:fail") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A command for a node that is down is retried until the node is back. The
// node's loss, its return and the cluster's recovery each take seconds on a
// busy machine, and a restarted master refuses writes for a while: the
// command's deadline is made long enough for all of them, and the test waits
// on the cluster's own state.
TEST(RedisCluster, RetriesUntilALostNodeReturns) {
    RedisCluster cluster;
    auto connection = must_connect(cluster.uri(), ConnectOptions{.command_timeout = 120s});
    const std::string key = "quorvex:retried";
    const std::size_t owner = cluster.owner_of(key_slot(key));
    EXPECT_EQ(reply_of(connection, {"SET", key, "1"}), "+OK");
    cluster.node(owner).kill();

    auto pending = test::start_async(connection.execute({"SET", key, "2"}));
    // The other nodes have noticed the loss: the command has met the lost node and is being retried.
    ASSERT_TRUE(test::wait_until([&] { return cluster_failed(cluster); }, 60s));
    EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
    cluster.node(owner).start();
    cluster.wait_until_ok();
    ASSERT_EQ(pending.wait_for(60s), std::future_status::ready);
    auto set = *pending.get();
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(describe_reply(*set), "+OK");
    EXPECT_EQ(reply_of(connection, {"GET", key}), "\"2\"");
}

}  // namespace
}  // namespace quorvex::redis
