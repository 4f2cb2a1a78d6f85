// The in-process broadcast: every receiver sees every value sent after it
// subscribed, in order; a receiver that falls behind is told exactly how many
// values it lost; senders never wait.
#include "util/broadcast.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <cstdint>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/wait_until.hpp"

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

// Values that count how many of them are alive and carry a check of their own
// content: a value read after it was freed, or overwritten while read, shows.
struct Tracked {
    static inline std::atomic<int> alive{0};
    std::uint64_t n = 0;
    std::string text;
    explicit Tracked(std::uint64_t n) : n(n), text(64, static_cast<char>('a' + n % 26)) { ++alive; }
    Tracked(const Tracked& other) : n(other.n), text(other.text) { ++alive; }
    ~Tracked() { --alive; }
    bool intact() const { return text == std::string(64, static_cast<char>('a' + n % 26)); }
};

TEST(Broadcast, TakeHandsOverEveryHeldValueWithinTheBudgetAndReportsALossAlone) {
    Broadcast<int> channel(8);
    auto reader = channel.subscribe();
    std::vector<int> seen;
    auto visit = [&seen](const int& value) {
        seen.push_back(value);
        return std::size_t{10};
    };
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(channel.send(i));
    // The budget stops the take once reached; the first value always goes.
    EXPECT_EQ(reader.take(visit, 25).values, 3u);
    EXPECT_EQ(reader.take(visit, 1).values, 1u);
    EXPECT_EQ(reader.take(visit, 1000).values, 1u);
    EXPECT_TRUE(reader.take(visit, 1000).empty());
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 4}));

    for (int i = 5; i < 20; ++i) ASSERT_TRUE(channel.send(i));
    const Taken lost = reader.take(visit, 1000);
    EXPECT_EQ(lost.missed, 7u);
    EXPECT_EQ(lost.values, 0u) << "the news of a loss comes alone";
    EXPECT_EQ(reader.take(visit, 1000).values, 8u);
    EXPECT_EQ(seen.back(), 19);
}

TEST(Broadcast, ValuesPushedOutAreFreedAndNoneOutlivesTheChannel) {
    {
        Broadcast<Tracked> channel(4);
        auto reader = channel.subscribe();
        auto idle = channel.subscribe();  // never reads: holds nothing back either
        for (std::uint64_t i = 0; i < 1000; ++i) {
            ASSERT_TRUE(channel.send(Tracked(i)));
            auto got = reader.try_receive();
            ASSERT_TRUE(got && std::holds_alternative<Tracked>(*got));
            EXPECT_EQ(std::get<Tracked>(*got).n, i);
        }
        // The ring, plus at most two rings' worth waiting for the next scan.
        EXPECT_LE(Tracked::alive.load(), 12);
    }
    EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST(Broadcast, ReadersThatLagWhileSendersOverwriteReadOnlyIntactValues) {
    // A ring of 4 with senders on several threads: readers are overtaken all
    // the time, mid-read included. Each value read must be whole and each
    // reader's values must go up.
    constexpr std::uint64_t kPerSender = 20000;
    {
        Broadcast<Tracked> channel(4);
        std::atomic<bool> stop{false};
        std::vector<std::thread> readers;
        std::atomic<int> broken{0};
        std::atomic<std::uint64_t> read{0};
        for (int r = 0; r < 4; ++r) {
            readers.emplace_back([&, reader = channel.subscribe()]() mutable {
                // Each sender's values arrive in the order it sent them.
                std::array<std::int64_t, 3> last{-1, -1, -1};
                while (!stop.load()) {
                    reader.take(
                        [&](const Tracked& value) {
                            const auto sender = value.n / kPerSender;
                            const auto number = static_cast<std::int64_t>(value.n % kPerSender);
                            if (!value.intact() || sender >= last.size() || number <= last[sender]) ++broken;
                            if (sender < last.size()) last[sender] = number;
                            ++read;
                            return value.text.size();
                        },
                        256);
                }
            });
        }
        std::vector<std::thread> senders;
        for (std::uint64_t s = 0; s < 3; ++s) {
            senders.emplace_back([&channel, s] {
                for (std::uint64_t i = 0; i < kPerSender; ++i) channel.send(Tracked(s * kPerSender + i));
            });
        }
        for (auto& sender : senders) sender.join();
        stop = true;
        for (auto& reader : readers) reader.join();
        EXPECT_EQ(broken.load(), 0);
        EXPECT_GT(read.load(), 0u);
    }
    EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST(Broadcast, AWakeIntervalGathersTheValuesSentWithinIt) {
    using Clock = std::chrono::steady_clock;
    // Far longer than a wake-up takes, on a loaded machine too.
    constexpr auto kInterval = 1s;
    Broadcast<int> channel(100, kInterval);
    auto reader = channel.subscribe();
    std::promise<asio::any_io_executor> reader_strand;
    std::atomic<int> taken{0};
    // A reader that waits, then takes all it finds at each wake-up. From its
    // start and from each take it goes into its wait without letting its
    // strand go.
    auto pending = test::start_async(
        [](BroadcastReceiver<int>& reader, std::promise<asio::any_io_executor>& strand,
           std::atomic<int>& taken) -> asio::awaitable<std::vector<std::vector<int>>> {
            strand.set_value(co_await asio::this_coro::executor);
            std::vector<std::vector<int>> batches;
            int total = 0;
            while (total < 4) {
                auto waited = reader.wait();
                co_await std::move(waited);
                std::vector<int> batch;
                reader.take(
                    [&batch](const int& value) {
                        batch.push_back(value);
                        return std::size_t{1};
                    },
                    100);
                total += static_cast<int>(batch.size());
                taken = total;
                if (!batch.empty()) batches.push_back(std::move(batch));
            }
            co_return batches;
        }(reader, reader_strand, taken));
    auto strand_known = reader_strand.get_future();
    ASSERT_EQ(strand_known.wait_for(10s), std::future_status::ready);
    const asio::any_io_executor strand = strand_known.get();
    // Whether the reader waits: true once its strand has run a handler posted
    // after the reader got there. A value sent before would be taken without
    // a wake-up, and show nothing of the interval.
    const auto reader_waits = [&strand] {
        auto ran = std::make_shared<std::promise<void>>();
        auto done = ran->get_future();
        asio::post(strand, [ran] { ran->set_value(); });
        return done.wait_for(10s) == std::future_status::ready;
    };

    ASSERT_TRUE(reader_waits());
    const auto first = Clock::now();
    ASSERT_TRUE(channel.send(1));
    // Sent once the reader has the first and waits again, while the interval
    // after its wake-up runs: they wait for its end, together.
    ASSERT_TRUE(test::wait_until([&] { return taken.load() == 1; }));
    ASSERT_TRUE(reader_waits());
    ASSERT_LT(Clock::now() - first, kInterval) << "the machine was too slow for this test";
    for (int i = 2; i <= 4; ++i) ASSERT_TRUE(channel.send(i));
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    EXPECT_GE(Clock::now() - first, kInterval);
    EXPECT_EQ(*pending.get(), (std::vector<std::vector<int>>{{1}, {2, 3, 4}}));
}

// Under a fast stream of values a waiting receiver is rung before the
// interval ends, once half the ring has been sent: it loses nothing.
TEST(Broadcast, AWaitingReceiverIsRungEarlyBeforeItFallsBehind) {
    constexpr int kValues = 100;
    std::optional<Broadcast<int>> channel(std::in_place, 128, std::chrono::seconds(60));
    auto reader = channel->subscribe();
    std::atomic<int> count{0};
    auto pending = test::start_async(
        [](BroadcastReceiver<int>& reader, std::atomic<int>& count) -> asio::awaitable<std::vector<Received>> {
            std::vector<Received> got;
            for (;;) {
                auto next = reader.receive();
                got.push_back(co_await std::move(next));
                if (std::holds_alternative<Closed>(got.back())) co_return got;
                ++count;
            }
        }(reader, count));
    // The first value is rung at once and starts the interval; the rest come
    // while the reader waits within it.
    ASSERT_TRUE(channel->send(0));
    ASSERT_TRUE(test::wait_until([&] { return count.load() == 1; }));
    std::this_thread::sleep_for(50ms);
    for (int i = 1; i < kValues; ++i) {
        ASSERT_TRUE(channel->send(i));
        std::this_thread::sleep_for(1ms);
    }
    // Well before the interval's end.
    EXPECT_TRUE(test::wait_until([&] { return count.load() > 64; }, 10s));
    channel.reset();
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    const auto got = *pending.get();
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kValues) + 1);
    for (int i = 0; i < kValues; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], Received(i)) << "value " << i;
    EXPECT_EQ(got.back(), Received(Closed{}));
}

}  // namespace
}  // namespace quorvex::util
