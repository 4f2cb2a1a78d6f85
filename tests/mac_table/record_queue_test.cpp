// The connection records of many connections handed in together, against a
// real redis-server.
#include "mac_table/record_queue.hpp"

#include <atomic>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "mac_table/mac_connection.hpp"
#include "support/async_run.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"

namespace quorvex::mac_table {
namespace {

namespace asio = boost::asio;

// Two pooled connections speaking RESP3, and one queue shared by every submission, run on the
// shared test executor.
class RecordQueueTest : public ::testing::Test {
protected:
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    redis::Store store{pool, "qt"};
    std::shared_ptr<RecordQueue> queue = std::make_shared<RecordQueue>(store, test::test_io().get_executor());

    // A missing field comes back from the command line as empty text; both that and a record that
    // won't parse give nullopt.
    std::optional<MacConnection> record_of(std::uint64_t mac) {
        const auto text = server.cli({"HGET", "qt:mac_connections", std::to_string(mac)});
        if (text.empty()) return std::nullopt;
        auto record = read_mac_connection(text);
        if (!record) return std::nullopt;
        return *record;
    }

    // INFO commandstats has a line per command already called, so before the first HSET there is
    // none and the count is 0; 19 is the length of "cmdstat_hset:calls=", and stoll stops at the
    // comma after the number.
    std::int64_t hset_calls() {
        const std::string stats = server.cli({"INFO", "commandstats"});
        const auto at = stats.find("cmdstat_hset:calls=");
        return at == std::string::npos ? 0 : std::stoll(stats.substr(at + 19));
    }

    // A connection's hand-in, answered when `answered` counts it.
    std::shared_ptr<RecordsAnswered> waiter(std::atomic<int>& answered) {
        // The waiter starts with one connection unanswered; the coroutine counts it only when the
        // wait on done ends without error and unanswered has been brought to 0, so an answer that
        // skips the count is not counted.
        auto waiter = std::make_shared<RecordsAnswered>(asio::make_strand(test::test_io()));
        waiter->unanswered = 1;
        asio::co_spawn(
            waiter->done.executor(),
            [waiter, &answered]() -> asio::awaitable<void> {
                auto wait = waiter->done.async_wait(asio::as_tuple(asio::use_awaitable));
                auto [error] = co_await std::move(wait);
                if (!error && waiter->unanswered.load() == 0) ++answered;
            },
            asio::detached);
        return waiter;
    }
};

// What comes while a batch is held up goes out as one command, in the order
// handed in, repeats kept: the last hand-in of a device stays.
TEST_F(RecordQueueTest, HandInsWaitingForABatchShareTheNextInOrder) {
    std::atomic<int> answered{0};
    // Pausing client writes for 20 s holds the first HSET at the server; wait_until sees it in
    // CLIENT LIST, so the next three submissions are sure to arrive while that batch is held.
    server.cli({"CLIENT", "PAUSE", "20000", "WRITE"});
    queue->submit({1}, kProtocolTcp, "127.0.0.1:1000", waiter(answered));
    ASSERT_TRUE(test::wait_until([&] { return server.cli({"CLIENT", "LIST"}).find("cmd=hset") != std::string::npos; }));
    queue->submit({2, 1, 3}, kProtocolTcp, "127.0.0.1:2000", waiter(answered));
    queue->submit({3, 2}, kProtocolTcp, "127.0.0.1:3000", waiter(answered));
    queue->submit({}, kProtocolTcp, "127.0.0.1:4000", waiter(answered));
    EXPECT_TRUE(test::wait_until([&] { return answered.load() == 1; })) << "an empty hand-in is answered at once";
    EXPECT_EQ(answered.load(), 1);
    // Taken while still paused, so the difference after unpausing counts only the held batch and
    // what follows it.
    const auto before = hset_calls();

    server.cli({"CLIENT", "UNPAUSE"});
    ASSERT_TRUE(test::wait_until([&] { return answered.load() == 4; }));
    EXPECT_EQ(hset_calls() - before, 2) << "the held batch, then the two hand-ins after it as one";
    // Mac 1 was first written with port 1000 and then with 2000; macs 2 and 3 appear in both later
    // submissions, and the later one, port 3000, is the one that stays.
    const std::vector<std::pair<std::uint64_t, std::string>> expected{
        {1, "127.0.0.1:2000"}, {2, "127.0.0.1:3000"}, {3, "127.0.0.1:3000"}};
    for (const auto& [mac, addr] : expected) {
        const auto record = record_of(mac);
        ASSERT_TRUE(record) << mac;
        EXPECT_EQ(record->addr, addr) << mac;
        EXPECT_EQ(record->protocol, kProtocolTcp);
    }
}

// A batch Redis refuses still answers its connections, and the queue goes on.
TEST_F(RecordQueueTest, RefusedBatchIsAnsweredAndTheNextIsWritten) {
    std::atomic<int> answered{0};
    // A string under the hash key makes the batch's HSET fail; its connection must still be
    // answered.
    server.cli({"SET", "qt:mac_connections", "not a hash"});
    queue->submit({5}, kProtocolTcp, "127.0.0.1:1000", waiter(answered));
    ASSERT_TRUE(test::wait_until([&] { return answered.load() == 1; }));
    // With the key gone the next batch writes normally, showing the earlier failure did not stop
    // the queue.
    server.cli({"DEL", "qt:mac_connections"});
    queue->submit({5}, kProtocolTcp, "127.0.0.1:1001", waiter(answered));
    ASSERT_TRUE(test::wait_until([&] { return answered.load() == 2; }));
    ASSERT_TRUE(record_of(5));
    EXPECT_EQ(record_of(5)->addr, "127.0.0.1:1001");
}

}  // namespace
}  // namespace quorvex::mac_table
