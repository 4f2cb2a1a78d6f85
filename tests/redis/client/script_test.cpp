// Scripts by digest, and a server that has forgotten them, against a real
// redis-server.
#include "redis/client/script.hpp"

#include <string>

#include <gtest/gtest.h>

#include "redis/client/pool.hpp"
#include "redis/ops.hpp"
#include "redis/pipeline.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"

namespace quorvex::redis {
namespace {

using test::run_async;

TEST(RedisScript, DigestIsTheServersName) {
    EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    EXPECT_EQ(sha1_hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Longer than one block of the hash.
    EXPECT_EQ(sha1_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983e441c3bd26ebaae4aa1f95129e5e54670f1");

    test::RedisServer server;
    const Script script("return KEYS[1] .. ARGV[1]");
    EXPECT_EQ(server.cli({"SCRIPT", "LOAD", std::string(script.body())}), script.digest());
    EXPECT_EQ(script.command({"k"}, {"a"}), (Command{"EVALSHA", script.digest(), "1", "k", "a"}));
    EXPECT_EQ(eval_form(script.command({"k"}, {"a"})), (Command{"EVAL", std::string(script.body()), "1", "k", "a"}));
    EXPECT_EQ(eval_form({"EVALSHA", "0000000000000000000000000000000000000000", "0"}), std::nullopt);
    EXPECT_EQ(eval_form({"GET", "k"}), std::nullopt);
}

// After SCRIPT FLUSH (or a restart) the server answers NOSCRIPT: the command
// goes once more with the text, in its place among the replies, and the
// script is the server's again for the next call.
TEST(RedisScript, ForgottenScriptIsSentAgainWithItsText) {
    test::RedisServer server;
    RedisPool pool{RedisManager{server.url("/?protocol=resp3")}, 4};
    const Store store{pool, "qv"};
    const Script script("redis.call('HSET', KEYS[1], ARGV[1], ARGV[2]) return ARGV[2]");
    auto connection = run_async(pool.shared());
    ASSERT_TRUE(connection);

    auto calls = [&](const std::string& command) {
        const std::string stats = server.cli({"INFO", "commandstats"});
        const auto at = stats.find("cmdstat_" + command + ":calls=");
        return at == std::string::npos ? 0L : std::stol(stats.substr(at + command.size() + 15));
    };

    // Alone: the script's own reply.
    auto single = run_async(connection->execute(script.command({"qv:h"}, {"a", "1"})));
    ASSERT_TRUE(single) << single.error().message;
    EXPECT_EQ(single->text, "1");
    EXPECT_EQ(server.cli({"HGET", "qv:h", "a"}), "1");
    EXPECT_EQ(calls("eval"), 1);
    EXPECT_EQ(server.cli({"SCRIPT", "EXISTS", script.digest()}), "1");

    // Known now: by digest alone.
    ASSERT_TRUE(run_async(connection->execute(script.command({"qv:h"}, {"b", "2"}))));
    EXPECT_EQ(calls("eval"), 1);
    EXPECT_EQ(calls("evalsha"), 2);

    // In a pipeline, after a flush: every reply in its place.
    server.cli({"SCRIPT", "FLUSH"});
    std::vector<Command> commands;
    commands.push_back({"SET", "qv:s", "x"});
    commands.push_back(script.command({"qv:h"}, {"c", "3"}));
    commands.push_back({"GET", "qv:s"});
    commands.push_back(script.command({"qv:h"}, {"d", "4"}));
    auto replies = run_async(execute_pipeline(*connection, std::move(commands)));
    ASSERT_EQ(replies.size(), 4u);
    for (const auto& reply : replies) ASSERT_TRUE(reply && !reply->is_error());
    EXPECT_EQ(replies[1]->text, "3");
    EXPECT_EQ(replies[2]->text, "x");
    EXPECT_EQ(replies[3]->text, "4");
    EXPECT_EQ(server.cli({"HGET", "qv:h", "d"}), "4");

    // The lifetime writes and the sweep's removal live through a flush too.
    server.cli({"SCRIPT", "FLUSH"});
    ASSERT_TRUE(run_async(redis_hset_ex(store, "cache", 7, "v", 60)));
    EXPECT_EQ(server.cli({"HGET", "qv:cache", "7"}), "v");
    EXPECT_NE(server.cli({"ZSCORE", "qv:{qv:cache}:field-deadlines", "7"}), "");
    server.cli({"SCRIPT", "FLUSH"});
    auto removed = run_async(remove_due_fields(store, "qv:cache"));
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_EQ(*removed, 0);

    // A script the server refuses for another reason is the caller's error reply.
    const Script broken("return redis.call('NOSUCHCOMMAND')");
    auto refused = run_async(connection->execute(broken.command({}, {})));
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->is_error());
}

}  // namespace
}  // namespace quorvex::redis
