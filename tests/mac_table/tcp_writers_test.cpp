// The device writer table over real loopback connections: whole messages in
// order, a full queue drops whole messages without holding up the caller, and
// an entry belongs to the connection that registered it; a chunk's replies are
// held until its cutting ends.
#include "mac_table/tcp_writers.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <numeric>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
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
    auto on_connection = [&](auto step) {
        std::promise<void> done;
        boost::asio::post(device.executor(), [&] {
            step();
            done.set_value();
        });
        done.get_future().get();
    };
    on_connection([&] {
        device.writer->hold();
        EXPECT_TRUE(device.writer->enqueue(first));
        EXPECT_TRUE(device.writer->enqueue(second));
    });
    EXPECT_TRUE(write_to_tcp_client(device.peer(), other));
    EXPECT_TRUE(device.read_anything().empty()) << "written while held";
    on_connection([&] { device.writer->release(); });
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
