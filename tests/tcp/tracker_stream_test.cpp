// The stream as the TCP gateway drives it: replies reach the "device" over a
// real loopback connection registered in the writer table.
#include "tcp/tracker_stream.hpp"

#include <vector>

#include <gtest/gtest.h>

#include "agps/agps_data.hpp"
#include "kq4g/parser.hpp"
#include "mac_table/loopback_device.hpp"
#include "parsers/frames.hpp"
#include "support/async_run.hpp"
#include "redis/client/pool.hpp"

namespace quorvex::tcp {
namespace {

using test::hex;
using test::to_hex;

// No case here raises an event, so the store is never reached: its pool makes
// no connection until asked for one.
const StreamContext& context() {
    static const auto* const pool = new redis::RedisPool(redis::RedisManager{"redis://127.0.0.1:1"}, 1);
    static const auto* const instance = new StreamContext{redis::Store{*pool, "qt"}, test::test_io().get_executor()};
    return *instance;
}

TEST(TrackerStreamGateway, HeartbeatIsAcknowledgedOverTheConnection) {
    test::LoopbackDevice device;
    const auto heartbeat = test::jt808(123, 0x0002, 2, {});
    const auto sources = parse_kq4g_stream(context(), heartbeat, device.peer());
    ASSERT_TRUE(sources.has_value());
    EXPECT_TRUE(sources->empty());
    EXPECT_EQ(to_hex(device.read(20)), "7E 80 01 00 05 00 00 00 00 01 23 00 02 00 02 00 02 00 A4 7E");
    kq4g::forget_peer(device.peer());
}

TEST(TrackerStreamGateway, AssistanceDataRequestIsAnsweredOverTheConnection) {
    agps::replace_agps_time_data(hex("A1 A2"));
    for (std::uint8_t i = 1; i <= 12; ++i) agps::append_agps_ephemeris(std::vector<std::uint8_t>{i});
    test::LoopbackDevice device;
    EXPECT_TRUE(parse_kq4g_stream(context(), hex("7E 00 08 02 00 01 07 90"), device.peer()).has_value());
    const auto expected = hex("7E 00 16 02 00 01 07 A1 A2 01 02 03 04 05 06 07 08 09 0A 0B 0C 2F");
    EXPECT_EQ(to_hex(device.read(expected.size())), to_hex(expected));
    kq4g::forget_peer(device.peer());
}

TEST(TrackerStreamGateway, ForgottenPeerStartsWithAnEmptyBuffer) {
    test::LoopbackDevice device;
    const auto heartbeat = test::jt808(123, 0x0002, 2, {});
    const std::vector<std::uint8_t> head(heartbeat.begin(), heartbeat.begin() + 10);
    const std::vector<std::uint8_t> tail(heartbeat.begin() + 10, heartbeat.end());

    EXPECT_FALSE(parse_kq4g_stream(context(), head, device.peer()).has_value());
    kq4g::forget_peer(device.peer());
    // Without the head the tail is garbage: nothing is decoded and nothing is answered.
    EXPECT_FALSE(parse_kq4g_stream(context(), tail, device.peer()).has_value());
    EXPECT_TRUE(device.read_anything().empty());

    EXPECT_FALSE(parse_kq4g_stream(context(), {}, device.peer()).has_value()) << "an empty read gives nothing";
    EXPECT_TRUE(parse_kq4g_stream(context(), heartbeat, device.peer()).has_value());
    EXPECT_EQ(device.read(20).size(), 20u);
    kq4g::forget_peer(device.peer());
}

TEST(TrackerStreamGateway, PeerAddressText) {
    namespace ip = boost::asio::ip;
    EXPECT_EQ(kq4g::peer_text({ip::make_address("10.1.2.3"), 4567}), "10.1.2.3:4567");
    EXPECT_EQ(kq4g::peer_text({ip::make_address("::1"), 80}), "[::1]:80");
    EXPECT_EQ(kq4g::peer_text({ip::make_address("::ffff:10.1.2.3"), 80}), "[::ffff:10.1.2.3]:80");
}

}  // namespace
}  // namespace quorvex::tcp
