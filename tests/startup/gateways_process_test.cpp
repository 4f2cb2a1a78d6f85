// The device gateways' start-up steps in the built server: the UDP port holds
// the start-up until it is bound, the TCP listener binds on its own, and both
// serve once bound.
#include <fcntl.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "parsers/frames.hpp"
#include "support/process.hpp"
#include "support/redis_server.hpp"
#include "support/service_process.hpp"

namespace quorvex::test {
namespace {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using ::testing::Not;

// True once `text` appears anywhere in `out`; the stop conditions below apply it to the output
// they are handed on each call.
bool written(const std::string& out, const std::string& text) { return out.find(text) != std::string::npos; }

// Offset of the first occurrence of `text`; a text that is absent gives npos, the largest size_t,
// so in an EXPECT_LT it ranks after every text that was found.
std::size_t where(const std::string& out, const std::string& text) { return out.find(text); }

// `environment` is taken by value, so the settings added here never reach the caller's list. Plain
// info-level lines without colour let the tests match log text as substrings, and the HTTP port is
// a free loopback one rather than the default.
ProcessResult server(const RedisServer& redis, std::vector<std::string> environment, const StopCondition& stop_when) {
    environment.push_back("QXD_REDIS_URI=" + redis.url("/?protocol=resp3"));
    environment.push_back("SPDLOG_LEVEL=info");
    environment.push_back("NO_COLOR=1");
    environment.push_back("QXD_HTTP_PORT=" + std::to_string(free_loopback_port()));
    return run_process(QUORVEX_BINARY, {}, environment, std::chrono::seconds(25), stop_when);
}

TEST(GatewayStartUp, BusyUdpPortHoldsTheStartUpUntilFreeThenDatagramsAreRead) {
    RedisServer redis;
    asio::io_context io;
    // An optional, so the stop condition can close the held port during the run with reset().
    std::optional<asio::ip::udp::socket> holder(std::in_place, io, asio::ip::udp::endpoint(asio::ip::udp::v4(), 0));
    // The server must not inherit the port it is to wait for.
    ::fcntl(holder->native_handle(), F_SETFD, FD_CLOEXEC);
    // The port the kernel picked for the holder, bound with port 0.
    const std::string port = std::to_string(holder->local_endpoint().port());
    const std::string failed = "Failed to bind to 0.0.0.0:" + port + ": ";
    bool served_while_busy = false;
    bool sent = false;
    // The stop condition is polled while the server runs; the `holder` check releases the port
    // only once, at the first bind failure.
    const auto run = server(redis, {"QXD_UDP_PORT=" + port}, [&](const std::string& out, const std::string&) {
        if (holder && written(out, failed)) {
            // Read at the moment of the failure: the HTTP line must not be out yet, because a busy
            // UDP port holds the start-up.
            served_while_busy = written(out, "HTTP Server listening on ");
            holder.reset();
        }
        // `sent` makes this happen once. The two bytes of "{}" are what the "Received 2 bytes"
        // line below counts.
        if (!sent && written(out, "HTTP Server listening on ")) {
            asio::ip::udp::socket sender(io, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
            sender.send_to(asio::buffer(std::string("{}")),
                           asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(port)));
            sent = true;
        }
        // The run ends once the server has read the datagram and failed to decode it.
        return written(out, "Failed to deserialize PositionSource from UDP: ");
    });
    ASSERT_TRUE(run.stopped) << run.out << run.err;
    EXPECT_FALSE(served_while_busy);
    const std::string listening = "UDP listening on :0.0.0.0:" + port;
    ASSERT_TRUE(written(run.out, listening)) << run.out;
    // The order the log must show: bind failure, then the UDP bind, then HTTP serving.
    EXPECT_LT(where(run.out, failed), where(run.out, listening));
    EXPECT_LT(where(run.out, listening), where(run.out, "HTTP Server listening on "));
    EXPECT_THAT(run.out, HasSubstr("\nReceived 2 bytes from 127.0.0.1:"));
    EXPECT_THAT(run.out, HasSubstr("\nFailed to deserialize PositionSource from UDP: "));
}

TEST(GatewayStartUp, BusyTcpPortIsRetriedWhileTheRestStarts) {
    RedisServer redis;
    asio::io_context io;
    // A listening acceptor holds the TCP port for the whole run, so every bind the server makes
    // fails.
    asio::ip::tcp::acceptor holder(io, asio::ip::tcp::endpoint(asio::ip::tcp::v4(), 0));
    const std::string port = std::to_string(holder.local_endpoint().port());
    const std::string failed = "Failed to bind to 0.0.0.0:" + port + ": ";
    const auto run = server(redis, {"QXD_TCP_PORT=" + port}, [&](const std::string& out, const std::string&) {
        // Both lines must be out: the failed TCP bind does not keep HTTP from starting.
        return written(out, failed) && written(out, "HTTP Server listening on ");
    });
    ASSERT_TRUE(run.stopped) << run.out << run.err;
    EXPECT_THAT(run.out, Not(HasSubstr("TCP Server listening on")));
    EXPECT_THAT(run.out, HasSubstr("ERROR quorvex::tcp"));
}

TEST(GatewayStartUp, TrackerIsAnsweredOverTcp) {
    RedisServer redis;
    const std::string port = std::to_string(free_loopback_port());
    asio::io_context io;
    std::vector<std::uint8_t> reply;
    const auto run = server(redis, {"QXD_TCP_PORT=" + port}, [&](const std::string& out, const std::string&) {
        // Nothing happens until the listener's line is out; the condition is polled again.
        if (!written(out, "TCP Server listening on 0.0.0.0:" + port)) return false;
        // `reply` is empty only before the first exchange and holds 20 bytes after it, so the
        // device connects once.
        if (reply.empty()) {
            asio::ip::tcp::socket device(io);
            device.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), std::stoi(port)));
            const auto heartbeat = jt808(123, 0x0002, 2, {});
            asio::write(device, asio::buffer(heartbeat));
            reply.resize(20);
            // asio::read returns only when all 20 bytes have come and throws on an error or an
            // early end of stream.
            asio::read(device, asio::buffer(reply));
        }
        // The device socket closes when it leaves scope at the end of the block, and that close
        // raises this line.
        return written(out, "TCP client disconnected from 127.0.0.1:");
    });
    ASSERT_TRUE(run.stopped) << run.out << run.err;
    ASSERT_EQ(reply.size(), 20u);
    // In the JT808 framing the first byte is the 7E flag and the next two bytes are the reply's
    // message ID.
    EXPECT_EQ(reply.front(), 0x7E);
    EXPECT_EQ(reply[1], 0x80);
    EXPECT_EQ(reply[2], 0x01);
    EXPECT_THAT(run.out, HasSubstr("TCP client connected from 127.0.0.1:"));
}

}  // namespace
}  // namespace quorvex::test
