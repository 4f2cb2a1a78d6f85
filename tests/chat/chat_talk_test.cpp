// Whole talks over real sockets: trackers on the TCP device port of a gateway
// started in the test process, rooms made through the HTTP routes, connection
// records and rooms in a real redis-server. Each tracker answers the relay as
// a device would, byte for byte.
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "parsers/frames.hpp"
#include "parsers/tm7e.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"
#include "tcp/tcp_server.hpp"

namespace quorvex::chat {
namespace {

namespace asio = boost::asio;
using Socket = asio::ip::tcp::socket;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

Bytes frame(std::uint32_t addr, Bytes payload, std::uint8_t kind = 2) {
    return parsers::tm7e::generate_tm7e(kind, addr, payload);
}

std::string hex(const Bytes& bytes) { return test::to_hex(bytes); }

// A tracker on a blocking loopback connection to the device port.
class Tracker {
public:
    Tracker(std::uint16_t port, std::uint32_t mac) : mac(mac), socket_(io_) {
        socket_.connect(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void send_raw(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // One frame of this tracker with `payload`, command byte first.
    void send(Bytes payload) { send_raw(frame(mac, std::move(payload))); }
    Bytes read(std::size_t count, std::chrono::milliseconds limit = 10s) {
        Bytes out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            pollfd descriptor{socket_.native_handle(), POLLIN, 0};
            if (::poll(&descriptor, 1, static_cast<int>(left.count())) <= 0) break;
            std::uint8_t buffer[4096];
            const auto got = ::recv(socket_.native_handle(), buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        return out;
    }
    // The next bytes must be exactly `expected`.
    std::string expect(const Bytes& expected, std::chrono::milliseconds limit = 10s) {
        return hex(read(expected.size(), limit));
    }
    // A relay frame of `payload` to this tracker arrives; answered with
    // `status` under the listener command matching it (12, 13 or 14).
    ::testing::AssertionResult hears(Bytes payload, std::uint8_t status = 1) {
        const Bytes expected = frame(mac, payload);
        const Bytes got = read(expected.size());
        if (got != expected) {
            return ::testing::AssertionFailure() << "expected " << hex(expected) << " got " << hex(got);
        }
        send(Bytes{payload.front(), status});
        return ::testing::AssertionSuccess();
    }
    bool quiet(std::chrono::milliseconds limit = 300ms) { return read(1, limit).empty(); }
    // Ends this tracker's talk and waits for the end's reply, whatever comes
    // before it: the floor of its room is free once this returns true.
    bool end_talk() {
        boost::system::error_code error;
        const Bytes end = frame(mac, {0x0B});
        asio::write(socket_, asio::buffer(end), error);
        if (error) return false;
        Bytes seen;
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::search(seen.begin(), seen.end(), end.begin(), end.end()) == seen.end()) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            const Bytes more = read(1, left);
            if (more.empty()) return false;
            seen.insert(seen.end(), more.begin(), more.end());
        }
        return true;
    }
    std::string text() const {
        const auto local = socket_.local_endpoint();
        return local.address().to_string() + ":" + std::to_string(local.port());
    }
    void close() { socket_.close(); }

    const std::uint32_t mac;

private:
    asio::io_context io_;
    Socket socket_;
};

class ChatTalkTest : public ::testing::Test {
protected:
    ChatTalkTest()
        : logs({"quorvex::tcp"}),
          http(http::build_routes(), test::services_for(server.url("/?protocol=resp3"), "qt")),
          client(http.port()) {}

    void SetUp() override {
        quorvex::tcp::TcpGateway settings{store, nothing_located(), 60, test::test_io().get_executor()};
        auto gateway = std::make_shared<const quorvex::tcp::TcpGateway>(std::move(settings));
        std::string error;
        auto listener = test::run_async(quorvex::tcp::bind_tcp_listener("127.0.0.1:0", &error));
        ASSERT_TRUE(listener) << error;
        port = listener->local_endpoint().port();
        asio::co_spawn(test::test_io(), quorvex::tcp::accept_tcp_clients(std::move(*listener), gateway),
                       asio::detached);
    }

    void TearDown() override {
        // The floors are the process's: a floor left granted here would refuse
        // the next test's speaker for 5 s when the suite runs in one process.
        for (auto& tracker : trackers) EXPECT_TRUE(tracker->end_talk()) << tracker->mac;
        trackers.clear();
        EXPECT_TRUE(test::wait_until([&] {
            return logs.matching("TCP client disconnected from").size() ==
                   logs.matching("TCP client connected from").size();
        }));
    }

    static quorvex::tcp::SourcesRoad nothing_located() {
        return [](redis::Store, std::vector<db::PositionSource>) -> asio::awaitable<std::vector<std::uint64_t>> {
            co_return std::vector<std::uint64_t>{};
        };
    }

    // A connected tracker whose connection record names its connection.
    Tracker& tracker(std::uint32_t mac, bool recorded = true) {
        trackers.push_back(std::make_unique<Tracker>(port, mac));
        Tracker& added = *trackers.back();
        if (recorded) {
            server.cli({"HSET", "qt:mac_connections", std::to_string(mac),
                        R"({"mac":)" + std::to_string(mac) + R"(,"protocol":0,"addr":")" + added.text() +
                            R"(","timestamp":0})"});
        }
        return added;
    }

    void room(std::uint16_t id, const std::string& members) {
        const auto answer =
            client.request(test::bhttp::verb::put, "/chat-rooms/" + std::to_string(id),
                           R"({"id":0,"members":)" + members + "}", {{"content-type", "application/json"}});
        ASSERT_EQ(answer.status, 204u);
    }

    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    redis::Store store{pool, "qt"};
    test::LogLines logs;
    test::TestHttpServer http;
    test::HttpClient client;
    std::uint16_t port = 0;
    std::vector<std::unique_ptr<Tracker>> trackers;
};

const Bytes kGranted{0x09, 0x01};
const Bytes kRefused{0x09, 0x00};
const Bytes kOpen{0x0C};
const Bytes kClose{0x0E};

Bytes relayed(const Bytes& audio) {
    Bytes out{0x0D};
    out.insert(out.end(), audio.begin(), audio.end());
    return out;
}

TEST_F(ChatTalkTest, WholeTalkByteForByte) {
    room(3, "[20,21,22]");
    Tracker& speaker = tracker(20);
    Tracker& listener = tracker(21);
    testing::internal::CaptureStdout();
    speaker.send(Bytes{0x09});
    EXPECT_EQ(speaker.expect(frame(20, kGranted)), "7E 00 09 02 00 14 09 01 A7");
    ASSERT_TRUE(listener.hears(kOpen));

    // Five audio frames in one write: five 0x0A replies, relayed in order.
    std::vector<Bytes> audio;
    Bytes chunk;
    for (std::uint8_t i = 0; i < 5; ++i) {
        audio.push_back(Bytes{0x0A, i, std::uint8_t(0xF0 + i), 0x7E});
        const Bytes one = frame(20, audio.back());
        chunk.insert(chunk.end(), one.begin(), one.end());
    }
    speaker.send_raw(chunk);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(speaker.expect(frame(20, {0x0A})), hex(frame(20, {0x0A})));
    for (const auto& one : audio) ASSERT_TRUE(listener.hears(relayed(one)));

    speaker.send(Bytes{0x0B});
    EXPECT_EQ(speaker.expect(frame(20, {0x0B})), hex(frame(20, {0x0B})));
    ASSERT_TRUE(listener.hears(kClose));
    EXPECT_TRUE(listener.quiet());
    EXPECT_TRUE(speaker.quiet());
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_NE(out.find("members {21, 22}\n"), std::string::npos) << out;
    EXPECT_NE(
        out.find("mcs [MacConnection { mac: 21, protocol: 0, addr: \"" + listener.text() + "\", timestamp: 0 }]\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("create chat data transfer room 3 2 {" + listener.text() + ": 21}\n"), std::string::npos) << out;
    const std::string sends = "start transfer to " + listener.text() + "\n";
    std::size_t count = 0;
    for (auto at = out.find(sends); at != std::string::npos; at = out.find(sends, at + 1)) ++count;
    EXPECT_EQ(count, 7u);  // 0x0C, five frames, 0x0E
}

// The floor: busy for 5 s after a grant (a refusal opens the requester's own
// loopback room), free again after 5 s or after an end by any member.
TEST_F(ChatTalkTest, BusyRefusalThenGrantAfterFiveSecondsOrAnEnd) {
    room(3, "[20,21]");
    Tracker& a = tracker(20);
    Tracker& b = tracker(21);
    a.send(Bytes{0x09});
    EXPECT_EQ(a.expect(frame(20, kGranted)), hex(frame(20, kGranted)));
    // Timed from the answer, which comes after the grant: a grant slow to
    // come must not leave the floor busy at the second request below.
    const auto granted_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(b.hears(kOpen));

    b.send(Bytes{0x09});
    EXPECT_EQ(b.expect(frame(21, kRefused)), hex(frame(21, kRefused)));
    ASSERT_TRUE(b.hears(kOpen));  // its loopback room
    // Refused, b's audio still goes to room 3, whose listener is b itself.
    b.send(Bytes{0x0A, 0x55});
    EXPECT_EQ(b.expect(frame(21, {0x0A})), hex(frame(21, {0x0A})));
    ASSERT_TRUE(b.hears(relayed({0x0A, 0x55})));
    EXPECT_TRUE(a.quiet());

    std::this_thread::sleep_until(granted_at + 5100ms);
    b.send(Bytes{0x09});
    EXPECT_EQ(b.expect(frame(21, kGranted)), hex(frame(21, kGranted)));
    ASSERT_TRUE(a.hears(kOpen));

    // Any member ends the talk; the floor is free at once.
    a.send(Bytes{0x0B});
    EXPECT_EQ(a.expect(frame(20, {0x0B})), hex(frame(20, {0x0B})));
    ASSERT_TRUE(a.hears(kClose));
    a.send(Bytes{0x09});
    EXPECT_EQ(a.expect(frame(20, kGranted)), hex(frame(20, kGranted)));
    ASSERT_TRUE(b.hears(kOpen));
}

TEST_F(ChatTalkTest, RequestsWithoutListenersOrRoom) {
    room(5, "[50]");
    room(6, "[60,61]");
    Tracker& alone = tracker(50);
    Tracker& nobody_connected = tracker(60);
    // A number no other suite puts in a room: the member table is the process's.
    Tracker& roomless = tracker(4040);
    testing::internal::CaptureStdout();

    // Alone in its room: the lookup names no device and is refused.
    alone.send(Bytes{0x09});
    EXPECT_EQ(alone.expect(frame(50, kRefused)), hex(frame(50, kRefused)));
    ASSERT_TRUE(alone.hears(kOpen));

    // Its fellow member has no record: granted with no listener.
    nobody_connected.send(Bytes{0x09});
    EXPECT_EQ(nobody_connected.expect(frame(60, kGranted)), hex(frame(60, kGranted)));

    // No room: refused, and its own audio comes back through its loopback room.
    roomless.send(Bytes{0x09});
    EXPECT_EQ(roomless.expect(frame(4040, kRefused)), hex(frame(4040, kRefused)));
    ASSERT_TRUE(roomless.hears(kOpen));
    roomless.send(Bytes{0x0A, 1, 2});
    EXPECT_EQ(roomless.expect(frame(4040, {0x0A})), hex(frame(4040, {0x0A})));
    ASSERT_TRUE(roomless.hears(relayed({0x0A, 1, 2})));
    EXPECT_TRUE(nobody_connected.quiet());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("members {}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("members {61}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("mcs []\n"), std::string::npos) << out;
    EXPECT_NE(out.find("create chat data transfer room 6 2 {}\n"), std::string::npos) << out;
    EXPECT_NE(out.find("create chat data transfer room 4040 2 {" + roomless.text() + ": 4040}\n"), std::string::npos)
        << out;
}

// Device 3 has no room while room 3 talks: its loopback room is its own and
// room 3's listeners keep hearing room 3's speaker only.
TEST_F(ChatTalkTest, DeviceNumberedLikeARoomKeepsItsOwnLoopbackRoom) {
    room(3, "[20,21]");
    Tracker& speaker = tracker(20);
    Tracker& listener = tracker(21);
    Tracker& three = tracker(3);
    speaker.send(Bytes{0x09});
    EXPECT_EQ(speaker.expect(frame(20, kGranted)), hex(frame(20, kGranted)));
    ASSERT_TRUE(listener.hears(kOpen));

    three.send(Bytes{0x09});
    EXPECT_EQ(three.expect(frame(3, kRefused)), hex(frame(3, kRefused)));
    ASSERT_TRUE(three.hears(kOpen));
    three.send(Bytes{0x0A, 0x33});
    EXPECT_EQ(three.expect(frame(3, {0x0A})), hex(frame(3, {0x0A})));
    ASSERT_TRUE(three.hears(relayed({0x0A, 0x33})));

    speaker.send(Bytes{0x0A, 0x20});
    EXPECT_EQ(speaker.expect(frame(20, {0x0A})), hex(frame(20, {0x0A})));
    ASSERT_TRUE(listener.hears(relayed({0x0A, 0x20})));
    EXPECT_TRUE(three.quiet());
    EXPECT_TRUE(listener.quiet());
}

// Listener answers under commands 12, 13 and 14 alike; a status frame with no
// data byte is ignored, so the open is answered by the next one.
TEST_F(ChatTalkTest, ListenerAnswersAndAStatusFrameWithoutData) {
    room(3, "[20,21]");
    Tracker& speaker = tracker(20);
    Tracker& listener = tracker(21);
    speaker.send(Bytes{0x09});
    EXPECT_EQ(speaker.expect(frame(20, kGranted)), hex(frame(20, kGranted)));
    EXPECT_EQ(listener.expect(frame(21, kOpen)), hex(frame(21, kOpen)));
    listener.send(Bytes{0x0D});        // no data byte: nothing
    listener.send(Bytes{0x0E, 0x01});  // a 14 answers the open as well
    speaker.send(Bytes{0x0A, 0x07});
    EXPECT_EQ(speaker.expect(frame(20, {0x0A})), hex(frame(20, {0x0A})));
    // Read within the second the open's re-send would take.
    EXPECT_EQ(listener.expect(frame(21, relayed({0x0A, 0x07})), 900ms), hex(frame(21, relayed({0x0A, 0x07}))));
    listener.send(Bytes{0x0C, 0x01});
    speaker.send(Bytes{0x0B});
    EXPECT_EQ(speaker.expect(frame(20, {0x0B})), hex(frame(20, {0x0B})));
    EXPECT_TRUE(listener.hears(kClose));
}

// With the store gone, a talk request is refused (its lookup fails) and the
// server goes on serving.
TEST_F(ChatTalkTest, StoreDownRefusesTheRequest) {
    room(3, "[20,21]");
    Tracker& speaker = tracker(20);
    tracker(21);
    server.kill();
    speaker.send(Bytes{0x09});
    EXPECT_EQ(speaker.expect(frame(20, kRefused), 20s), hex(frame(20, kRefused)));
    ASSERT_TRUE(speaker.hears(kOpen));
    speaker.send(Bytes{0x0B});
    EXPECT_EQ(speaker.expect(frame(20, {0x0B})), hex(frame(20, {0x0B})));
}

}  // namespace
}  // namespace quorvex::chat
