// Room updates racing the talk requests of their members: every operation
// finishes (nothing waits on anything else for good), and the tables end
// consistent with the last update.
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "chat/chat_room.hpp"
#include "chat/talk_control.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"

namespace quorvex::chat {
namespace {

using namespace std::chrono_literals;

// The racing operations are coroutines of their own, not capturing lambdas: a
// lambda's captures live in the closure, which is gone by the time the runtime
// runs the coroutine; parameters are copied into the coroutine's frame.
boost::asio::awaitable<void> update_room(redis::Store store, std::uint16_t room, int round) {
    if (round % 4 == 3) {
        (void)co_await remove_chat_room(store, room);
    } else {
        ChatRoom record{room, {std::uint64_t(round % 5), std::uint64_t(round % 7), 1, 2}};
        (void)co_await save_chat_room(store, record);
    }
}

boost::asio::awaitable<void> end_talk(PeerAddress peer, std::uint64_t member) {
    handle_talk_end(peer, member, 2);
    co_return;
}

TEST(TalkRace, SavesAndRemovesRacingTalkRequestsNeverDeadlock) {
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 4};
    const redis::Store store{pool, "qs"};
    const auto peer = PeerAddress(boost::asio::ip::make_address("127.0.0.1"), 9);
    auto& io = test::test_io();

    testing::internal::CaptureStdout();  // the talk requests' lines
    std::vector<std::future<void>> running;
    for (int round = 0; round < 300; ++round) {
        const std::uint16_t room = static_cast<std::uint16_t>(1 + round % 3);
        running.push_back(boost::asio::co_spawn(io, update_room(store, room, round), boost::asio::use_future));
        for (std::uint64_t member = 0; member < 4; ++member) {
            running.push_back(
                boost::asio::co_spawn(io, handle_talk_request(store, peer, member, 2), boost::asio::use_future));
            if (member == 1) boost::asio::co_spawn(io, end_talk(peer, member), boost::asio::detached);
        }
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::size_t finished = 0;
    for (auto& task : running) finished += task.wait_until(deadline) == std::future_status::ready;
    std::this_thread::sleep_for(3500ms);  // the refusals' loopback rooms give up on their unconnected peer
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(finished, running.size());

    // One last update, then the tables hold exactly it.
    ASSERT_TRUE(test::run_async(save_chat_room(store, ChatRoom{1, {1, 2}})));
    ASSERT_TRUE(test::run_async(remove_chat_room(store, 2)));
    ASSERT_TRUE(test::run_async(remove_chat_room(store, 3)));
    EXPECT_EQ(member_room(1), std::optional<std::uint16_t>(1));
    EXPECT_EQ(member_room(2), std::optional<std::uint16_t>(1));
    EXPECT_EQ(room_members(1)->members, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_FALSE(room_members(2).has_value());
    EXPECT_FALSE(room_members(3).has_value());
    for (const std::uint64_t gone : {0, 3, 4, 5, 6}) EXPECT_FALSE(member_room(gone).has_value()) << gone;
}

}  // namespace
}  // namespace quorvex::chat
