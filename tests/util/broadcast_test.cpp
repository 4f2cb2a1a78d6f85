// The in-process broadcast: every receiver sees every value sent after it
// subscribed, in order; a receiver that falls behind is told exactly how many
// values it lost; senders never wait.
#include "util/broadcast.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_run.hpp"

namespace quorvex::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::run_async;

using Received = RecvResult<int>;

// Reads `count` results from a receiver, waiting for each.
std::vector<Received> receive_n(BroadcastReceiver<int>& receiver, int count) {
    return run_async(
        [](BroadcastReceiver<int>& receiver, int count) -> asio::awaitable<std::vector<Received>> {
            std::vector<Received> out;
            for (int i = 0; i < count; ++i) {
                auto next = receiver.receive();
                out.push_back(co_await std::move(next));
            }
            co_return out;
        }(receiver, count),
        10s);
}

TEST(Broadcast, CapacityIsRoundedUpToAPowerOfTwo) {
    const struct {
        std::size_t asked, held;
    } cases[] = {{0, 1}, {1, 1}, {2, 2}, {3, 4}, {100, 128}, {128, 128}, {129, 256}};
    for (const auto& c : cases) EXPECT_EQ(Broadcast<int>(c.asked).capacity(), c.held) << c.asked;
}

TEST(Broadcast, SendWithoutReceiverFailsAndIsNotKept) {
    Broadcast<int> channel(100);
    EXPECT_FALSE(channel.send(1));
    auto receiver = channel.subscribe();
    EXPECT_FALSE(receiver.try_receive().has_value()) << "a value sent before subscribing reached the receiver";
    EXPECT_TRUE(channel.send(2));
    EXPECT_EQ(receive_n(receiver, 1), std::vector<Received>{2});
    { auto dropped = std::move(receiver); }
    EXPECT_EQ(channel.receiver_count(), 0u);
    EXPECT_FALSE(channel.send(3)) << "a dropped receiver still counts";
}

TEST(Broadcast, LateSubscriberSeesOnlyLaterValues) {
    Broadcast<int> channel(100);
    auto early = channel.subscribe();
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(channel.send(i));
    auto late = channel.subscribe();
    ASSERT_TRUE(channel.send(4));
    EXPECT_EQ(receive_n(early, 4), (std::vector<Received>{1, 2, 3, 4}));
    EXPECT_EQ(receive_n(late, 1), std::vector<Received>{4});
    EXPECT_FALSE(late.try_receive().has_value());
}

TEST(Broadcast, LaggingReceiverIsToldExactlyHowManyItMissed) {
    const struct {
        int sent;
        std::uint64_t missed;  // 0: no lag reported
    } cases[] = {{128, 0}, {129, 1}, {150, 22}, {1000, 872}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        Broadcast<int> channel(100);
        auto reader = channel.subscribe();
        for (int i = 0; i < c.sent; ++i) ASSERT_TRUE(channel.send(i));

        std::vector<Received> expected;
        if (c.missed > 0) expected.push_back(Lagged{c.missed});
        for (int i = c.sent - 128; i < c.sent; ++i) expected.push_back(i);
        EXPECT_EQ(receive_n(reader, static_cast<int>(expected.size())), expected);
        EXPECT_FALSE(reader.try_receive().has_value());
    }
}

TEST(Broadcast, ReaderThatNeverReadsHoldsUpNobody) {
    Broadcast<int> channel(4);
    auto idle = channel.subscribe();
    auto active = channel.subscribe();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_TRUE(channel.send(i));
        ASSERT_EQ(receive_n(active, 1), std::vector<Received>{i});
    }
    EXPECT_EQ(receive_n(idle, 1), std::vector<Received>{Lagged{996}});
}

TEST(Broadcast, WaitingReceiverWakesOnSendAndSeesCloseAfterTheHeldValues) {
    auto channel = std::make_unique<Broadcast<int>>(8);
    auto reader = channel->subscribe();
    auto pending = test::start_async([](BroadcastReceiver<int>& reader) -> asio::awaitable<std::vector<Received>> {
        std::vector<Received> out;
        for (;;) {
            auto next = reader.receive();
            out.push_back(co_await std::move(next));
            if (std::holds_alternative<Closed>(out.back())) co_return out;
        }
    }(reader));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(channel->send(7));
    ASSERT_TRUE(channel->send(8));
    channel.reset();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(*pending.get(), (std::vector<Received>{7, 8, Closed{}}));
}

TEST(Broadcast, AbandonedReceiveLeavesTheReceiverUsable) {
    using namespace asio::experimental::awaitable_operators;
    Broadcast<int> channel(8);
    auto reader = channel.subscribe();
    // A reader that gives up waiting (a client that went away) is cancelled cleanly.
    const bool timed_out = run_async(
        [](BroadcastReceiver<int>& reader) -> asio::awaitable<bool> {
            const auto executor = co_await asio::this_coro::executor;
            asio::steady_timer timer(executor, 50ms);
            auto next = reader.receive();
            auto expire = timer.async_wait(asio::use_awaitable);
            auto race = std::move(next) || std::move(expire);
            auto first = co_await std::move(race);
            // RecvResult's own alternatives come first in the combined variant.
            co_return std::holds_alternative<std::monostate>(first);
        }(reader),
        10s);
    EXPECT_TRUE(timed_out);
    ASSERT_TRUE(channel.send(5));
    EXPECT_EQ(receive_n(reader, 1), std::vector<Received>{5});
}

TEST(Broadcast, ManySendersAndReceiversOnManyThreads) {
    constexpr int kSenders = 4;
    constexpr int kPerSender = 2000;
    Broadcast<int> channel(kSenders * kPerSender);  // large enough that nobody lags
    std::vector<BroadcastReceiver<int>> readers;
    for (int i = 0; i < 3; ++i) readers.push_back(channel.subscribe());

    std::vector<std::future<std::optional<std::vector<int>>>> results;
    for (auto& reader : readers) {
        results.push_back(test::start_async([](BroadcastReceiver<int>& reader) -> asio::awaitable<std::vector<int>> {
            std::vector<int> values;
            while (values.size() < kSenders * kPerSender) {
                auto next = reader.receive();
                auto got = co_await std::move(next);
                if (auto* value = std::get_if<int>(&got))
                    values.push_back(*value);
                else
                    co_return values;  // lag or close: the check below fails
            }
            co_return values;
        }(reader)));
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&channel, s] {
            for (int i = 0; i < kPerSender; ++i) channel.send(s * kPerSender + i);
        });
    }
    for (auto& thread : senders) thread.join();
    for (auto& result : results) {
        ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
        const std::vector<int> values = *result.get();
        ASSERT_EQ(values.size(), std::size_t{kSenders * kPerSender});
        // Each sender's values arrive in the order it sent them.
        std::vector<int> last(kSenders, -1);
        for (int value : values) {
            const int sender = value / kPerSender;
            EXPECT_GT(value, last[sender]);
            last[sender] = value;
        }
    }
}

}  // namespace
}  // namespace quorvex::util
