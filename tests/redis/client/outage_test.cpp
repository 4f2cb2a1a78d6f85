// What a lost or silent Redis does to the client: every command has a
// deadline, a link that stops answering is rebuilt (subscriptions renewed),
// and the operator is told why the server waits, once per cause.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "redis/client/connection.hpp"
#include "redis/client/pool.hpp"
#include "redis/client/timeouts.hpp"
#include "redis/events.hpp"
#include "redis/ops.hpp"
#include "redis/push_messages.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"
#include "support/tcp_proxy.hpp"
#include "support/test_thread.hpp"
#include "support/wait_until.hpp"

namespace quorvex::redis {
namespace {

using namespace std::chrono_literals;
using test::RedisServer;
using test::RedisServerOptions;
using test::run_async;
using ::testing::HasSubstr;
using ::testing::SizeIs;

constexpr Millis kShortDeadline{300};

std::string proxied(const test::TcpProxy& proxy, std::string_view rest = "/?protocol=resp3") {
    return "redis://127.0.0.1:" + std::to_string(proxy.port()) + std::string(rest);
}

// The peer stops answering without closing: the command fails at its
// deadline, and the next one goes out on a new link.
TEST(RedisDeadline, ACommandOnASilentLinkFailsAndTheLinkIsRebuilt) {
    RedisServer server;
    test::TcpProxy proxy(server.port());
    RedisPool pool(RedisManager{proxied(proxy), kShortDeadline}, 4, 1);
    const Store store{pool, "qd"};
    ASSERT_TRUE(run_async(redis_set(store, "k", "v"), 10s));
    EXPECT_EQ(proxy.accepted(), 1);

    proxy.stall_open_connections();
    const auto sent = std::chrono::steady_clock::now();
    auto late = run_async(redis_get(store, "k"), 10s);
    ASSERT_FALSE(late);
    EXPECT_THAT(late.error().message, HasSubstr("timed out"));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, kShortDeadline);

    ASSERT_TRUE(test::wait_until([&] {
        auto value = run_async(redis_get(store, "k"), 10s);
        return value && *value == std::optional<std::string>("v");
    }));
    EXPECT_GE(proxy.accepted(), 2);
}

// A command that waited in the queue for most of its deadline goes out late;
// its deadline passes while the server is busy, not silent. It alone fails:
// the link stays, the commands behind it get their own replies (its late
// reply is read and dropped), and nothing is reconnected.
TEST(RedisDeadline, ALapsedCommandOnABusyLinkFailsAloneAndTheLinkStays) {
    // Each moment below is a second or more away from the one it must come
    // before or after: a start-up or a thread late by less changes nothing.
    constexpr Millis kDeadline{4000};
    constexpr auto kPause = 3000ms;  // the hand-shake waits this long, the queued command with it
    constexpr int kBehind = 3;
    RedisServer server;
    test::TcpProxy proxy(server.port());
    server.cli({"SET", "qd:k", "v"});
    server.cli({"CLIENT", "PAUSE", std::to_string(kPause.count()), "ALL"});

    ConnectOptions options;
    options.command_timeout = kDeadline;
    options.wait_connected = false;
    auto connection = run_async(redis_connect(proxied(proxy), options), 10s);
    ASSERT_TRUE(connection) << connection.error().message;

    // Queued at once, written when the pause ends; the server then holds it
    // 2 s more, past its deadline yet well within a deadline of its writing.
    std::optional<util::Result<Reply>> lapsed;
    auto lapsed_took = 0ms;
    test::TestThread first([&] {
        const auto sent = std::chrono::steady_clock::now();
        lapsed = run_async(connection->execute({"BLPOP", "qd:never", "2"}), 10s);
        lapsed_took = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - sent);
    });
    // Sent two seconds later, these are written with it and answered after
    // it, inside their own deadlines.
    std::array<std::optional<util::Result<Reply>>, kBehind> behind;
    std::vector<test::TestThread> others;
    for (int i = 0; i < kBehind; ++i) {
        others.emplace_back([&, i] {
            std::this_thread::sleep_for(2000ms);
            behind[i] = run_async(connection->execute({"GET", "qd:k"}), 10s);
        });
    }
    first.join();
    for (auto& other : others) other.join();

    ASSERT_TRUE(lapsed.has_value());
    ASSERT_FALSE(*lapsed) << describe_reply(**lapsed);
    EXPECT_THAT(lapsed->error().message, HasSubstr("timed out"));
    EXPECT_GE(lapsed_took, kDeadline);
    for (int i = 0; i < kBehind; ++i) {
        ASSERT_TRUE(behind[i].has_value()) << i;
        ASSERT_TRUE(*behind[i]) << i << ": " << behind[i]->error().message;
        EXPECT_EQ((**behind[i]).type, ReplyType::bulk_string) << i;
        EXPECT_EQ((**behind[i]).text, "v") << i;
    }
    auto after = run_async(connection->execute({"GET", "qd:k"}), 10s);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(after->text, "v");
    EXPECT_EQ(proxy.accepted(), 1);
}

// A command sent while the server is down fails at its deadline instead of
// waiting for the server's return; once it is back, commands succeed again.
TEST(RedisDeadline, ACommandWhileTheServerIsDownFailsInTime) {
    RedisServer server;
    RedisPool pool(RedisManager{server.url("/?protocol=resp3"), kShortDeadline}, 4, 1);
    const Store store{pool, "qd"};
    ASSERT_TRUE(run_async(redis_set(store, "k", "v"), 10s));
    server.kill();
    // Written before the loss was seen, it fails with the loss; queued after,
    // with the deadline. Either way it fails instead of waiting for the server.
    auto failed = run_async(redis_get(store, "k"), 10s);
    ASSERT_FALSE(failed);
    server.start();
    EXPECT_TRUE(test::wait_until([&] { return bool(run_async(redis_set(store, "k", "back"), 10s)); }));
}

// A caller learns that its deadline passed when it passes, not at the next
// look some time later: commands queued a little apart while the server is
// down each fail within a few milliseconds of their own deadline.
TEST(RedisDeadline, EachCommandFailsAtItsOwnDeadline) {
    constexpr Millis kDeadline{4000};
    constexpr int kCallers = 6;
    RedisServer server;
    RedisPool pool(RedisManager{server.url("/?protocol=resp3"), kDeadline}, 4, 1);
    const Store store{pool, "qd"};
    ASSERT_TRUE(run_async(redis_set(store, "k", "v"), 10s));
    server.kill();
    // Once the loss is seen, commands wait for the next link.
    ASSERT_TRUE(test::wait_until([&] { return !run_async(redis_get(store, "k"), 10s); }));

    // Sent 80 ms apart, their deadlines fall at different points of any
    // periodic look at them: a look every eighth of the deadline (500 ms)
    // fails one of them 400 ms late or more. Less than that is left to a
    // busy machine, which wakes a caller late.
    std::array<char, kCallers> failed{};
    std::array<Millis, kCallers> took{};
    std::vector<test::TestThread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&, i] {
            std::this_thread::sleep_for(i * 80ms);
            const auto sent = std::chrono::steady_clock::now();
            failed[i] = !run_async(redis_get(store, "k"), 10s);
            took[i] = std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - sent);
        });
    }
    for (auto& caller : callers) caller.join();
    for (int i = 0; i < kCallers; ++i) {
        EXPECT_TRUE(failed[i]) << i;
        EXPECT_GE(took[i], kDeadline) << i;
        EXPECT_LT(took[i], kDeadline + 300ms) << i;
    }
}

// The subscribing connection pings its server: when the peer goes silent, the
// link is rebuilt and the subscriptions renewed on the new one.
TEST(RedisPubSub, ASilentPeerIsNoticedAndTheSubscriptionsRenewed) {
    RedisServer server;
    test::TcpProxy proxy(server.port());
    test::LogLines log({"quorvex::redis"});
    ConnectOptions options;
    options.command_timeout = kShortDeadline;
    options.subscription_ping = 200ms;
    auto pubsub = run_async(redis_pubsub_connect(proxied(proxy), options), 10s);
    ASSERT_TRUE(pubsub) << pubsub.error().message;
    auto subscribed = run_async(pubsub->connection.subscribe({"qp:a"}), 10s);
    ASSERT_TRUE(subscribed) << subscribed.error().message;

    proxy.stall_open_connections();
    std::optional<Reply> after;
    ASSERT_TRUE(test::wait_until(
        [&] {
            server.cli({"PUBLISH", "qp:a", "again"});
            for (auto push = test::next_message(pubsub->pushes, 100ms); push;
                 push = test::next_message(pubsub->pushes, 100ms)) {
                if (describe_reply(*push) == R"(>["message", "qp:a", "again"])") return true;
            }
            return false;
        },
        10s))
        << "the subscription did not come back";
    EXPECT_GE(proxy.accepted(), 2);
    EXPECT_THAT(log.matching("warning quorvex::redis: Lost the connection to Redis at 127.0.0.1:" +
                             std::to_string(proxy.port())),
                SizeIs(1));
}

// Why a connection waits is logged at error level once per cause, however
// many attempts fail by it; never the password.
TEST(RedisReports, EachCauseOfWaitingOnceAtError) {
    RedisServer guarded(RedisServerOptions::with_args({"--requirepass", "right"}));
    RedisServer open;
    const std::uint16_t closed = test::free_loopback_port();
    const struct {
        std::string uri;
        std::string peer;
        std::string cause;
    } cases[] = {
        {"redis://:wr0ng-s3cret@" + guarded.address() + "/?protocol=resp3", guarded.address(), "WRONGPASS"},
        {open.url("/99"), open.address(), "SELECT failed: ERR DB index is out of range"},
        {"redis://127.0.0.1:" + std::to_string(closed), "127.0.0.1:" + std::to_string(closed), "Connection refused"},
    };
    for (const auto& c : cases) {
        test::LogLines log({"quorvex::redis"});
        // Two attempts at least: the first, and the retry 1 to 2 s later.
        EXPECT_THROW(run_async(redis_connect(c.uri), 2500ms), test::TimedOut) << c.cause;
        EXPECT_GE(log.matching("Connecting to Redis at " + c.peer + " failed").size(), 2u) << c.cause;
        const auto errors = log.matching("error quorvex::redis: Cannot connect to Redis at " + c.peer + ": ");
        ASSERT_THAT(errors, SizeIs(1)) << c.cause;
        EXPECT_THAT(errors.front(), HasSubstr(c.cause));
        EXPECT_THAT(log.matching("s3cret"), ::testing::IsEmpty());
    }
}

// A peer that takes every connection and ends it at once, closing one in
// order and resetting the next: attempts to it fail by two causes in turn.
class AlternatingPeer {
public:
    AlternatingPeer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("peer: cannot listen");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { run(); });
    }
    ~AlternatingPeer() {
        stopping_ = true;
        thread_.join();
        ::close(listener_);
    }
    AlternatingPeer(const AlternatingPeer&) = delete;
    AlternatingPeer& operator=(const AlternatingPeer&) = delete;

    std::uint16_t port() const { return port_; }
    int accepted() const { return accepted_; }

private:
    void run() {
        while (!stopping_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (::poll(&waiting, 1, 20) <= 0) continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            if (accepted_++ % 2 == 0) {
                // The end of the stream, then whatever the client sent is read
                // until it closes: nothing left unread turns the close into a reset.
                ::shutdown(fd, SHUT_WR);
                pollfd client{fd, POLLIN, 0};
                std::array<char, 256> sink;
                const auto until = std::chrono::steady_clock::now() + 1s;
                while (std::chrono::steady_clock::now() < until) {
                    if (::poll(&client, 1, 20) > 0 && ::read(fd, sink.data(), sink.size()) <= 0) break;
                }
            } else {
                const linger reset{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            }
            ::close(fd);
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Causes that take turns are each told once, not once per attempt.
TEST(RedisReports, CausesThatTakeTurnsAreEachToldOnce) {
    AlternatingPeer peer;
    const std::string address = "127.0.0.1:" + std::to_string(peer.port());
    test::LogLines log({"quorvex::redis"});
    RedisPool pool(RedisManager{"redis://" + address + "/?protocol=resp3", kShortDeadline}, 4, 1);
    const Store store{pool, "qc"};
    // Waiting commands ask for an attempt about once a second.
    ASSERT_TRUE(test::wait_until(
        [&] {
            EXPECT_FALSE(run_async(redis_get(store, "k"), 10s));
            return peer.accepted() >= 5;
        },
        20s));
    const std::string prefix = "error quorvex::redis: Cannot connect to Redis at " + address + ": ";
    const auto errors = log.matching(prefix);
    std::set<std::string> causes;
    for (const auto& line : errors) causes.insert(line.substr(line.find(prefix) + prefix.size()));
    EXPECT_GE(causes.size(), 2u);
    EXPECT_EQ(causes.size(), errors.size()) << ::testing::PrintToString(errors);
}

// A lost link is one warning however many links the process has to that
// server, and its return one line at information level.
TEST(RedisReports, ALostLinkOnceAtWarningItsReturnOnceAtInfo) {
    RedisServer server;
    RedisPool pool(RedisManager{server.url("/?protocol=resp3"), kShortDeadline}, 8, 2);
    const Store store{pool, "ql"};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(run_async(redis_set(store, "k", "v"), 10s));
    test::LogLines log({"quorvex::redis"});
    server.kill();
    ASSERT_TRUE(log.wait_for("Lost the connection to Redis at " + server.address(), 1, 10s));
    server.start();
    ASSERT_TRUE(test::wait_until([&] {
        return bool(run_async(redis_set(store, "k", "a"), 10s)) && bool(run_async(redis_set(store, "k", "b"), 10s));
    }));
    ASSERT_TRUE(log.wait_for("Connected to Redis at " + server.address() + " again", 1, 10s));
    EXPECT_THAT(log.matching("warning quorvex::redis: Lost the connection"), SizeIs(1));
    EXPECT_THAT(log.matching("info quorvex::redis: Connected to Redis at " + server.address() + " again"), SizeIs(1));
}

// A stalled server fails every command waiting on it. The event publisher,
// which logs each failed publish, leaves time-outs to the client: one line
// when the stall begins and one with the count once the server answers again,
// however many commands it failed, from however many links.
TEST(RedisReports, AStallIsToldOnceAndItsCountWhenItEnds) {
    RedisServer server;
    RedisPool pool(RedisManager{server.url("/?protocol=resp3"), kShortDeadline}, 4, 2);
    const Store store{pool, "qs"};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(run_async(redis_set(store, "k", "v"), 10s));
    test::LogLines log({"quorvex::redis"});
    server.cli({"CLIENT", "PAUSE", "2500", "ALL"});

    // Three waves of publishes a little over a deadline apart: on the stalled
    // links, on the links rebuilt meanwhile and waiting for their hand-shake.
    constexpr int kWaves = 3;
    constexpr int kPerWave = 100;
    for (int wave = 0; wave < kWaves; ++wave) {
        std::vector<std::future<void>> publishes;
        for (int i = 0; i < kPerWave; ++i) {
            publishes.push_back(boost::asio::co_spawn(
                test::task_strand(), publish_event(store, db::SendEventItem{7, {1, 2, 3}}), boost::asio::use_future));
        }
        for (auto& publish : publishes) ASSERT_EQ(publish.wait_for(10s), std::future_status::ready);
        std::this_thread::sleep_for(100ms);
    }

    EXPECT_EQ(log.matching("timed out").size(), 1u) << "one line while the stall lasts";

    // Commands sent while the server is still paused time out too, and count.
    const std::string target = server.address();
    std::size_t late = 0;
    ASSERT_TRUE(test::wait_until(
        [&] {
            auto set = run_async(redis_set(store, "k", "back"), 10s);
            if (!set) {
                late += is_command_timeout(set.error());
                return false;
            }
            return !log.matching("answers again").empty();
        },
        15s));
    const auto told = log.matching("timed out");
    ASSERT_THAT(told, SizeIs(2)) << ::testing::PrintToString(told);
    EXPECT_EQ(told[0], "error quorvex::redis: Redis command timed out: no reply within 300 ms from " + target);
    const std::string ended = "error quorvex::redis: Redis at " + target +
                              " answers again: " + std::to_string(kWaves * kPerWave + late) + " commands timed out in ";
    EXPECT_EQ(told[1].substr(0, ended.size()), ended) << told[1];
}

}  // namespace
}  // namespace quorvex::redis
