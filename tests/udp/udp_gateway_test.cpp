// The UDP gateway and the discovery beacon over real loopback sockets, with a
// real redis-server behind the gateway. The per-source road is a recording
// one that "locates" every source as its own device, except those named
// unlocated, so that the connection records are written for real.
#include "udp/udp_gateway.hpp"

#include <poll.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mac_table/mac_connection.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"
#include "support/server_parts.hpp"
#include "support/wait_until.hpp"

namespace quorvex::udp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Builds one source object: its position is keyed by `mac`, and the recording road hands that same
// value back as the device id, so a located source's connection record sits under its own mac.
std::string source_json(std::uint64_t mac) {
    db::PositionData pd;
    pd.mac = mac;
    pd.ts = 1700000000000;
    pd.latitude = 22.5;
    pd.longitude = 113.9;
    return R"({"pd":)" + db::write_position_data(pd) + R"(,"moving":true,"restarted":false})";
}

// A sender on a blocking loopback socket.
class Sender {
public:
    Sender() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    void send(const std::string& text, std::uint16_t port) {
        socket_.send_to(asio::buffer(text), udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    std::string text() const { return "127.0.0.1:" + std::to_string(socket_.local_endpoint().port()); }

private:
    asio::io_context io_;
    udp::socket socket_;
};

// Each test gets a fresh redis-server and a gateway whose receive loop reads a loopback socket on
// a system-chosen port. `store` is declared after `pool`, which is declared after `server`, so
// members are destroyed in the reverse order: the loop ends first, then the store, the pool and
// the server.
class UdpGatewayTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto gateway = std::make_shared<const UdpGateway>(UdpGateway{store, recording_road()});
        socket = std::make_shared<udp::socket>(test::test_io(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        port = socket->local_endpoint().port();
        receiving.spawn(udp_receive_loop(socket, gateway));
    }

    // The store argument is ignored. Every mac reaching the road is appended to `seen` under
    // `mutex`, in arrival order. A mac in `unlocated` gives no device; any other mac is returned
    // as its own device id.
    SourceRoad recording_road() {
        return [this](redis::Store, db::PositionSource source) -> asio::awaitable<std::optional<std::uint64_t>> {
            std::lock_guard hold(mutex);
            seen.push_back(source.pd.mac);
            if (unlocated.count(source.pd.mac)) co_return std::nullopt;
            co_return source.pd.mac;
        };
    }
    std::vector<std::uint64_t> seen_sources() {
        std::lock_guard hold(mutex);
        return seen;
    }
    // An empty reply or a record that does not parse both count as no record.
    std::optional<mac_table::MacConnection> record_of(std::uint64_t mac) {
        const auto text = server.cli({"HGET", "qt:mac_connections", std::to_string(mac)});
        auto record = mac_table::read_mac_connection(text);
        if (text.empty() || !record) return std::nullopt;
        return *record;
    }

    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    redis::Store store{pool, "qt"};
    std::shared_ptr<udp::socket> socket;
    std::uint16_t port = 0;
    std::mutex mutex;
    std::vector<std::uint64_t> seen;
    std::set<std::uint64_t> unlocated;
    // Ends the loop before the store and the road's records go.
    test::ScopedTasks receiving;
};

TEST_F(UdpGatewayTest, SourcesAreLocatedInOrderAndRecordedWithTheSendersAddress) {
    {
        std::lock_guard hold(mutex);  // read by the road on the runtime's threads
        unlocated = {12};
    }
    Sender sender;
    testing::internal::CaptureStdout();
    // The leading space and the trailing newline show that whitespace around the array is
    // accepted.
    const std::string datagram = " [" + source_json(11) + "," + source_json(12) + "," + source_json(13) + "]\n";
    sender.send(datagram, port);
    // 13 is the last source in the datagram. Waiting for its record relies on sources being
    // handled in order, so 11 has been handled by then too.
    ASSERT_TRUE(test::wait_until([&] { return record_of(13).has_value(); }));
    const std::string out = testing::internal::GetCapturedStdout();
    // Exact equality means the datagram printed only the receipt line and no failure line.
    EXPECT_EQ(out, "Received " + std::to_string(datagram.size()) + " bytes from " + sender.text() + "\n");
    EXPECT_THAT(seen_sources(), ElementsAre(11u, 12u, 13u));
    for (const std::uint64_t mac : {11u, 13u}) {
        const auto record = record_of(mac);
        ASSERT_TRUE(record) << mac;
        EXPECT_EQ(record->protocol, mac_table::kProtocolUdp);
        EXPECT_EQ(record->addr, sender.text());
    }
    EXPECT_FALSE(record_of(12)) << "a source without a position records nothing";
}

// Each bad datagram is followed by a good one holding source 29. The receive loop must survive the
// bad one for 29's record to appear.
TEST_F(UdpGatewayTest, DatagramsThatAreNoArrayOfSourcesAreDroppedAndTheLoopGoesOn) {
    Sender sender;
    // This is 2 bytes longer than the buffer plus 100, so the receive truncates it and the array
    // loses its closing bracket.
    const std::string oversized = "[" + std::string(kReceiveBufferBytes + 100, ' ') + "]";
    struct Case {
        std::string datagram;
        std::string printed;  // the second line, or nothing
    };
    // The cases are a bare object instead of an array, an empty array (accepted silently), a
    // truncated datagram, and a valid array followed by trailing text.
    const std::vector<Case> cases{
        {source_json(21), "Failed to deserialize PositionSource from UDP: "},
        {"[]", ""},
        {oversized, "Failed to deserialize PositionSource from UDP: "},
        {"[" + source_json(22) + "] x", "Failed to deserialize PositionSource from UDP: "},
    };
    std::string good = "[";
    good += source_json(29);
    good += ']';
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.datagram.substr(0, 40));
        testing::internal::CaptureStdout();
        sender.send(test_case.datagram, port);
        // A good datagram behind it shows that the loop went on, and when.
        sender.send(good, port);
        ASSERT_TRUE(test::wait_until([&] { return record_of(29).has_value(); }));
        const std::string out = testing::internal::GetCapturedStdout();
        // Deleting 29's record makes the next iteration wait for a record that only its own good
        // datagram can write.
        server.cli({"HDEL", "qt:mac_connections", "29"});
        // The printed count is what was actually received. For the oversized case, with a size of
        // kReceiveBufferBytes + 102, the count is kReceiveBufferBytes.
        const std::size_t length = std::min(test_case.datagram.size(), kReceiveBufferBytes);
        std::string expected = "Received " + std::to_string(length) + " bytes from " + sender.text() + "\n";
        EXPECT_THAT(out, ::testing::StartsWith(expected));
        if (test_case.printed.empty()) {
            EXPECT_THAT(out, ::testing::Not(HasSubstr("Failed")));
        } else {
            EXPECT_THAT(out, HasSubstr("\n" + test_case.printed));
        }
    }
    // There is one 29 per case. Sources 21 and 22 never reach the road, and "[]" adds nothing.
    EXPECT_THAT(seen_sources(), ElementsAre(29u, 29u, 29u, 29u)) << "no source of a bad datagram is located";
    EXPECT_FALSE(record_of(21));
    EXPECT_FALSE(record_of(22));
}

TEST(UdpGatewayBind, StartWaitsForABusyPortAndKeepsTheSocket) {
    test::LogLines logs({"quorvex::udp"});
    asio::io_context io;
    auto holder = std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::make_address("0.0.0.0"), 0));
    const auto port = std::to_string(holder->local_endpoint().port());
    static const auto* const pool = new redis::RedisPool(redis::RedisManager{"redis://127.0.0.1:1"}, 1);
    auto gateway = std::make_shared<const UdpGateway>(UdpGateway{redis::Store{*pool, "qt"}, {}});
    test::UdpGatewayStop udp_stop;
    auto started = asio::co_spawn(test::test_io(), start_udp_gateway(gateway, port, std::nullopt), asio::use_future);

    // The first log line must already be the bind failure. This shows that start-up tried the busy
    // port before anything else was logged.
    ASSERT_TRUE(logs.wait_for("Failed to bind to 0.0.0.0:" + port + ": "));
    EXPECT_THAT(logs.lines().front(), ::testing::StartsWith("error quorvex::udp: Failed to bind to 0.0.0.0:" + port));
    // A timeout after 500ms shows that start-up is still retrying rather than having given up or
    // returned.
    EXPECT_EQ(started.wait_for(500ms), std::future_status::timeout) << "the start-up waits while the port is busy";
    EXPECT_FALSE(udp_gateway_socket());
    // Freeing the port must let a retry succeed within 8 seconds. After that, the last log line
    // announces listening and the kept socket is on the requested port.
    holder.reset();
    ASSERT_EQ(started.wait_for(8s), std::future_status::ready);
    EXPECT_EQ(logs.lines().back(), "info quorvex::udp: UDP listening on :0.0.0.0:" + port);
    ASSERT_TRUE(udp_gateway_socket());
    EXPECT_EQ(udp_gateway_socket()->local_endpoint().port(), std::stoi(port));
}

// With no port given, start-up returns without binding anything and without logging.
TEST(UdpGatewayBind, NoPortNoSocket) {
    static const auto* const pool = new redis::RedisPool(redis::RedisManager{"redis://127.0.0.1:1"}, 1);
    auto gateway = std::make_shared<const UdpGateway>(UdpGateway{redis::Store{*pool, "qt"}, {}});
    test::UdpGatewayStop udp_stop;
    test::LogLines logs({"quorvex::udp"});
    test::run_async(start_udp_gateway(gateway, std::nullopt, std::nullopt), 5s);
    EXPECT_FALSE(udp_gateway_socket());
    EXPECT_TRUE(logs.lines().empty());
}

// The beacon's destination here is loopback only: nothing leaves the machine.
class Listener {
public:
    Listener() : socket_(io_, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    // The next datagram and its sender, or nothing within `limit`.
    std::optional<std::pair<std::string, udp::endpoint>> receive(std::chrono::milliseconds limit) {
        pollfd descriptor{socket_.native_handle(), POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
        char buffer[64];
        udp::endpoint from;
        const auto n = socket_.receive_from(asio::buffer(buffer), from);
        return std::pair{std::string(buffer, n), from};
    }

private:
    asio::io_context io_;
    udp::socket socket_;
};

// The probe socket closes on return, so the port it was given is free for the beacon to bind.
std::uint16_t free_udp_port() {
    asio::io_context io;
    udp::socket probe(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return probe.local_endpoint().port();
}

// The sender's port equalling `bind_port` shows that the beacon sends from the address it was told
// to bind. With the first beacon arriving under 2s, the second beacon's arrival between 4.5s and
// 7s after start matches a five-second period.
TEST(FindMeBeacon, SendsTheProgramWordAtOnceThenEveryFiveSecondsFromItsBoundPort) {
    Listener listener;
    const auto bind_port = free_udp_port();
    const auto started = std::chrono::steady_clock::now();
    test::ScopedTasks beacons;
    beacons.spawn(
        find_me_beacon("127.0.0.1:" + std::to_string(bind_port), "127.0.0.1:" + std::to_string(listener.port())));
    const auto first = listener.receive(3s);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->first, "quorvex");
    EXPECT_EQ(first->second.port(), bind_port);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << "the first beacon leaves at once";

    const auto second = listener.receive(8s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->first, "quorvex");
    const auto gap = std::chrono::steady_clock::now() - started;
    EXPECT_GE(gap, 4500ms);
    EXPECT_LT(gap, 7s);
}

// While `holder` keeps the bind address busy, a failure is logged and no beacon arrives. After
// release, a beacon must arrive within 8s, and exactly one "Failed to bind" line is expected over
// the whole wait.
TEST(FindMeBeacon, BusyBindAddressIsRetriedUntilFree) {
    test::LogLines logs({"quorvex::udp"});
    Listener listener;
    asio::io_context io;
    auto holder = std::make_unique<udp::socket>(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const std::string bind_address = "127.0.0.1:" + std::to_string(holder->local_endpoint().port());
    test::ScopedTasks beacons;
    beacons.spawn(find_me_beacon(bind_address, "127.0.0.1:" + std::to_string(listener.port())));
    ASSERT_TRUE(logs.wait_for("Failed to bind to " + bind_address + ": "));
    EXPECT_FALSE(listener.receive(300ms));
    holder.reset();
    const auto beacon = listener.receive(8s);
    ASSERT_TRUE(beacon);
    EXPECT_EQ(beacon->first, "quorvex");
    EXPECT_EQ(logs.matching("Failed to bind").size(), 1u);
}

}  // namespace
}  // namespace quorvex::udp
