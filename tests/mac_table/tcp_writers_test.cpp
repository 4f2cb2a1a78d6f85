// The device writer table over real loopback connections: whole messages in
// order, a full queue drops whole messages without holding up the caller, and
// an entry belongs to the connection that registered it; a chunk's replies are
// held until its cutting ends.
#include "mac_table/tcp_writers.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mac_table/loopback_device.hpp"
#include "support/log_lines.hpp"
#include "support/wait_until.hpp"

namespace quorvex::mac_table {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::LoopbackDevice;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes pattern(std::size_t size, std::uint8_t start) {
    Bytes out(size);
    std::iota(out.begin(), out.end(), start);
    return out;
}

// Runs `step` on the connection's strand and waits for it, without a limit:
// a stuck connection never lets go of what the step holds, so a fault shows
// as the runner's timeout.
template <class Step>
void on_connection(const LoopbackDevice& device, Step step) {
    std::promise<void> done;
    boost::asio::post(device.executor(), [&] {
        step();
        done.set_value();
    });
    done.get_future().get();
}

TEST(TcpWriters, SendToTcpClientWritesWholeMessagesInOrder) {
    LoopbackDevice device;
    const Bytes first{0x7E, 0x01, 0x02, 0x7E};
    const Bytes second = pattern(100000, 3);
    const Bytes third{0x7E, 0x7E};
    send_to_tcp_client(device.peer(), first);
    send_to_tcp_client(device.peer(), second);
    send_to_tcp_client(device.peer(), third);
    const Bytes expected = concat({first, second, third});
    EXPECT_EQ(device.read(expected.size()), expected);
    EXPECT_TRUE(device.read_anything().empty());
}

// What a chunk's cutting queues leaves at its end, in one write, behind
// nothing and before anything queued later; a message from another thread
// meanwhile waits its turn.
TEST(TcpWriters, HeldRepliesLeaveTogetherAtTheReleaseInOrder) {
    LoopbackDevice device;
    const Bytes first{0x7E, 0x01, 0x7E};
    const Bytes second{0x7E, 0x02, 0x7E};
    const Bytes other{0x7E, 0x03, 0x7E};
    on_connection(device, [&] {
        device.writer->hold();
        EXPECT_TRUE(device.writer->enqueue(first));
        EXPECT_TRUE(device.writer->enqueue(second));
    });
    EXPECT_TRUE(write_to_tcp_client(device.peer(), other));
    EXPECT_TRUE(device.read_anything().empty()) << "written while held";
    on_connection(device, [&] { device.writer->release(); });
    const Bytes expected = concat({first, second, other});
    EXPECT_EQ(device.read(expected.size()), expected);
    // Released, a message goes out at once.
    EXPECT_TRUE(write_to_tcp_client(device.peer(), {0x55}));
    EXPECT_EQ(device.read(1), Bytes{0x55});
}

TEST(TcpWriters, PeerWithoutEntryGetsNothing) {
    LoopbackDevice device;
    auto other = device.peer();
    other.port(other.port() == 65535 ? 1 : other.port() + 1);
    EXPECT_FALSE(write_to_tcp_client(other, {1, 2, 3}));
    send_to_tcp_client(other, {1, 2, 3});
    EXPECT_TRUE(device.read_anything().empty());
    EXPECT_EQ(find_tcp_writer(other), nullptr);
}

TEST(TcpWriters, FullQueueDropsTheWholeMessageAndTheCallerNeverWaits) {
    test::LogLines log({"quorvex::mac_table"});
    LoopbackDevice device(2, true);
    // The device reads nothing yet, so this message stalls the writer.
    const Bytes large = pattern(4 << 20, 0);
    ASSERT_TRUE(write_to_tcp_client(device.peer(), large));
    // The writer has taken it and is stuck writing.
    ASSERT_TRUE(test::wait_until([&] { return device.unsent_bytes() > 0; }));

    const Bytes queued_1{0xA1, 0xA1, 0xA1};
    const Bytes queued_2{0xA2};
    const Bytes dropped{0xD0, 0xD0, 0xD0, 0xD0, 0xD0};
    // The device reads nothing until the calls are back: a call that waited for it would never return.
    auto calls = std::async(std::launch::async, [&] {
        return std::array{write_to_tcp_client(device.peer(), queued_1), write_to_tcp_client(device.peer(), queued_2),
                          write_to_tcp_client(device.peer(), dropped)};
    });
    ASSERT_EQ(calls.wait_for(10s), std::future_status::ready) << "a caller waited for a slow device";
    EXPECT_EQ(calls.get(), (std::array{true, true, false}));

    const auto warnings = log.matching("full");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "warning quorvex::mac_table: Outbound queue of " + device.peer_text() +
                               " is full, dropped a message of 5 bytes");

    // Nothing of the dropped message, nothing cut: exactly the three queued ones.
    const Bytes expected = concat({large, queued_1, queued_2});
    EXPECT_EQ(device.read(expected.size(), 30s), expected);
    EXPECT_TRUE(device.read_anything().empty());
    // Room again once the device has read.
    EXPECT_TRUE(write_to_tcp_client(device.peer(), {0x55}));
    EXPECT_EQ(device.read(1), Bytes{0x55});
}

// A device that never reads while it is sent a reply after reply: one line
// when its queue first drops a message, one with the counts once its queue has
// stayed below its bound for a second, from however many threads the messages
// came; the next episode, ended by the connection's end, again two lines.
TEST(TcpWriters, DropsOfAFullQueueAreLoggedOncePerEpisodeWithTheirCounts) {
    test::LogLines log({"quorvex::mac_table"}, "%v");
    LoopbackDevice device(2, true);
    const std::string queue = "Outbound queue of " + device.peer_text();
    auto stall = [&] {
        const Bytes large = pattern(4 << 20, 0);
        EXPECT_TRUE(write_to_tcp_client(device.peer(), large));
        EXPECT_TRUE(test::wait_until([&] { return device.unsent_bytes() > 0; }));
        return large.size();
    };
    // Sends 20-byte replies from four threads; gives how many were dropped.
    auto flood = [&] {
        std::vector<std::future<std::size_t>> threads;
        for (int t = 0; t < 4; ++t) {
            threads.push_back(std::async(std::launch::async, [&] {
                std::size_t dropped = 0;
                for (int i = 0; i < 2500; ++i) dropped += !write_to_tcp_client(device.peer(), pattern(20, 0x7E));
                return dropped;
            }));
        }
        std::size_t dropped = 0;
        for (auto& thread : threads) dropped += thread.get();
        return dropped;
    };

    const std::size_t first_size = stall();
    const std::size_t dropped = flood();
    EXPECT_EQ(dropped, 10000u - 2) << "two fit in the queue";
    EXPECT_EQ(log.lines(), std::vector<std::string>{queue + " is full, dropped a message of 20 bytes"});

    // The device reads all: the episode ends with its counts.
    EXPECT_EQ(device.read(first_size + 2 * 20, 30s).size(), first_size + 2 * 20);
    ASSERT_TRUE(log.wait_for("was full"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               queue + " is full, dropped a message of 20 bytes",
                               fmt::format("{} was full: dropped {} messages of {} bytes in all", queue, dropped,
                                           dropped * 20),
                           }));

    // A second episode, ended by the end of the connection.
    stall();
    const std::size_t again = flood();
    EXPECT_GT(again, 0u);
    remove_tcp_writer(device.peer(), device.writer);
    EXPECT_EQ(log.lines().size(), 4u);
    EXPECT_EQ(log.lines().back(),
              fmt::format("{} was full: dropped {} messages of {} bytes in all", queue, again, again * 20));
    EXPECT_FALSE(device.writer->enqueue({1}));
    EXPECT_EQ(log.lines().size(), 4u) << "an ended connection drops without a word";
}

// Runs a hook inside every first drop while it lives.
class FirstDropHook {
public:
    explicit FirstDropHook(std::function<void(const PeerAddress&)> hook) {
        set_first_drop_hook_for_tests(std::move(hook));
    }
    ~FirstDropHook() { set_first_drop_hook_for_tests({}); }
    FirstDropHook(const FirstDropHook&) = delete;
    FirstDropHook& operator=(const FirstDropHook&) = delete;
};

// The connection ends from another thread in the worst place of a first drop:
// after the drop found it open, before the episode is marked open, so the end
// finds no episode to close. The episode still ends with its counts, once,
// whether the drop came from another thread or from the connection's own
// strand, from which the episode's watch starts at once, inside the drop.
TEST(TcpWriters, AnEndInsideTheFirstDropStillEndsItsEpisodeOnce) {
    for (const bool on_strand : {false, true}) {
        SCOPED_TRACE(on_strand ? "dropped on the connection's strand" : "dropped from another thread");
        test::LogLines log({"quorvex::mac_table"}, "%v");
        // No room at all: the first message is the episode's first drop.
        LoopbackDevice device(0);
        const std::string queue = "Outbound queue of " + device.peer_text();
        // Ends this device's writer, and no other, inside its first drop; it
        // holds neither the device nor the writer, and goes with the case.
        const FirstDropHook end_inside(
            [peer = device.peer(), writer = std::weak_ptr<TcpWriter>(device.writer)](const PeerAddress& at) {
                if (at != peer) return;
                if (const auto held = writer.lock()) remove_tcp_writer(peer, held);
            });
        if (on_strand) {
            on_connection(device, [&] { EXPECT_FALSE(device.writer->enqueue(pattern(20, 0))); });
        } else {
            EXPECT_FALSE(device.writer->enqueue(pattern(20, 0)));
        }

        ASSERT_TRUE(log.wait_for(queue + " was full"));
        // Whatever the end and the drop left to run on the connection has run.
        on_connection(device, [] {});
        const std::vector<std::string> episode{
            queue + " is full, dropped a message of 20 bytes",
            queue + " was full: dropped 1 messages of 20 bytes in all",
        };
        EXPECT_EQ(log.matching(queue), episode);
        EXPECT_FALSE(device.writer->enqueue({1}));
        EXPECT_EQ(log.matching(queue), episode) << "an ended connection drops without a word";
    }
}

// A device that takes a little now and then empties its queue between floods
// without catching up: that is one episode, told when it began and, once the
// queue has stayed below its bound for a second, with the counts of all its drops.
TEST(TcpWriters, AQueueThatEmptiesBetweenFloodsStaysInOneEpisode) {
    test::LogLines log({"quorvex::mac_table"}, "%v");
    LoopbackDevice device(2, true);
    const std::string queue = "Outbound queue of " + device.peer_text();
    const Bytes large = pattern(256 << 10, 0);
    std::size_t dropped = 0;
    std::chrono::steady_clock::time_point last_flood;
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(write_to_tcp_client(device.peer(), large));
        ASSERT_TRUE(test::wait_until([&] { return device.unsent_bytes() > 0; }));
        last_flood = std::chrono::steady_clock::now();
        for (int i = 0; i < 50; ++i) dropped += !write_to_tcp_client(device.peer(), pattern(20, 0x7E));
        // The device takes everything: the queue is empty again.
        ASSERT_EQ(device.read(large.size() + 2 * 20, 30s).size(), large.size() + 2 * 20);
    }
    EXPECT_EQ(dropped, 3u * 48);
    EXPECT_EQ(log.lines(), std::vector<std::string>{queue + " is full, dropped a message of 20 bytes"});

    ASSERT_TRUE(log.wait_for("was full"));
    EXPECT_GE(std::chrono::steady_clock::now() - last_flood, 1s) << "the episode ended before a quiet second";
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{
                  queue + " is full, dropped a message of 20 bytes",
                  fmt::format("{} was full: dropped {} messages of {} bytes in all", queue, dropped, dropped * 20),
              }));
}

TEST(TcpWriters, RemovalTakesOutOnlyTheConnectionsOwnEntry) {
    LoopbackDevice device;
    auto first = device.writer;
    ASSERT_EQ(find_tcp_writer(device.peer()), first);

    // A later connection registered under the same address (as after a
    // reconnection that reuses the port) takes the entry over.
    auto socket = std::make_shared<boost::asio::ip::tcp::socket>(boost::asio::make_strand(test::test_io()));
    auto second = register_tcp_writer(device.peer(), socket);
    EXPECT_EQ(find_tcp_writer(device.peer()), second);

    // The first connection ends: the second keeps its entry, the first takes no more messages.
    remove_tcp_writer(device.peer(), first);
    EXPECT_EQ(find_tcp_writer(device.peer()), second);
    EXPECT_FALSE(first->enqueue({1}));

    remove_tcp_writer(device.peer(), second);
    EXPECT_EQ(find_tcp_writer(device.peer()), nullptr);
}

TEST(TcpWriters, EndingAConnectionCancelsAStalledWrite) {
    LoopbackDevice device(4, true);
    ASSERT_TRUE(write_to_tcp_client(device.peer(), pattern(4 << 20, 0)));
    ASSERT_TRUE(test::wait_until([&] { return device.unsent_bytes() > 0; }));
    remove_tcp_writer(device.peer(), device.writer);
    EXPECT_FALSE(write_to_tcp_client(device.peer(), {1}));
    // The writer task lets go of the connection although the device never read.
    const Bytes got = device.read(8 << 20, 2s);
    EXPECT_LT(got.size(), std::size_t{4 << 20});
}

}  // namespace
}  // namespace quorvex::mac_table
