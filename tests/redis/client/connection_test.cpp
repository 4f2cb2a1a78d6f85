// A single Redis server: both protocol versions, pipelining of concurrent
// commands on one connection, authentication, and what happens when the
// server goes away and comes back.
#include "redis/client/connection.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redis/push_messages.hpp"
#include "redis/client/url.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"

namespace quorvex::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::next_message;
using test::RedisServer;
using test::RedisServerOptions;
using test::run_async;
using ::testing::HasSubstr;

RedisConnection must_connect(const std::string& uri, ConnectOptions options = {}) {
    auto connection = run_async(redis_connect(uri, options), 20s);
    if (!connection) throw std::runtime_error("redis_connect(" + uri + "): " + connection.error().message);
    return std::move(*connection);
}

std::string reply_of(const RedisConnection& connection, Command command) {
    auto reply = run_async(connection.execute(std::move(command)), 20s);
    return reply ? describe_reply(*reply) : "error: " + reply.error().message;
}

TEST(RedisSingle, SpeaksWhatTheUrlAsksFor) {
    RedisServer server;
    const struct {
        const char* query;
        const char* hgetall;  // maps in RESP3, flat arrays in RESP2
        const char* missing;
    } cases[] = {
        {"/?protocol=resp3", R"({"a": "1", "b": "2"})", "nil"},
        {"/?protocol=3", R"({"a": "1", "b": "2"})", "nil"},
        {"", R"(["a", "1", "b", "2"])", "nil"},
        {"/?protocol=resp2", R"(["a", "1", "b", "2"])", "nil"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        auto connection = must_connect(server.url(c.query));
        EXPECT_FALSE(connection.is_cluster());
        reply_of(connection, {"DEL", "h", "s"});
        EXPECT_EQ(reply_of(connection, {"HSET", "h", "a", "1", "b", "2"}), ":2");
        EXPECT_EQ(reply_of(connection, {"HGETALL", "h"}), c.hgetall);
        EXPECT_EQ(reply_of(connection, {"GET", "missing"}), c.missing);
        EXPECT_EQ(reply_of(connection, {"SET", "s", "v"}), "+OK");
        EXPECT_EQ(reply_of(connection, {"GET", "h"}),
                  "-WRONGTYPE Operation against a key holding the wrong kind of value");
        // Debian's Redis 7.0 has no per-field hash expiry.
        EXPECT_FALSE(connection.has_hexpire());
    }
}

TEST(RedisSingle, UnixSocket) {
    RedisServer server(RedisServerOptions::with_unix_socket());
    auto connection = must_connect("redis+unix://" + server.socket_path() + "?protocol=resp3");
    EXPECT_EQ(reply_of(connection, {"PING"}), "+PONG");
}

TEST(RedisSingle, AuthenticatesAndSelectsTheDatabaseOfTheUrl) {
    RedisServer server(RedisServerOptions::with_args({"--requirepass", "s3cr@t"}));
    auto resp3 = must_connect("redis://:s3cr%40t@127.0.0.1:" + std::to_string(server.port()) + "/3?protocol=resp3");
    EXPECT_EQ(reply_of(resp3, {"SET", "k", "in three"}), "+OK");
    auto resp2 = must_connect("redis://default:s3cr%40t@127.0.0.1:" + std::to_string(server.port()) + "/2");
    EXPECT_EQ(reply_of(resp2, {"SET", "k", "in two"}), "+OK");
    EXPECT_EQ(server.cli({"-n", "3", "GET", "k"}), "in three");
    EXPECT_EQ(server.cli({"-n", "2", "GET", "k"}), "in two");
    EXPECT_EQ(server.cli({"-n", "0", "EXISTS", "k"}), "0");
}

// A refused password is one more failed attempt, retried like any other; the
// lines that say so never show the password.
TEST(RedisSingle, RetriesARefusedPasswordAndNeverLogsIt) {
    RedisServer server(RedisServerOptions::with_args({"--requirepass", "right"}));
    test::LogLines log({"quorvex::redis"});
    const std::string uri = "redis://:wr0ng-s3cret@127.0.0.1:" + std::to_string(server.port()) + "/?protocol=resp3";
    EXPECT_THROW(run_async(redis_connect(uri), 1500ms), test::TimedOut);
    const auto attempts =
        log.matching("Connecting to Redis at " + server.address() + " failed: HELLO failed: WRONGPASS");
    EXPECT_THAT(attempts, ::testing::Not(::testing::IsEmpty()));
    EXPECT_THAT(log.matching("wr0ng"), ::testing::IsEmpty());
    EXPECT_THAT(log.matching("s3cret"), ::testing::IsEmpty());
}

// Many tasks share one connection: their commands travel in batches and every
// task gets its own reply.
TEST(RedisSingle, PipelinesConcurrentCommands) {
    RedisServer server;
    auto connection = must_connect(server.url("/?protocol=resp3"));
    constexpr int kTasks = 400;
    std::atomic<int> right{0};
    std::atomic<int> wrong{0};
    auto all = [&]() -> asio::awaitable<void> {
        std::vector<std::future<void>> done;
        for (int i = 0; i < kTasks; ++i) {
            done.push_back(asio::co_spawn(
                test::test_io(),
                [&, i]() -> asio::awaitable<void> {
                    const std::string key = "k" + std::to_string(i);
                    const std::string value =
                        std::string(static_cast<std::size_t>(i % 7) * 100, 'x') + std::to_string(i);
                    // (Braced lists inside co_await trip g++ 12, hence the named commands.)
                    Command set_command{"SET", key, value};
                    Command echo_command{"ECHO", key};
                    Command get_command{"GET", key};
                    auto set = co_await connection.execute(std::move(set_command));
                    auto echo = co_await connection.execute(std::move(echo_command));
                    auto get = co_await connection.execute(std::move(get_command));
                    const bool ok =
                        set && echo && get && describe_reply(*set) == "+OK" && echo->text == key && get->text == value;
                    ++(ok ? right : wrong);
                },
                asio::use_future));
        }
        for (auto& task : done) {
            while (task.wait_for(0s) != std::future_status::ready) co_await test::sleep_for(5ms);
        }
    };
    run_async(all(), 30s);
    EXPECT_EQ(right, kTasks);
    EXPECT_EQ(wrong, 0);
}

TEST(RedisSingle, CarriesLargeValues) {
    RedisServer server;
    auto connection = must_connect(server.url());
    std::string value(5 << 20, '\0');
    for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<char>(i * 7);
    EXPECT_EQ(reply_of(connection, {"SET", "big", value}), "+OK");
    auto reply = run_async(connection.execute({"GET", "big"}));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->text == value);
}

// A write the socket takes only in part: the commands queued while its rest
// goes out follow it, in order, and none waits for its deadline. The deadline
// is far beyond what the writes take on a slow machine, so that only a wait for
// it can reach it.
TEST(RedisSingle, CommandsQueuedBehindAPartialWriteFollowIt) {
    RedisServer server;
    constexpr Millis kDeadline{60'000};
    auto connection = must_connect(server.url("/?protocol=resp3"), ConnectOptions{.command_timeout = kDeadline});
    const std::string value(8 << 20, 'v');
    constexpr int kSmall = 200;
    std::atomic<int> right{0};
    auto all = [&]() -> asio::awaitable<void> {
        std::vector<std::future<bool>> done;
        done.push_back(asio::co_spawn(
            test::test_io(),
            [&]() -> asio::awaitable<bool> {
                Command set_command{"SET", "big", value};
                auto set = co_await connection.execute(std::move(set_command));
                co_return set && describe_reply(*set) == "+OK";
            },
            asio::use_future));
        for (int i = 0; i < kSmall; ++i) {
            done.push_back(asio::co_spawn(
                test::test_io(),
                [&, i]() -> asio::awaitable<bool> {
                    const std::string text = "e" + std::to_string(i);
                    Command echo_command{"ECHO", text};
                    auto echo = co_await connection.execute(std::move(echo_command));
                    co_return echo && echo->text == text;
                },
                asio::use_future));
        }
        for (auto& task : done) {
            while (task.wait_for(0s) != std::future_status::ready) co_await test::sleep_for(5ms);
            if (task.get()) ++right;
        }
    };
    const auto started = std::chrono::steady_clock::now();
    run_async(all(), 2 * kDeadline);
    EXPECT_EQ(right, kSmall + 1);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kDeadline);
    EXPECT_EQ(reply_of(connection, {"STRLEN", "big"}), ":" + std::to_string(value.size()));
}

TEST(RedisSingle, RefusesBadUrisAtOnce) {
    const std::uint16_t closed = test::free_loopback_port();
    const std::string node = "redis://127.0.0.1:" + std::to_string(closed);
    const struct {
        std::string uri;
        std::string_view error;
    } cases[] = {
        {"", kUrlDidNotParse},
        {"rediss://127.0.0.1:6379", kNoTls},
        {node + "/?protocol=4", kInvalidProtocol},
        {node + "/?protocol=RESP3", kInvalidProtocol},
        {node + "/?protocol=", kInvalidProtocol},
        // A trailing comma makes a cluster of two, and the empty piece does not read.
        {node + ",", kUrlDidNotParse},
        {node + ",redis+unix:///tmp/x.sock", kUnixSocketInCluster},
        {node + ",redis://:other@127.0.0.1:1", kDifferentPasswords},
        {"redis://:pw@127.0.0.1:1,redis://:pw@127.0.0.1:2,redis://127.0.0.1:3", kDifferentPasswords},
        {"redis://a:pw@127.0.0.1:1,redis://b:pw@127.0.0.1:2", kDifferentUsernames},
        {node + "," + node, kNoInitialConnection},
    };
    for (const auto& c : cases) {
        auto connection = run_async(redis_connect(c.uri), 5s);
        ASSERT_FALSE(connection) << c.uri;
        EXPECT_EQ(connection.error().message, c.error) << c.uri;
    }
    // The subscribing connection needs RESP3 on a single server; a cluster always speaks it.
    auto resp2 = run_async(redis_pubsub_connect(node), 5s);
    ASSERT_FALSE(resp2);
    EXPECT_EQ(resp2.error().message, kPushNeedsResp3);
    auto cluster = run_async(redis_pubsub_connect(node + "," + node), 5s);
    ASSERT_FALSE(cluster);
    EXPECT_EQ(cluster.error().message, kNoInitialConnection);
}

// With the server down redis_connect keeps trying: the first retry comes 1 to
// 2 seconds after the first failure.
TEST(RedisSingle, WaitsForTheServerToComeUp) {
    test::HeldPort held_port;
    const std::uint16_t port = held_port.port();
    test::LogLines log({"quorvex::redis"});
    const auto started = std::chrono::steady_clock::now();
    auto connecting = test::start_async(redis_connect("redis://127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE(log.wait_for("Connecting to Redis at 127.0.0.1:" + std::to_string(port) + " failed"));
    EXPECT_EQ(connecting.wait_for(0s), std::future_status::timeout);
    held_port.release();
    RedisServer server(RedisServerOptions::on_port(port));
    ASSERT_EQ(connecting.wait_for(10s), std::future_status::ready);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
    auto connection = *connecting.get();
    ASSERT_TRUE(connection) << connection.error().message;
    EXPECT_EQ(reply_of(*connection, {"PING"}), "+PONG");
}

// A caller that stops waiting leaves nothing behind: no later attempt reaches
// the server once it is up.
TEST(RedisSingle, AbandonedConnectStopsTrying) {
    test::HeldPort held_port;
    const std::uint16_t port = held_port.port();
    EXPECT_THROW(run_async(redis_connect("redis://127.0.0.1:" + std::to_string(port)), 300ms), test::TimedOut);
    held_port.release();
    RedisServer server(RedisServerOptions::on_port(port));
    // Not a synchronisation: the window in which the abandoned link would have
    // tried again (1 to 2 s after its failed attempt), had it lived on.
    std::this_thread::sleep_for(2500ms);
    // The fixture's readiness probe and this query, nothing else.
    EXPECT_THAT(server.cli({"INFO", "stats"}), HasSubstr("total_connections_received:2\r"));
}

// Kill and restart the server under load: every command either gets its own
// reply or an error, never another command's reply; afterwards all succeed.
TEST(RedisSingle, SurvivesARestartWithoutWrongAnswers) {
    RedisServer server;
    // The command sent while the link is down waits through a restart of the
    // server, which on a loaded machine takes seconds: its deadline is far
    // above that, so that it shows the wait and not the machine's pace.
    ConnectOptions options;
    options.command_timeout = 30s;
    auto connected = run_async(redis_connect(server.url("/?protocol=resp3"), options), 20s);
    ASSERT_TRUE(connected) << connected.error().message;
    auto connection = std::move(*connected);
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0};
    std::atomic<int> failed{0};
    std::atomic<int> wrong{0};
    std::vector<std::future<void>> workers;
    for (int w = 0; w < 8; ++w) {
        workers.push_back(asio::co_spawn(
            test::test_io(),
            [&, w]() -> asio::awaitable<void> {
                for (int n = 0; !stop; ++n) {
                    const std::string word = std::to_string(w) + "-" + std::to_string(n);
                    Command echo{"ECHO", word};
                    auto reply = co_await connection.execute(std::move(echo));
                    if (!reply) {
                        ++failed;
                        co_await test::sleep_for(20ms);
                    } else if (reply->text == word) {
                        ++answered;
                    } else {
                        ++wrong;
                    }
                }
            },
            asio::use_future));
    }
    // The workers use this frame's state: a failed assertion below must not
    // leave them running after it is gone.
    struct StopWorkers {
        std::atomic<bool>& stop;
        std::vector<std::future<void>>& workers;
        ~StopWorkers() {
            stop = true;
            for (auto& worker : workers) {
                if (worker.valid()) worker.wait();
            }
        }
    } stop_workers{stop, workers};
    test::LogLines log({"quorvex::redis"});
    ASSERT_TRUE(test::wait_until([&] { return answered > 100; }));
    const auto killed = std::chrono::steady_clock::now();
    server.kill();
    ASSERT_TRUE(test::wait_until([&] { return failed > 0; }));
    const int answered_before = answered;

    // A command sent while the link is down waits for the next link, which
    // comes 1 to 2 seconds after the failed attempt that followed the loss.
    auto waiting = test::start_async(connection.execute({"SET", "after", "restart"}));
    ASSERT_TRUE(log.wait_for("Connecting to Redis at " + server.address() + " failed"));
    server.start();
    ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
    auto set = *waiting.get();
    ASSERT_TRUE(set) << set.error().message;
    EXPECT_EQ(describe_reply(*set), "+OK");
    EXPECT_GE(std::chrono::steady_clock::now() - killed, 1000ms);

    const int answered_after = answered;
    ASSERT_TRUE(test::wait_until([&] { return answered > answered_after + 100; }));
    stop = true;
    for (auto& worker : workers) worker.get();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(answered, answered_before);
    EXPECT_EQ(server.cli({"GET", "after"}), "restart");
}

TEST(RedisPubSub, SubscriptionComesBackAfterARestart) {
    RedisServer server;
    auto pubsub = run_async(redis_pubsub_connect(server.url("/?protocol=resp3")), 10s);
    ASSERT_TRUE(pubsub) << pubsub.error().message;
    auto subscribed = run_async(pubsub->connection.subscribe({"qv:a", "qv:b"}));
    ASSERT_TRUE(subscribed) << subscribed.error().message;

    // Confirmations come first, on the queue.
    auto first = run_async(pubsub->pushes.receive());
    ASSERT_TRUE(first);
    EXPECT_EQ(describe_reply(*first), R"(>["subscribe", "qv:a", :1])");

    EXPECT_EQ(server.cli({"PUBLISH", "qv:b", "hello"}), "1");
    auto message = next_message(pubsub->pushes, 5s);
    ASSERT_TRUE(message);
    EXPECT_EQ(describe_reply(*message), R"(>["message", "qv:b", "hello"])");
    // Commands still work on a subscribed RESP3 connection.
    EXPECT_EQ(reply_of(pubsub->connection, {"PING"}), "+PONG");

    test::LogLines log({"quorvex::redis"});
    server.kill();
    ASSERT_TRUE(log.wait_for("Redis connection to " + server.address() + " lost"));
    server.start();
    // Published while nobody listened again: lost; once renewed, delivered.
    std::optional<Reply> after;
    for (int i = 0; i < 50 && !after; ++i) {
        server.cli({"PUBLISH", "qv:a", "again"});
        after = next_message(pubsub->pushes, 200ms);
    }
    ASSERT_TRUE(after) << "the subscription was not renewed";
    EXPECT_EQ(describe_reply(*after), R"(>["message", "qv:a", "again"])");
    EXPECT_EQ(server.cli({"PUBSUB", "NUMSUB", "qv:a"}), "qv:a\n1");
}

}  // namespace
}  // namespace quorvex::redis
