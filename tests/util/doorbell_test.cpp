// The doorbell that wakes a waiting event stream: a ring reaches the one
// waiter or is kept for the next wait, a cancelled wait ends at once, and a
// ring made on a thread of the runtime resumes the waiter there and then.
#include "util/doorbell.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/wait_until.hpp"

namespace quorvex::util {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

asio::awaitable<boost::system::error_code> wait_once(Doorbell& bell) {
    auto rung = bell.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(rung);
    co_return ec;
}

TEST(Doorbell, ARingBeforeTheWaitIsKeptOnceAndALaterWaitWaitsAgain) {
    auto strand = asio::make_strand(test::test_io());
    Doorbell bell(strand);
    bell.ring();
    bell.ring();  // a second ring with no waiter adds nothing
    EXPECT_FALSE(test::run_async(wait_once(bell), 5s));

    std::atomic<int> woken{0};
    asio::co_spawn(strand, [&]() -> asio::awaitable<void> {
        auto waited = wait_once(bell);
        const auto ec = co_await std::move(waited);
        if (!ec) ++woken;
    }, asio::detached);
    // Nothing was kept for this wait: it ends only with the next ring.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(woken.load(), 0);
    bell.ring();
    EXPECT_TRUE(test::wait_until([&] { return woken.load() == 1; }, 5s));
}

TEST(Doorbell, ACancelledWaitEndsWithOperationAbortedAndTheBellStaysUsable) {
    auto strand = asio::make_strand(test::test_io());
    Doorbell bell(strand);
    asio::cancellation_signal cancel;
    std::atomic<int> aborted{0};
    std::atomic<bool> waiting{false};
    asio::post(strand, [&] {
        bell.async_wait(asio::bind_cancellation_slot(cancel.slot(), [&](boost::system::error_code ec) {
            if (ec == asio::error::operation_aborted) ++aborted;
        }));
        waiting = true;
    });
    ASSERT_TRUE(test::wait_until([&] { return waiting.load(); }, 5s));
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    EXPECT_TRUE(test::wait_until([&] { return aborted.load() == 1; }, 5s));
    // The cancelled wait took no ring with it.
    bell.ring();
    EXPECT_FALSE(test::run_async(wait_once(bell), 5s));
}

// Many waiters on strands of a four-thread runtime, rung over and over from
// a task on the runtime and from a plain thread at once: every waiter wakes
// for every round, none is lost between its wake and its next wait.
TEST(Doorbell, EveryWaiterOfManyWakesForEveryRoundFromAnyThread) {
    constexpr int kWaiters = 200;
    constexpr int kRounds = 50;
    auto& io = test::test_io();
    std::vector<std::shared_ptr<Doorbell>> bells;
    std::vector<std::unique_ptr<std::atomic<int>>> wakes;
    std::atomic<int> finished{0};
    for (int i = 0; i < kWaiters; ++i) {
        auto strand = asio::make_strand(io);
        bells.push_back(std::make_shared<Doorbell>(strand));
        wakes.push_back(std::make_unique<std::atomic<int>>(0));
        asio::co_spawn(strand, [bell = bells.back(), count = wakes.back().get(), &finished]() -> asio::awaitable<void> {
            while (count->load() < kRounds) {
                auto waited = wait_once(*bell);
                const auto ec = co_await std::move(waited);
                if (ec) break;
                ++*count;
            }
            ++finished;
        }, asio::detached);
    }
    for (int round = 1; round <= kRounds; ++round) {
        // Each waiter must have taken the last round before it gets the next.
        ASSERT_TRUE(test::wait_until(
            [&] {
                for (const auto& count : wakes) {
                    if (count->load() < round - 1) return false;
                }
                return true;
            },
            10s))
            << "round " << round;
        if (round % 2 == 0) {
            asio::post(io, [&bells] {
                for (const auto& bell : bells) bell->ring();
            });
        } else {
            for (const auto& bell : bells) bell->ring();
        }
    }
    EXPECT_TRUE(test::wait_until([&] { return finished.load() == kWaiters; }, 10s));
    for (const auto& count : wakes) EXPECT_EQ(count->load(), kRounds);
}

}  // namespace
}  // namespace quorvex::util
