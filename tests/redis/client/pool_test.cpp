// The connection pool: made on demand, first come first served, oldest idle
// connection first, and no place lost to a caller that gave up.
#include "redis/client/pool.hpp"

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "redis/ops.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"

namespace quorvex::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::RedisServer;
using test::RedisServerOptions;
using test::run_async;

// count_physical_cores counts distinct pairs of physical id and core id, not processor entries.
// The first text lists eight processors but only the pairs (0,0), (0,1), (1,0) and (1,1), so it
// gives 4. The second has core ids 0 and 4 in one package, so it gives 2, and a single tab before
// the colon is read as well as two.
TEST(PhysicalCores, CountsCoresOfEveryPackage) {
    const std::string two_packages_with_threads =
        "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
        "processor\t: 2\nphysical id\t: 1\ncore id\t\t: 0\n\n"
        "processor\t: 3\nphysical id\t: 1\ncore id\t\t: 1\n\n"
        "processor\t: 4\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 5\nphysical id\t: 0\ncore id\t\t: 1\n\n"
        "processor\t: 6\nphysical id\t: 1\ncore id\t\t: 0\n\n"
        "processor\t: 7\nphysical id\t: 1\ncore id\t\t: 1\n";
    EXPECT_EQ(count_physical_cores(two_packages_with_threads), 4u);
    EXPECT_EQ(count_physical_cores("processor\t: 0\nphysical id\t: 0\ncore id\t: 0\n\n"
                                   "processor\t: 1\nphysical id\t: 0\ncore id\t: 4\n"),
              2u);
    // No topology lines (as on many ARM hosts): the caller falls back.
    EXPECT_EQ(count_physical_cores("processor\t: 0\nBogoMIPS\t: 48.00\n\nprocessor\t: 1\nBogoMIPS\t: 48.00\n"), 0u);
    // Empty input gives 0, the same as input with no topology lines.
    EXPECT_EQ(count_physical_cores(""), 0u);

    // On the host running the test, the count is at least 1 and the pool size is four times it.
    EXPECT_GE(physical_core_count(), 1u);
    EXPECT_EQ(redis_pool_size(), 4 * physical_core_count());
}

// Turns a failed get into an exception, so a test stops at the call instead of dereferencing an
// error; 20 s bounds the wait.
PooledConnection must_get(const RedisPool& pool) {
    auto connection = run_async(pool.get(), 20s);
    if (!connection) throw std::runtime_error(connection.error().message);
    return std::move(*connection);
}

TEST(RedisPool, MakesConnectionsOnDemandAndReusesTheOldestIdle) {
    RedisServer server;
    RedisPool pool(RedisManager{server.url()}, 4);
    EXPECT_EQ(pool.size(), 0u);

    auto a = must_get(pool);
    EXPECT_EQ(pool.size(), 1u);
    auto b = must_get(pool);
    EXPECT_EQ(pool.size(), 2u);
    EXPECT_FALSE(a->same_as(*b));
    // Copies kept so identity can still be checked after the pooled handles are released.
    const RedisConnection first = *a;
    const RedisConnection second = *b;

    { auto released = std::move(a); }
    { auto released = std::move(b); }
    EXPECT_EQ(pool.idle(), 2u);
    // c gets the connection released first and d the next, and size stays 2: idle connections are
    // reused before any new one is made.
    auto c = must_get(pool);
    auto d = must_get(pool);
    EXPECT_TRUE(c->same_as(first));
    EXPECT_TRUE(d->same_as(second));
    EXPECT_EQ(pool.size(), 2u);
    auto reply = run_async(c->execute({"PING"}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(describe_reply(*reply), "+PONG");
}

// With every place taken, gets wait in line; each released connection goes
// to the longest waiting one.
TEST(RedisPool, WaitersAreServedInOrder) {
    RedisServer server;
    RedisPool pool(RedisManager{server.url()}, 2);
    std::optional<PooledConnection> held_a = must_get(pool);
    std::optional<PooledConnection> held_b = must_get(pool);
    const RedisConnection a = **held_a;
    const RedisConnection b = **held_b;

    std::vector<std::future<std::optional<util::Result<PooledConnection>>>> waiting;
    for (std::size_t i = 0; i < 3; ++i) {
        waiting.push_back(test::start_async(pool.get()));
        while (pool.waiting() != i + 1) std::this_thread::sleep_for(1ms);
    }
    for (auto& waiter : waiting) EXPECT_EQ(waiter.wait_for(0s), std::future_status::timeout);

    // One release wakes one waiter: waiter 0 gets b, and 50 ms later waiter 1 is still waiting.
    held_b.reset();
    ASSERT_EQ(waiting[0].wait_for(5s), std::future_status::ready);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(waiting[1].wait_for(0s), std::future_status::timeout);
    auto first = *waiting[0].get();
    ASSERT_TRUE(first);
    EXPECT_TRUE((*first)->same_as(b));

    held_a.reset();
    ASSERT_EQ(waiting[1].wait_for(5s), std::future_status::ready);
    auto second = *waiting[1].get();
    ASSERT_TRUE(second);
    EXPECT_TRUE((*second)->same_as(a));
    // Waiter 2 stays blocked while both connections are held; releasing first, which holds b,
    // hands b to it, and size stays at its maximum of 2.
    EXPECT_EQ(waiting[2].wait_for(50ms), std::future_status::timeout);

    { auto released = std::move(*first); }
    ASSERT_EQ(waiting[2].wait_for(5s), std::future_status::ready);
    auto third = *waiting[2].get();
    ASSERT_TRUE(third);
    EXPECT_TRUE((*third)->same_as(b));
    EXPECT_EQ(pool.size(), 2u);
}

TEST(RedisPool, AnAbandonedWaitLeavesNoPlaceHeld) {
    RedisServer server;
    RedisPool pool(RedisManager{server.url()}, 1);
    std::optional<PooledConnection> held = must_get(pool);
    // The outer 200 ms deadline abandons the get; the pool must drop that waiter, so the
    // connection released next reaches the new get and not the abandoned one.
    EXPECT_THROW(run_async(pool.get(), 200ms), test::TimedOut);
    EXPECT_EQ(pool.waiting(), 0u);
    held.reset();
    auto again = run_async(pool.get(), 2s);
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(pool.size(), 1u);
}

// A create in progress (the server is not there yet) abandoned by its caller
// frees its place: the next get may create again.
TEST(RedisPool, AnAbandonedCreateLeavesNoPlaceHeld) {
    test::HeldPort held_port;
    const std::uint16_t port = held_port.port();
    RedisPool pool(RedisManager{"redis://127.0.0.1:" + std::to_string(port)}, 1);
    // While the port is held no server answers there, so the create cannot finish before the 300
    // ms give-up; size 0 shows its place came back.
    EXPECT_THROW(run_async(pool.get(), 300ms), test::TimedOut);
    EXPECT_EQ(pool.size(), 0u);
    held_port.release();
    // A server started on the same port lets the next get create in the freed place.
    RedisServer server(RedisServerOptions::on_port(port));
    auto connection = run_async(pool.get(), 5s);
    ASSERT_TRUE(connection) << connection.error().message;
    EXPECT_EQ(pool.size(), 1u);
}

TEST(RedisPool, AFailedCreateIsReportedAndTriedAgainNextTime) {
    const std::string closed = "redis://127.0.0.1:" + std::to_string(test::free_loopback_port());
    // Both addresses are a free port nobody listens on, so each get tries to create and fails; the
    // error is the same both times and size stays 0, so a failed create takes no place.
    RedisPool pool(RedisManager{closed + "," + closed}, 1);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto connection = run_async(pool.get(), 5s);
        ASSERT_FALSE(connection);
        EXPECT_EQ(connection.error().message,
                  "Error occurred while creating a new object: Failed to create initial connections");
        EXPECT_EQ(pool.size(), 0u);
    }
}

// The pool hands out an idle connection without looking at it; the
// connection mends its own link.
TEST(RedisPool, ReusesAConnectionWhoseLinkTheServerClosed) {
    RedisServer server;
    RedisPool pool(RedisManager{server.url("/?protocol=resp3")}, 1);
    RedisConnection made;
    {
        auto connection = must_get(pool);
        made = *connection;
    }
    // Redis closes every normal client link except the one sending this command, which takes down
    // the idle pooled connection's link too.
    server.cli({"CLIENT", "KILL", "TYPE", "normal", "SKIPME", "yes"});
    auto again = must_get(pool);
    EXPECT_TRUE(again->same_as(made));
    std::optional<Reply> pong;
    // Up to 50 tries, since PINGs may fail while the connection notices the closed link and
    // rebuilds it.
    for (int i = 0; i < 50 && !pong; ++i) {
        auto reply = run_async(again->execute({"PING"}));
        if (reply) pong = *reply;
    }
    ASSERT_TRUE(pong);
    EXPECT_EQ(describe_reply(*pong), "+PONG");
}

TEST(RedisPool, TheProcessPoolIsMadeOnce) {
    RedisServer server;
    ASSERT_TRUE(init_redis_pool(server.url("/?protocol=resp3")));
    RedisPool* pool = REDIS_POOL.load();
    ASSERT_NE(pool, nullptr);
    EXPECT_EQ(pool->max_size(), redis_pool_size());
    EXPECT_EQ(pool->size(), 0u);
    // A second init fails and leaves the global pool pointer as it was, whatever URL it is given.
    EXPECT_FALSE(init_redis_pool("redis://127.0.0.1:1"));
    EXPECT_EQ(REDIS_POOL.load(), pool);

    auto connection = run_async(get_redis_conn());
    ASSERT_TRUE(connection) << connection.error().message;
    auto reply = run_async((*connection)->execute({"PING"}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(describe_reply(*reply), "+PONG");
    EXPECT_EQ(pool->size(), 1u);
    // Assigning an error destroys the held PooledConnection and returns it to the pool, so the
    // store below can take it again.
    connection = util::Error{"released"};

    // A store over the process pool reuses the connection made above.
    const Store store{*pool, "qp"};
    ASSERT_TRUE(run_async(redis_set(store, "pool_test", "made once")));
    // The store joins its prefix and the key with a colon, as the server-side GET shows.
    EXPECT_EQ(server.cli({"GET", "qp:pool_test"}), "made once");
    auto value = run_async(redis_get(store, "pool_test"));
    ASSERT_TRUE(value) << value.error().message;
    EXPECT_EQ(*value, "made once");
    EXPECT_EQ(pool->size(), 1u);
}

}  // namespace
}  // namespace quorvex::redis
