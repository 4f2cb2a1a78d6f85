// Pure parts of the cluster routing and of the waits between attempts.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redis/client/cluster.hpp"
#include "redis/client/policy.hpp"
#include "redis/client/slot.hpp"

namespace quorvex::redis {
namespace {

// The last four rows compute their expected slot with key_slot itself, so they state which part of
// the key is hashed rather than giving a number.
TEST(KeySlot, HashesKeysAndTheirTags) {
    // 0x31c3 is the standard check value of CRC-16/XMODEM over "123456789", so the checksum is
    // confirmed before any slot is compared.
    EXPECT_EQ(crc16_xmodem("123456789"), 0x31c3);
    // Only the first "{" and the next "}" after it delimit a tag. "foo{{bar}}zap" hashes "{bar",
    // "foo{bar}{zap}" hashes "bar", and an empty first tag makes the whole key count.
    const struct {
        const char* key;
        std::uint16_t slot;
    } cases[] = {
        {"foo", 12182},
        {"bar", 5061},
        {"", 0},
        {"{user1000}.following", 3443},
        {"{user1000}.followers", 3443},
        {"user1000", 3443},
        {"foo{}{bar}", key_slot("foo{}{bar}")},  // an empty tag: the whole key counts
        {"foo{{bar}}zap", key_slot("{bar")},
        {"foo{bar}{zap}", key_slot("bar")},
        {"quorvex:position_data", key_slot("quorvex:position_data")},
    };
    // Streaming the key into the failure message names the row that failed.
    for (const auto& c : cases) EXPECT_EQ(key_slot(c.key), c.slot) << c.key;
    // Guards the empty-tag row: had "{}" been skipped in favour of the later "{bar}", its slot
    // would equal that of "bar".
    EXPECT_NE(key_slot("foo{}{bar}"), key_slot("bar"));
}

// A command routes by its first key. For EVAL that key follows the script and the key count, so a
// count of 0 leaves no slot. Keyless commands such as PING, lower-case cluster slots and COMMAND
// INFO have no slot either.
TEST(KeySlot, CommandsGoWhereTheirKeyLives) {
    EXPECT_EQ(command_slot({"GET", "foo"}), key_slot("foo"));
    EXPECT_EQ(command_slot({"HSET", "quorvex:h", "1", "v"}), key_slot("quorvex:h"));
    EXPECT_EQ(command_slot({"PUBLISH", "quorvex:ch", "m"}), key_slot("quorvex:ch"));
    EXPECT_EQ(command_slot({"EVAL", "return 1", "1", "foo"}), key_slot("foo"));
    EXPECT_EQ(command_slot({"EVAL", "return 1", "0"}), std::nullopt);
    EXPECT_EQ(command_slot({"PING"}), std::nullopt);
    EXPECT_EQ(command_slot({"cluster", "slots"}), std::nullopt);
    EXPECT_EQ(command_slot({"COMMAND", "INFO", "HEXPIRE"}), std::nullopt);
}

// On a decode failure this records a non-fatal failure and returns an empty Reply, so the caller's
// own parse assertion still runs.
Reply decoded(const std::string& wire) {
    auto reply = decode_reply(wire);
    EXPECT_TRUE(reply) << wire;
    return reply ? reply->first : Reply{};
}

TEST(ClusterSlots, ReadsTheSlotMap) {
    // Two masters, the second with a replica; an empty host means the node asked.
    const std::string wire =
        "*2\r\n"
        "*3\r\n:0\r\n:5460\r\n*3\r\n$9\r\n127.0.0.1\r\n:7000\r\n$4\r\nabcd\r\n"
        "*4\r\n:5461\r\n:16383\r\n*3\r\n$0\r\n\r\n:7001\r\n$4\r\nef01\r\n*3\r\n$9\r\n127.0.0.1\r\n:7002\r\n$"
        "4\r\n2345\r\n";
    // The second master's empty host is replaced by the fallback host passed here, and the replica
    // listed after it does not appear in the result.
    auto ranges = parse_cluster_slots(decoded(wire), "10.1.1.1");
    ASSERT_TRUE(ranges) << ranges.error().message;
    EXPECT_EQ(*ranges, (std::vector<SlotRange>{{0, 5460, "127.0.0.1:7000"}, {5461, 16383, "10.1.1.1:7001"}}));

    // A host of "?" is not an error: that range is dropped, which leaves a successful but empty
    // map.
    auto unknown_host = parse_cluster_slots(decoded("*1\r\n*3\r\n:0\r\n:1\r\n*2\r\n$1\r\n?\r\n:7000\r\n"), "h");
    ASSERT_TRUE(unknown_host);
    EXPECT_TRUE(unknown_host->empty());

    // Each entry breaks one rule: a reply that is not an array, a range that is not an array, a
    // first slot above the last, a slot past 16383, a port past 65535, and a node without a port.
    const char* broken[] = {
        "+OK\r\n",
        "*1\r\n:1\r\n",
        "*1\r\n*3\r\n:5\r\n:4\r\n*2\r\n$1\r\nh\r\n:1\r\n",      // first after last
        "*1\r\n*3\r\n:0\r\n:16384\r\n*2\r\n$1\r\nh\r\n:1\r\n",  // no such slot
        "*1\r\n*3\r\n:0\r\n:1\r\n*2\r\n$1\r\nh\r\n:70000\r\n",  // no such port
        "*1\r\n*3\r\n:0\r\n:1\r\n*1\r\n$1\r\nh\r\n",
    };
    for (const char* wire_text : broken) {
        auto refused = parse_cluster_slots(decoded(wire_text), "h");
        ASSERT_FALSE(refused) << wire_text;
        EXPECT_THAT(refused.error().message, ::testing::StartsWith("the reply to CLUSTER SLOTS is malformed"));
    }
    // A server error reply is passed on with its own text instead of the malformed-reply message.
    auto disabled = parse_cluster_slots(decoded("-ERR This instance has cluster support disabled\r\n"), "h");
    ASSERT_FALSE(disabled);
    EXPECT_EQ(disabled.error().message, "ERR This instance has cluster support disabled");
}

TEST(ClusterRedirect, ReadsMovedAndAsk) {
    EXPECT_EQ(parse_redirect("MOVED 3999 127.0.0.1:6381"), (Redirect{Redirect::Kind::moved, 3999, "127.0.0.1:6381"}));
    EXPECT_EQ(parse_redirect("ASK 16383 10.0.0.2:7000"), (Redirect{Redirect::Kind::ask, 16383, "10.0.0.2:7000"}));
    // An empty host comes back unchanged, as ":7000".
    EXPECT_EQ(parse_redirect("MOVED 0 :7000"), (Redirect{Redirect::Kind::moved, 0, ":7000"}));
    // Slots past 16383, non-numeric slots, a missing endpoint and any other error kind all give no
    // redirect.
    EXPECT_FALSE(parse_redirect("MOVED 16384 h:1"));
    EXPECT_FALSE(parse_redirect("MOVED x h:1"));
    EXPECT_FALSE(parse_redirect("MOVED 1"));
    EXPECT_FALSE(parse_redirect("TRYAGAIN Multiple keys request during rehashing of slot"));
    EXPECT_FALSE(parse_redirect("WRONGTYPE Operation against a key holding the wrong kind of value"));
}

TEST(ReconnectWaits, SingleServerSchedule) {
    // Pooled (factor 100) and subscribing (factor 3000): 1 s, then 5 s every time.
    for (const std::uint64_t factor : {100u, 3000u}) {
        // With factor 100 or 3000 the second attempt already meets the 5000 ms ceiling, so every
        // wait after the first is 5000 ms.
        EXPECT_EQ(reconnect_base_wait(1, factor), Millis(1000));
        EXPECT_EQ(reconnect_base_wait(2, factor), Millis(5000));
        EXPECT_EQ(reconnect_base_wait(50, factor), Millis(5000));
    }
    // A small factor climbs to the same ceiling.
    const std::vector<std::int64_t> doubling{1000, 2000, 4000, 5000, 5000};
    // With factor 2 the wait doubles from 1000 ms, and the ceiling stops it at the fourth attempt,
    // where doubling would reach 8000 ms.
    for (std::size_t i = 0; i < doubling.size(); ++i) EXPECT_EQ(reconnect_base_wait(i + 1, 2).count(), doubling[i]);
    // The random extra lies between nothing and the wait itself.
    EXPECT_EQ(with_jitter(Millis(1000), 0.0), Millis(1000));
    EXPECT_EQ(with_jitter(Millis(1000), 0.5), Millis(1500));
    // The fraction scales an extra of up to the wait itself, as in 60000 * (1 + 0.9999) = 119994
    // ms, so the result stays below twice the wait.
    EXPECT_EQ(with_jitter(Millis(60000), 0.9999), Millis(119994));
}

TEST(ReconnectWaits, ClusterRetryBounds) {
    // Pooled cluster: 1280 ms before each of the first seven retries, then a bound doubling up to 655360 ms.
    for (std::uint64_t retry = 1; retry <= 7; ++retry) {
        // For the first seven retries the bound is one above 1280, and a wait at fraction 0.99
        // truncates to 1280: waits run from 1280 up to, but not including, the bound.
        EXPECT_EQ(cluster_retry_bound(kPooledClusterRetry, retry), Millis(1281)) << retry;
        EXPECT_EQ(cluster_retry_wait(kPooledClusterRetry, retry, 0.99), Millis(1280)) << retry;
    }
    // From the eighth retry the bound doubles (2560, then 5120). At retry 16 it reaches 1280 * 2^9
    // = 655360 and stays there, even for the largest 32-bit retry count.
    EXPECT_EQ(cluster_retry_bound(kPooledClusterRetry, 8), Millis(2560));
    EXPECT_EQ(cluster_retry_bound(kPooledClusterRetry, 9), Millis(5120));
    EXPECT_EQ(cluster_retry_bound(kPooledClusterRetry, 16), Millis(655360));
    EXPECT_EQ(cluster_retry_bound(kPooledClusterRetry, 4294967295u), Millis(655360));
    EXPECT_EQ(cluster_retry_wait(kPooledClusterRetry, 8, 0.0), Millis(1280));
    // The wait is 1280 plus the fraction of the span up to the bound: 1280 + 0.5 * (2560 - 1280) =
    // 1920.
    EXPECT_EQ(cluster_retry_wait(kPooledClusterRetry, 8, 0.5), Millis(1920));
    EXPECT_LT(cluster_retry_wait(kPooledClusterRetry, 8, 0.9999999), Millis(2560));
    // However far the bound grows, no wait exceeds 5 s.
    EXPECT_EQ(cluster_retry_wait(kPooledClusterRetry, 16, 0.9), kLongestWait);
    EXPECT_LE(cluster_retry_wait(kPooledClusterRetry, 4294967295u, 0.999), Millis(5000));
    // Subscribing cluster connection: always between 1280 and 3000 ms.
    for (const std::uint64_t retry : {1u, 2u, 10u, 1000u}) {
        // The subscribing policy keeps a fixed 3000 ms bound at every retry, so its waits never
        // grow with the retry count.
        EXPECT_EQ(cluster_retry_bound(kPubSubClusterRetry, retry), Millis(3000)) << retry;
        EXPECT_GE(cluster_retry_wait(kPubSubClusterRetry, retry, 0.0), Millis(1280));
        EXPECT_LT(cluster_retry_wait(kPubSubClusterRetry, retry, 0.9999999), Millis(3000));
    }
    // The pooled policy allows as many retries as a 32-bit unsigned count holds, the same count
    // whose bound is checked above.
    EXPECT_EQ(kPooledClusterRetry.max_retries, 4294967295u);
}

}  // namespace
}  // namespace quorvex::redis
