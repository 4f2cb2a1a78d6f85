// The gateway client cell: users take its lock one at a time, in arrival
// order; the first stored client stays; the downlink topic is set once. Each
// test empties the link again when it ends.
#include "mqtt/gateway_link.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/process.hpp"
#include "support/server_parts.hpp"

namespace quorvex::mqtt {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_async;

std::shared_ptr<MqttClient> make_client() {
    MqttOptions options;
    options.host = "127.0.0.1";
    options.client_id = "gateway-link-test";
    // Never started: the cell only keeps the handle.
    return std::make_shared<MqttClient>(test::test_io().get_executor(), options, MqttEvents{});
}

TEST(GatewayLink, TheCellIsEmptyUntilStoredAndKeepsItsFirstClient) {
    test::GatewayLinkReset link_reset;
    auto first = make_client();
    auto second = make_client();
    auto seen = run_async([](std::shared_ptr<MqttClient> first,
                             std::shared_ptr<MqttClient> second) -> asio::awaitable<std::vector<MqttClient*>> {
        std::vector<MqttClient*> seen;
        auto empty = co_await gateway_mqtt_client();
        seen.push_back(empty.get());
        {
            auto lock = co_await lock_gateway_mqtt_client();
            lock.store(first);
            lock.store(second);
        }
        auto stored = co_await gateway_mqtt_client();
        seen.push_back(stored.get());
        co_return seen;
    }(first, second));
    EXPECT_EQ(seen, (std::vector<MqttClient*>{nullptr, first.get()}));
}

TEST(GatewayLink, AHeldLockKeepsOtherUsersWaitingUntilReleased) {
    test::GatewayLinkReset link_reset;
    struct Seen {
        std::atomic<bool> released{false};
        std::atomic<bool> got{false};
        std::atomic<bool> got_after_release{false};
    };
    auto seen = std::make_shared<Seen>();
    auto waited = run_async([](std::shared_ptr<Seen> seen) -> asio::awaitable<bool> {
        auto executor = co_await asio::this_coro::executor;
        auto held = co_await lock_gateway_mqtt_client();
        asio::co_spawn(
            executor,
            [seen]() -> asio::awaitable<void> {
                auto copy = co_await gateway_mqtt_client();
                seen->got_after_release = seen->released.load();
                seen->got = true;
            },
            asio::detached);
        asio::steady_timer timer{executor, 50ms};
        co_await timer.async_wait(asio::use_awaitable);
        const bool waited = !seen->got.load();
        seen->released = true;
        held.unlock();
        for (int i = 0; i < 200 && !seen->got.load(); ++i) {
            timer.expires_after(5ms);
            co_await timer.async_wait(asio::use_awaitable);
        }
        co_return waited;
    }(seen));
    EXPECT_TRUE(waited);
    EXPECT_TRUE(seen->got);
    EXPECT_TRUE(seen->got_after_release);
}

TEST(GatewayLink, TheDownlinkTopicIsSetOnce) {
    test::GatewayLinkReset link_reset;
    EXPECT_FALSE(gateway_downlink_topic().has_value());
    EXPECT_TRUE(set_gateway_downlink_topic("kq/down/sgw"));
    EXPECT_FALSE(set_gateway_downlink_topic("other"));
    EXPECT_EQ(gateway_downlink_topic(), "kq/down/sgw");
}

// The process's threads, by id.
std::set<std::string> threads_of_process() {
    std::set<std::string> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        ids.insert(entry.path().filename().string());
    }
    return ids;
}

// The runner resets the link after every test, so a thread started by a reset
// would run in every test process, however few tests it runs. Only the first
// reset of a process would start it: the test looks at that one in a process
// of its own, this test alone.
constexpr char kFirstResetMark[] = "QUORVEX_TEST_FIRST_LINK_RESET";

TEST(GatewayLink, AResetOfALinkNobodyLockedStartsNoThread) {
    if (std::getenv(kFirstResetMark) != nullptr) {
        const auto before = threads_of_process();
        ASSERT_TRUE(reset_gateway_link_for_tests());
        for (const auto& id : threads_of_process()) {
            EXPECT_TRUE(before.contains(id)) << "thread " << id << " started by the reset";
        }
        return;
    }
    const auto run = test::run_process(
        test::own_executable(),
        {"--gtest_filter=GatewayLink.AResetOfALinkNobodyLockedStartsNoThread", "--gtest_color=no"},
        {std::string(kFirstResetMark) + "=1"}, 60s);
    ASSERT_FALSE(run.timed_out) << test::child_output(run.out) << test::child_output(run.err);
    EXPECT_EQ(run.exit_status, 0) << test::child_output(run.out) << test::child_output(run.err);
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << test::child_output(run.out);
}

}  // namespace
}  // namespace quorvex::mqtt
