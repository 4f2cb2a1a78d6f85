// The namespaced string and hash operations against a real server, with
// pooled connections of either protocol version.
#include "redis/ops.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <thread>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redis/client/link.hpp"
#include "redis/client/slot.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"

namespace quorvex::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RedisServer;
using test::run_async;

constexpr const char* kWrongType = "WRONGTYPE Operation against a key holding the wrong kind of value";

class RedisOps : public ::testing::TestWithParam<const char*> {
protected:
    RedisServer server;
    RedisPool pool{RedisManager{server.url(GetParam())}, 4};
    Store store{pool, "qv"};

    // How often the server has run a command, from its own statistics.
    long calls(const std::string& command) {
        const std::string stats = server.cli({"INFO", "commandstats"});
        const auto at = stats.find("cmdstat_" + command + ":calls=");
        if (at == std::string::npos) return 0;
        return std::stol(stats.substr(at + command.size() + 15));
    }
};

INSTANTIATE_TEST_SUITE_P(Protocols, RedisOps, ::testing::Values("/?protocol=resp3", "/?protocol=resp2"));

TEST_P(RedisOps, StringsUnderTheNamespace) {
    auto missing = run_async(redis_get(store, "areas"));
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ(*missing, std::nullopt);

    ASSERT_TRUE(run_async(redis_set(store, "areas", R"([{"id":1}])")));
    EXPECT_EQ(server.cli({"GET", "qv:areas"}), R"([{"id":1}])");
    auto value = run_async(redis_get(store, "areas"));
    ASSERT_TRUE(value);
    EXPECT_EQ(*value, R"([{"id":1}])");

    // The key's own name is used unchanged, a colon included; an empty namespace leaves the colon.
    ASSERT_TRUE(run_async(redis_set(store, "a:b", "1")));
    EXPECT_EQ(server.cli({"GET", "qv:a:b"}), "1");
    ASSERT_TRUE(run_async(redis_set(Store{pool, ""}, "x", "2")));
    EXPECT_EQ(server.cli({"GET", ":x"}), "2");
    EXPECT_EQ(namespaced("quorvex", "position_data"), "quorvex:position_data");
}

TEST_P(RedisOps, HashFieldsAsDecimalNumbersOrText) {
    const struct {
        HashField field;
        const char* sent;
    } cases[] = {
        {std::uint64_t{0}, "0"},
        {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {std::uint16_t{65535}, "65535"},
        {std::string("gw-01"), "gw-01"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(run_async(redis_hset(store, "position_data", c.field, std::string("v") + c.sent)));
        EXPECT_EQ(server.cli({"HGET", "qv:position_data", c.sent}), std::string("v") + c.sent);
        auto value = run_async(redis_hget(store, "position_data", c.field));
        ASSERT_TRUE(value);
        EXPECT_EQ(*value, std::string("v") + c.sent);
    }
    // Writing an existing field replaces it and succeeds like a new one.
    ASSERT_TRUE(run_async(redis_hset(store, "position_data", std::uint64_t{0}, "replaced")));
    EXPECT_EQ(*run_async(redis_hget(store, "position_data", std::uint64_t{0})), "replaced");
    EXPECT_EQ(*run_async(redis_hget(store, "position_data", std::uint64_t{7})), std::nullopt);

    auto all = run_async(redis_hgetall(store, "position_data"));
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_THAT(*all, ::testing::UnorderedElementsAre(
                          std::pair<std::string, std::string>{"0", "replaced"},
                          std::pair<std::string, std::string>{"18446744073709551615", "v18446744073709551615"},
                          std::pair<std::string, std::string>{"65535", "v65535"},
                          std::pair<std::string, std::string>{"gw-01", "vgw-01"}));
    auto none = run_async(redis_hgetall(store, "no_such_hash"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());

    auto some = run_async(redis_hmget(store, "position_data", {65535, 7, 0, 65535}));
    ASSERT_TRUE(some) << some.error().message;
    EXPECT_EQ(*some, (OptionalTexts{"v65535", std::nullopt, "replaced", "v65535"}));
}

TEST_P(RedisOps, DeletesAndPublishes) {
    ASSERT_TRUE(run_async(redis_hset(store, "chat_rooms", std::uint16_t{1}, "a")));
    ASSERT_TRUE(run_async(redis_hdel(store, "chat_rooms", std::uint16_t{1})));
    ASSERT_TRUE(run_async(redis_hdel(store, "chat_rooms", std::uint16_t{1})));  // gone already: still success
    EXPECT_EQ(server.cli({"HLEN", "qv:chat_rooms"}), "0");

    for (const std::uint64_t mac : {1u, 2u, 3u}) ASSERT_TRUE(run_async(redis_hset(store, "position_data", mac, "p")));
    ASSERT_TRUE(run_async(redis_hdel_fields(store, "position_data", {1, 3, 99})));
    EXPECT_EQ(server.cli({"HKEYS", "qv:position_data"}), "2");

    // Nobody listens: still success.
    ASSERT_TRUE(run_async(redis_publish(store, "optimize_setting", "areas")));
    EXPECT_EQ(calls("publish"), 1);
}

// Nothing to delete or to read is no error and costs no command.
TEST_P(RedisOps, EmptyFieldListsSendNothing) {
    const long hdel_before = calls("hdel");
    const long hmget_before = calls("hmget");
    ASSERT_TRUE(run_async(redis_hdel_fields(store, "position_data", {})));
    auto none = run_async(redis_hmget(store, "mac_connections", {}));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_EQ(calls("hdel"), hdel_before);
    EXPECT_EQ(calls("hmget"), hmget_before);
    // Not even a connection was needed.
    EXPECT_EQ(pool.size(), 0u);
}

TEST_P(RedisOps, ErrorsCarryTheServersOrTheClientsText) {
    ASSERT_TRUE(run_async(redis_hset(store, "h", std::uint64_t{1}, "v")));
    ASSERT_TRUE(run_async(redis_set(store, "s", "v")));
    auto get_hash = run_async(redis_get(store, "h"));
    ASSERT_FALSE(get_hash);
    EXPECT_EQ(get_hash.error().message, kWrongType);
    auto hget_string = run_async(redis_hget(store, "s", std::uint64_t{1}));
    ASSERT_FALSE(hget_string);
    EXPECT_EQ(hget_string.error().message, kWrongType);
    auto hset_string = run_async(redis_hset(store, "s", std::uint64_t{1}, "v"));
    ASSERT_FALSE(hset_string);
    EXPECT_EQ(hset_string.error().message, kWrongType);
    auto hgetall_string = run_async(redis_hgetall(store, "s"));
    ASSERT_FALSE(hgetall_string);
    EXPECT_EQ(hgetall_string.error().message, kWrongType);

    // Values that are not UTF-8 cannot be read as text.
    ASSERT_TRUE(run_async(redis_set(store, "binary", "\xff\xfe")));
    auto binary = run_async(redis_get(store, "binary"));
    ASSERT_FALSE(binary);
    EXPECT_EQ(binary.error().message, "the reply is not valid UTF-8");
    ASSERT_TRUE(run_async(redis_hset(store, "binary_hash", std::string("\xc3"), "v")));
    auto pairs = run_async(redis_hgetall(store, "binary_hash"));
    ASSERT_FALSE(pairs);
    EXPECT_EQ(pairs.error().message, "the reply is not valid UTF-8");

    // The generic steps, on a connection taken by hand.
    auto connection = run_async(pool.get());
    ASSERT_TRUE(connection);
    auto refused = run_async(redis_exec(**connection, {"HSET", "qv:h", "1"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "ERR wrong number of arguments for 'hset' command");
    auto texts = run_async(redis_query<OptionalTexts>(**connection, {"HMGET", "qv:h", "1", "2"}));
    ASSERT_TRUE(texts);
    EXPECT_EQ(*texts, (OptionalTexts{"v", std::nullopt}));
    auto wrong_shape = run_async(redis_query<OptionalText>(**connection, {"HMGET", "qv:h", "1"}));
    ASSERT_FALSE(wrong_shape);
    EXPECT_EQ(wrong_shape.error().message, "a reply of type array cannot be read as text");
}

// Debian's server has no HEXPIRE: each field keeps its own deadline beside the
// hash, and one field's writes never keep another alive.
TEST_P(RedisOps, EachFieldHasItsOwnLifetime) {
    ASSERT_TRUE(run_async(redis_hset_ex(store, "position_cache", 41, "early", 2)));
    EXPECT_EQ(server.cli({"TTL", "qv:position_cache"}), "-1");  // never a lifetime on the whole hash
    // Half of 41's lifetime: the write and the read below have the other half.
    std::this_thread::sleep_for(1000ms);
    ASSERT_TRUE(run_async(redis_hset_ex(store, "position_cache", 42, "late", 3)));
    EXPECT_EQ(*run_async(redis_hget(store, "position_cache", std::uint64_t{41})), "early");

    // Field 41's deadline passes while 42 is written again: the write that
    // follows it removes 41 at once, and 42 lives on.
    ASSERT_TRUE(test::wait_until(
        [&] {
            (void)run_async(redis_hset_ex(store, "position_cache", 42, "again", 3));
            return !run_async(redis_hget(store, "position_cache", std::uint64_t{41}))->has_value();
        },
        10s));
    EXPECT_EQ(*run_async(redis_hget(store, "position_cache", std::uint64_t{42})), "again");

    // With no more writes, the sweep removes 42 within a second of its deadline.
    const auto written = std::chrono::steady_clock::now();
    ASSERT_TRUE(run_async(redis_hset_ex(store, "position_cache", 42, "last", 2)));
    auto removed = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto get = redis_hget(store, "position_cache", std::uint64_t{42});
            auto value = co_await std::move(get);
            if (value && !value->has_value()) co_return;
            co_await test::sleep_for(10ms);
        }
    };
    auto swept = [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        std::vector<std::string> names{"position_cache"};
        auto race = removed() || sweep_field_lifetimes(store, std::move(names));
        co_await std::move(race);
    };
    run_async(swept(), 5000ms);
    const auto gone = std::chrono::steady_clock::now() - written;
    EXPECT_GE(gone, 2000ms);
    EXPECT_EQ(server.cli({"EXISTS", "qv:{qv:position_cache}:field-deadlines"}), "0");
    EXPECT_EQ(server.cli({"HLEN", "qv:position_cache"}), "0") << "deadline fields go with theirs";

    // A configured lifetime of 0 or below becomes one second, not an instant deletion.
    ASSERT_TRUE(run_async(redis_hset_ex(store, "tarnwisp_cache", 7, "c", clamp_lifetime_s(0))));
    EXPECT_EQ(*run_async(redis_hget(store, "tarnwisp_cache", std::uint64_t{7})), "c");
    ASSERT_TRUE(run_async(redis_hset_ex(store, "tarnwisp_cache", 8, "d", 0)));
    EXPECT_EQ(*run_async(redis_hget(store, "tarnwisp_cache", std::uint64_t{8})), "d");
    // The largest lifetime is taken as it is.
    ASSERT_TRUE(run_async(redis_hset_ex(store, "long_cache", 9, "e", clamp_lifetime_s(1LL << 40))));
    const auto deadline_ms = std::stoll(server.cli({"ZSCORE", "qv:{qv:long_cache}:field-deadlines", "9"}));
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    EXPECT_GT(deadline_ms - now_ms, 4294967000LL * 1000);
}

// A reader that cannot wait for the sweep gets a field with its deadline in
// one command and judges it by this host's clock, which wrote the deadline.
TEST_P(RedisOps, AFieldReadWithItsDeadlineIsAbsentOnceDue) {
    const auto host_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    ASSERT_TRUE(run_async(redis_hset_ex(store, "position_cache", 5, "v", 60)));
    server.cli({"HSET", "qv:position_cache", "6", "written before deadlines were kept beside fields"});
    auto connection = run_async(pool.get());
    ASSERT_TRUE(connection);
    auto read = [&](const char* field, std::int64_t now_ms) {
        auto reply = run_async((**connection).execute(read_with_deadline_command("qv:position_cache", field)));
        EXPECT_TRUE(reply);
        return live_field(std::move(*reply), now_ms);
    };
    EXPECT_EQ(read("5", host_ms), "v");
    EXPECT_EQ(read("5", host_ms + 59'000), "v");
    EXPECT_EQ(read("5", host_ms + 61'000), std::nullopt) << "due, though the sweep has not come by";
    EXPECT_EQ(read("6", std::numeric_limits<std::int64_t>::max()), "written before deadlines were kept beside fields")
        << "no deadline: the sweep's to take";
    EXPECT_EQ(read("7", host_ms), std::nullopt);
}

// Deadline sets of an earlier version, outside the namespace, join today's
// set, so that what was written before an upgrade still ends.
TEST_P(RedisOps, FormerDeadlineSetsAreAdopted) {
    const std::string former = "{qv:position_cache}:field-deadlines";
    const std::string today = "qv:{qv:position_cache}:field-deadlines";
    EXPECT_EQ(former_field_deadlines_key("qv", "qv:position_cache"), former);
    EXPECT_EQ(former_field_deadlines_key("{qv}", "{qv}:position_cache"), "") << "a tagged key's set never moved";
    EXPECT_EQ(former_field_deadlines_key("a{b", "a{b:c"), "") << "nor one whose slot kept it where it was";
    server.cli({"ZADD", former, "5000", "1", "7000", "2"});
    server.cli({"ZADD", today, "9000", "2"});
    auto adopted = run_async(adopt_former_field_deadlines(store, "qv:position_cache"));
    ASSERT_TRUE(adopted) << adopted.error().message;
    EXPECT_TRUE(*adopted);
    EXPECT_EQ(server.cli({"ZSCORE", today, "1"}), "5000");
    EXPECT_EQ(server.cli({"ZSCORE", today, "2"}), "9000") << "the later write's deadline holds";
    EXPECT_EQ(server.cli({"EXISTS", former}), "0");
    EXPECT_FALSE(*run_async(adopt_former_field_deadlines(store, "qv:position_cache")));

    // The sweep adopts at its start: a field due by its former deadline goes.
    server.cli({"HSET", "qv:tarnwisp_cache", "3", "old"});
    server.cli({"ZADD", "{qv:tarnwisp_cache}:field-deadlines", "1", "3"});
    auto removed = [&]() -> asio::awaitable<void> {
        for (;;) {
            auto get = redis_hget(store, "tarnwisp_cache", std::uint64_t{3});
            auto value = co_await std::move(get);
            if (value && !value->has_value()) co_return;
            co_await test::sleep_for(10ms);
        }
    };
    auto swept = [&]() -> asio::awaitable<void> {
        using namespace asio::experimental::awaitable_operators;
        std::vector<std::string> names{"tarnwisp_cache"};
        auto race = removed() || sweep_field_lifetimes(store, std::move(names));
        co_await std::move(race);
    };
    run_async(swept(), 5000ms);
    EXPECT_EQ(server.cli({"EXISTS", "{qv:tarnwisp_cache}:field-deadlines"}), "0");
}

// With no connection to be had, every operation fails with the pool's error.
TEST(RedisOpsWithoutServer, FailWithThePoolsError) {
    const std::string closed = "redis://127.0.0.1:" + std::to_string(test::free_loopback_port());
    RedisPool pool(RedisManager{closed + "," + closed}, 2);
    const Store store{pool, "qv"};
    const std::string error = "Error occurred while creating a new object: Failed to create initial connections";
    EXPECT_EQ(run_async(redis_get(store, "k")).error().message, error);
    EXPECT_EQ(run_async(redis_set(store, "k", "v")).error().message, error);
    EXPECT_EQ(run_async(redis_hget(store, "k", std::uint64_t{1})).error().message, error);
    EXPECT_EQ(run_async(redis_hset(store, "k", std::uint64_t{1}, "v")).error().message, error);
    EXPECT_EQ(run_async(redis_hset_ex(store, "k", 1, "v", 5)).error().message, error);
    EXPECT_EQ(run_async(redis_hgetall(store, "k")).error().message, error);
    EXPECT_EQ(run_async(redis_hdel(store, "k", std::uint64_t{1})).error().message, error);
    EXPECT_EQ(run_async(redis_hdel_fields(store, "k", {1})).error().message, error);
    EXPECT_EQ(run_async(redis_hmget(store, "k", {1})).error().message, error);
    EXPECT_EQ(run_async(redis_publish(store, "ch", "m")).error().message, error);
}

TEST(RedisLifetime, ClampedToWhatAHashWriteTakes) {
    const struct {
        std::int64_t configured;
        std::uint32_t seconds;
    } cases[] = {
        {std::numeric_limits<std::int64_t>::min(), 1},
        {-5, 1},
        {0, 1},
        {1, 1},
        {7200, 7200},
        {4294967295LL, 4294967295u},
        {4294967296LL, 4294967295u},  // not its low 32 bits, which would be 0
        {4294967296LL + 7200, 4294967295u},
        {std::numeric_limits<std::int64_t>::max(), 4294967295u},
    };
    for (const auto& c : cases) EXPECT_EQ(clamp_lifetime_s(c.configured), c.seconds) << c.configured;
}

TEST(RedisLifetime, OneRoundTripEitherWay) {
    using Commands = std::vector<Command>;
    // HEXPIRE: the field's own lifetime, and no deadline left over from a write by script.
    EXPECT_EQ(hset_ex_commands("qv", "qv:position_cache", "42", "{}", 7200, true, 1'700'000'000'000),
              (Commands{{"HSET", "qv:position_cache", "42", "{}"},
                        {"HEXPIRE", "qv:position_cache", "7200", "FIELDS", "1", "42"},
                        {"ZREM", "qv:{qv:position_cache}:field-deadlines", "42"}}));
    // Without it: one script, named by its digest, with the hash and its deadlines, in one cluster slot.
    const auto scripted = hset_ex_commands("qv", "qv:position_cache", "42", "{}", 7200, false, 1'700'000'000'000);
    ASSERT_EQ(scripted.size(), 1u);
    ASSERT_EQ(scripted[0].size(), 8u);
    EXPECT_EQ(scripted[0][0], "EVALSHA");
    EXPECT_EQ(scripted[0][1].size(), 40u);
    EXPECT_EQ((Command(scripted[0].begin() + 2, scripted[0].end())),
              (Command{"2", "qv:position_cache", "qv:{qv:position_cache}:field-deadlines", "42", "{}",
                       "1700007200000"}));
    EXPECT_EQ(command_slot(scripted[0]), command_slot({"HGET", "qv:position_cache", "42"}));

    // The deadlines sit inside the namespace and in the hash's slot; stray
    // braces in a name give up the namespace before the slot.
    const struct {
        const char* ns;
        const char* key;
        const char* deadlines;
    } names[] = {
        {"qv", "qv:position_cache", "qv:{qv:position_cache}:field-deadlines"},
        {"", ":position_cache", ":{:position_cache}:field-deadlines"},
        {"{qv}", "{qv}:position_cache", "{qv}:position_cache:field-deadlines"},
        {"a{tag}b", "a{tag}b:c", "a{tag}b:c:field-deadlines"},
        {"a{b", "a{b:c", "{a{b:c}:field-deadlines"},
    };
    for (const auto& name : names) {
        EXPECT_EQ(field_deadlines_key(name.ns, name.key), name.deadlines) << name.key;
        EXPECT_EQ(key_slot(name.deadlines), key_slot(name.key)) << name.key;
    }

    // The frequent writer's form: the same three commands with HEXPIRE; without
    // it the deadline first (so that a sweep in between spares the new value),
    // then the field, no script. A lifetime of 0 is a second.
    EXPECT_EQ(hset_deadline_commands("qv", "qv:position_cache", "42", "{}", 7200, true, 1'700'000'000'000),
              hset_ex_commands("qv", "qv:position_cache", "42", "{}", 7200, true, 1'700'000'000'000));
    EXPECT_EQ(hset_deadline_commands("qv", "qv:position_cache", "42", "{}", 7200, false, 1'700'000'000'000),
              (Commands{{"ZADD", "qv:{qv:position_cache}:field-deadlines", "1700007200000", "42"},
                        {"HSET", "qv:position_cache", "42", "{}", "42:deadline", "1700007200000"}}));
    EXPECT_EQ(hset_deadline_commands("qv", "k", "1", "v", 0, false, 5000)[0][2], "6000");
    EXPECT_EQ(hset_deadline_commands("qv", "k", "1", "v", 4294967295u, false,
                                     std::numeric_limits<std::int64_t>::max())[0][2],
              std::to_string(std::numeric_limits<std::int64_t>::max()));

    // How the server's answer to COMMAND INFO HEXPIRE decides the road.
    auto info = [](const char* wire) { return command_info_lists_command(decode_reply(wire)->first); };
    EXPECT_FALSE(info("*1\r\n*-1\r\n"));  // older protocol: unknown command
    EXPECT_FALSE(info("*1\r\n_\r\n"));
    EXPECT_TRUE(info("*1\r\n*2\r\n$7\r\nhexpire\r\n:-6\r\n"));
    EXPECT_FALSE(info("-ERR unknown subcommand\r\n"));
}

}  // namespace
}  // namespace quorvex::redis
