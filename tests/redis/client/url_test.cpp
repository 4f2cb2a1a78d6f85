/*
 * Checks parse_redis_url against two tables: accepted URLs, each with the endpoint, credentials,
 * database and protocol it yields, and refused URLs, each with the exact error text it must give.
 * It also checks that split_redis_uri cuts a list at every comma without trimming, and that
 * parse_node_name reads the host:port names a cluster reports. The tables show the defaults: port
 * 6379, database 0, and RESP2 when no protocol is given.
 */
#include "redis/client/url.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "env/env.hpp"

namespace quorvex::redis {

// Defined in quorvex::redis rather than in the anonymous namespace so that argument-dependent
// lookup finds it; failing assertions then print an endpoint as its quoted name.
void PrintTo(const Endpoint& endpoint, std::ostream* out) { *out << '"' << endpoint.name() << '"'; }

namespace {

// Short aliases keep each table row on one line.
constexpr auto none = std::nullopt;
constexpr auto resp2 = Protocol::resp2;
constexpr auto resp3 = Protocol::resp3;

TEST(RedisUrl, ReadsTheUrlForms) {
    // The rows show the parsing rules. The host is lower-cased and a password is percent-decoded;
    // an empty user with a password gives no username. Brackets around an IPv6 host are dropped,
    // and an empty port, a fragment and surrounding spaces are ignored. The scheme matches in any
    // case, and the first protocol parameter decides even when a later one is invalid. Unix socket
    // URLs take db and pass from the query.
    const struct {
        const char* text;
        Endpoint endpoint;
        std::optional<std::string> username;
        std::optional<std::string> password;
        std::int64_t db;
        Protocol protocol;
    } cases[] = {
        {"redis://127.0.0.1:6379/?protocol=resp3", {"127.0.0.1", 6379, ""}, none, none, 0, resp3},
        {"redis://127.0.0.1", {"127.0.0.1", 6379, ""}, none, none, 0, resp2},
        {"redis://127.0.0.1:6380?protocol=3", {"127.0.0.1", 6380, ""}, none, none, 0, resp3},
        {"redis://localhost:7000/2", {"localhost", 7000, ""}, none, none, 2, resp2},
        {"redis://Redis.Example:1/3?protocol=2", {"redis.example", 1, ""}, none, none, 3, resp2},
        {"redis://h?protocol=resp2", {"h", 6379, ""}, none, none, 0, resp2},
        {"redis://h:6379/?other=1&protocol=resp3&protocol=4", {"h", 6379, ""}, none, none, 0, resp3},
        {"redis://user:p%40ss@h:6379/", {"h", 6379, ""}, "user", "p@ss", 0, resp2},
        {"redis://:secret@h", {"h", 6379, ""}, none, "secret", 0, resp2},
        {"redis://user@h", {"h", 6379, ""}, "user", none, 0, resp2},
        // The password runs to the last "@".
        {"redis://user:r@dis:pw@10.0.0.1:6379/?protocol=resp3", {"10.0.0.1", 6379, ""}, "user", "r@dis:pw", 0, resp3},
        {"redis://[::1]:6380", {"::1", 6380, ""}, none, none, 0, resp2},
        {"redis://[::1]", {"::1", 6379, ""}, none, none, 0, resp2},
        {"redis://h:", {"h", 6379, ""}, none, none, 0, resp2},
        {"redis://h#fragment", {"h", 6379, ""}, none, none, 0, resp2},
        {" redis://h:1 ", {"h", 1, ""}, none, none, 0, resp2},
        {"REDIS://h", {"h", 6379, ""}, none, none, 0, resp2},
        {"redis+unix:///run/redis.sock?db=1&pass=x&protocol=resp3", {"", 6379, "/run/redis.sock"}, none, "x", 1, resp3},
        {"unix:///tmp/r.sock", {"", 6379, "/tmp/r.sock"}, none, none, 0, resp2},
    };
    for (const auto& c : cases) {
        auto url = parse_redis_url(c.text);
        // The assertion stops at the first refused row, since the expectations after it would read
        // an absent value.
        ASSERT_TRUE(url) << c.text << ": " << url.error().message;
        EXPECT_EQ(url->endpoint, c.endpoint) << c.text;
        EXPECT_EQ(url->username, c.username) << c.text;
        EXPECT_EQ(url->password, c.password) << c.text;
        EXPECT_EQ(url->db, c.db) << c.text;
        EXPECT_EQ(url->protocol, c.protocol) << c.text;
    }
}

TEST(RedisUrl, TheDefaultUriNamesALocalServerSpeakingResp3) {
    // The default must be a single URI, not a comma list, before it is parsed as one.
    ASSERT_EQ(split_redis_uri(env::kDefaultRedisUri).size(), 1u);
    auto url = parse_redis_url(env::kDefaultRedisUri);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->endpoint, (Endpoint{"127.0.0.1", 6379, ""}));
    EXPECT_EQ(url->protocol, Protocol::resp3);
}

TEST(RedisUrl, RefusesWithTheClientsTexts) {
    // Other schemes, a missing host, a port over 65535 or not numeric, a space in the host, an
    // unclosed bracket, a bad percent escape and an empty socket path give kUrlDidNotParse. The
    // protocol value is matched without case folding or trimming.
    const struct {
        const char* text;
        std::string_view error;
    } cases[] = {
        {"", kUrlDidNotParse},
        {"127.0.0.1:6379", kUrlDidNotParse},
        {"http://127.0.0.1", kUrlDidNotParse},
        {"redis://", kUrlDidNotParse},
        {"redis://:6379", kUrlDidNotParse},
        {"redis://h:70000", kUrlDidNotParse},
        {"redis://h:12ab", kUrlDidNotParse},
        {"redis://h h", kUrlDidNotParse},
        {"redis://[::1", kUrlDidNotParse},
        {"redis://h:1?protocol=%zz", kUrlDidNotParse},
        {"redis+unix://", kUrlDidNotParse},
        // Exact values only: no capitals, no other versions, not empty.
        {"redis://h?protocol=4", kInvalidProtocol},
        {"redis://h?protocol=RESP3", kInvalidProtocol},
        {"redis://h?protocol=Resp2", kInvalidProtocol},
        {"redis://h?protocol=", kInvalidProtocol},
        {"redis://h?protocol", kInvalidProtocol},
        {"redis://h?protocol=resp3%20", kInvalidProtocol},
        {"rediss://127.0.0.1:6379", kNoTls},
        {"rediss://user:pw@h/?protocol=resp3", kNoTls},
        {"redis://h/abc", kInvalidDatabase},
        {"redis://h/-1", kInvalidDatabase},
    };
    for (const auto& c : cases) {
        auto url = parse_redis_url(c.text);
        ASSERT_FALSE(url) << c.text;
        EXPECT_EQ(url.error().message, c.error) << c.text;
    }
}

// Spaces and empty pieces are kept, so each piece, even an empty one, goes to the URL parser
// exactly as written.
TEST(RedisUri, SplitsAtEveryCommaAndKeepsEmptyPieces) {
    using Pieces = std::vector<std::string_view>;
    EXPECT_EQ(split_redis_uri("redis://a"), (Pieces{"redis://a"}));
    EXPECT_EQ(split_redis_uri("redis://a,redis://b"), (Pieces{"redis://a", "redis://b"}));
    EXPECT_EQ(split_redis_uri("redis://a,"), (Pieces{"redis://a", ""}));
    EXPECT_EQ(split_redis_uri("redis://a, redis://b"), (Pieces{"redis://a", " redis://b"}));
    EXPECT_EQ(split_redis_uri(""), (Pieces{""}));
}

TEST(RedisUri, NodeNamesOfTheCluster) {
    EXPECT_EQ(parse_node_name("127.0.0.1:7000"), (Endpoint{"127.0.0.1", 7000, {}}));
    // Host and port split at the last colon, so an unbracketed "::1" keeps its colons; brackets
    // are optional.
    EXPECT_EQ(parse_node_name("::1:7000"), (Endpoint{"::1", 7000, {}}));
    EXPECT_EQ(parse_node_name("[::1]:7000"), (Endpoint{"::1", 7000, {}}));
    EXPECT_EQ(parse_node_name("redis-1.local:6379"), (Endpoint{"redis-1.local", 6379, {}}));
    // A port is required and must be numeric, and the host may not be empty.
    EXPECT_FALSE(parse_node_name("127.0.0.1"));
    EXPECT_FALSE(parse_node_name(":7000"));
    EXPECT_FALSE(parse_node_name("h:port"));
    EXPECT_EQ((Endpoint{"127.0.0.1", 7000, {}}).name(), "127.0.0.1:7000");
}

}  // namespace
}  // namespace quorvex::redis
