// A task group ends its tasks on stop() and says whether they all ended; once
// it has said so, nothing of the group is touched any more, so the caller may
// delete it at once.
#include "util/task_group.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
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

struct Counts {
    std::atomic<int> started{0};
    std::atomic<int> ended{0};
};

asio::awaitable<void> wait_long(std::shared_ptr<Counts> counts) {
    struct Ends {
        Counts& counts;
        ~Ends() { ++counts.ended; }
    } ends{*counts};
    ++counts->started;
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
}

// Goes on through its cancellation until told to stop.
asio::awaitable<void> wait_until_released(std::shared_ptr<std::atomic<bool>> released, std::shared_ptr<Counts> counts) {
    co_await asio::this_coro::throw_if_cancelled(false);
    ++counts->started;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!*released) {
        timer.expires_after(5ms);
        auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ignored;
    }
    ++counts->ended;
}

TEST(TaskGroup, StopEndsEveryTaskAndTheGroupMayBeDeletedAsSoonAsItSaysSo) {
    auto counts = std::make_shared<Counts>();
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; ++round) {
        auto* group = new TaskGroup;
        for (int i = 0; i < 4; ++i) group->spawn(test::test_io().get_executor(), wait_long(counts));
        ASSERT_TRUE(group->stop());
        // At once: the last task's end may still be on its way out of the group.
        delete group;
    }
    EXPECT_EQ(counts->ended, 4 * kRounds);
}

TEST(TaskGroup, StopSaysFalseWhileATaskHasNotEndedAndTrueOnceItHas) {
    auto counts = std::make_shared<Counts>();
    auto released = std::make_shared<std::atomic<bool>>(false);
    TaskGroup group;
    group.spawn(test::test_io().get_executor(), wait_until_released(released, counts));
    ASSERT_TRUE(test::wait_until([&] { return counts->started == 1; }));
    EXPECT_FALSE(group.stop(50ms));
    EXPECT_EQ(counts->ended, 0);
    *released = true;
    EXPECT_TRUE(group.stop());
    EXPECT_EQ(counts->ended, 1);
}

}  // namespace
}  // namespace quorvex::util
