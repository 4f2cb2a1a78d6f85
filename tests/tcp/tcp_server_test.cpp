// The TCP device gateway over its real socket on loopback, with a real
// redis-server behind it. The road to located positions is a recording one:
// it notes the sources it is handed and "locates" each as its own device, so
// that everything after it (connection records, clean-up) runs for real.
#include "tcp/tcp_server.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "counter/traffic_bytes.hpp"
#include "kq4g/parser.hpp"
#include "kq4g/parser_core.hpp"
#include "locator/position_source.hpp"
#include "mac_table/mac_connection.hpp"
#include "mac_table/tcp_writers.hpp"
#include "parsers/frames.hpp"
#include "startup/startup.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"
#include "tcp/tracker_stream.hpp"
#include "util/lane.hpp"

namespace quorvex::tcp {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using namespace std::chrono_literals;

// A 0x0200 report of `mac` with serial `serial`.
Bytes report(std::uint64_t mac, std::uint16_t serial) {
    // Every report has the same default body, so frames differ only in mac and serial.
    const auto body = test::Report{}.body();
    return test::jt808(mac, 0x0200, serial, body);
}

// What the stream answers to `bytes`, from the stream core alone: the bytes the
// device must read back whatever way the gateway was handed them.
Bytes expected_replies(const Bytes& bytes) {
    // A fresh buffer and a fixed peer text give the stream core's answers alone, so tests compare
    // bytes without writing replies by hand.
    kq4g::StreamBuffer buffer;
    const auto out = kq4g::feed_stream(buffer, bytes, "127.0.0.1:1", std::chrono::system_clock::now());
    Bytes replies;
    for (const auto& reply : out.replies) replies.insert(replies.end(), reply.begin(), reply.end());
    return replies;
}

// A tracker on a blocking loopback connection.
class Device {
public:
    // Each device has its own io_context and blocking socket, so tests drive it from their own
    // thread, apart from the gateway's executor.
    explicit Device(std::uint16_t port) : socket_(io_) {
        socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    }
    void send(const Bytes& bytes) { asio::write(socket_, asio::buffer(bytes)); }
    // Reads until `count` bytes came or `limit` passed.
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
            // Never asks for more than is still missing, so a later reply stays queued for the
            // next `read`.
            const auto got = ::recv(socket_.native_handle(), buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (got <= 0) break;
            out.insert(out.end(), buffer, buffer + got);
        }
        // Returns fewer than `count` bytes on timeout or close; callers compare sizes or hex.
        return out;
    }
    // True once the server closed the connection within `limit`.
    bool closed_by_server(std::chrono::milliseconds limit) {
        pollfd descriptor{socket_.native_handle(), POLLIN, 0};
        if (::poll(&descriptor, 1, static_cast<int>(limit.count())) <= 0) return false;
        std::uint8_t byte = 0;
        // A recv of 0 (orderly close) or below (reset) counts as closed. If data came instead, one
        // byte is consumed and the result is false.
        return ::recv(socket_.native_handle(), &byte, 1, 0) <= 0;
    }
    void close() { socket_.close(); }
    // The local endpoint is what the server sees as the peer, so this is the `addr` in records and
    // log lines.
    std::string text() const {
        const auto local = socket_.local_endpoint();
        return local.address().to_string() + ":" + std::to_string(local.port());
    }
    // The same local endpoint, as the key the server uses for this connection's writer and stream.
    tcp::endpoint peer() const { return socket_.local_endpoint(); }

private:
    asio::io_context io_;
    tcp::socket socket_;
};

class TcpGatewayTest : public ::testing::Test {
protected:
    TcpGatewayTest() : logs({"quorvex::tcp"}) {}

    void SetUp() override {
        // Kept in `gateway_` as well as handed to the accept loop.
        auto gateway = std::make_shared<TcpGateway>(TcpGateway{store, recording_road(), 20, test::test_io().get_executor()});
        gateway_ = gateway;
        start(gateway);
    }

    // The connections' clean-up runs on the store: every connection must have
    // ended before the fixture's pool and server go.
    void TearDown() override {
        // Members are destroyed after TearDown in reverse order, so the store and the server go
        // last. Waiting until every connect log has its disconnect log keeps clean-up from running
        // on them once they are gone.
        EXPECT_TRUE(test::wait_until([&] {
            return logs.matching("TCP client disconnected from").size() ==
                   logs.matching("TCP client connected from").size();
        }));
    }

    // Binds a listener on a free loopback port and starts accepting on it.
    void start(std::shared_ptr<const TcpGateway> gateway) {
        std::string error;
        // Port 0 gives each fixture a free port; `run_async` waits for the bind result.
        auto listener = test::run_async(bind_tcp_listener("127.0.0.1:0", &error));
        ASSERT_TRUE(listener) << error;
        port = listener->local_endpoint().port();
        // Detached on the test io. Calling `start` again, as the far-future test does, points
        // `port` at the new listener while the first one keeps accepting.
        asio::co_spawn(test::test_io(), accept_tcp_clients(std::move(*listener), std::move(gateway)), asio::detached);
    }

    SourcesRoad recording_road() {
        // Returns as located the macs of the sources that are not in `unlocated`, and logs every
        // source's mac in `seen` in order. `unlocated` is read without the mutex, so tests set it
        // before any device connects.
        return [this](redis::Store, std::vector<db::PositionSource> sources) -> asio::awaitable<std::vector<std::uint64_t>> {
            std::vector<std::uint64_t> macs;
            for (const auto& source : sources) {
                if (unlocated.count(source.pd.mac)) continue;
                macs.push_back(source.pd.mac);
            }
            // The road runs on the gateway's executor while the test thread reads `seen`, hence
            // the lock.
            std::lock_guard hold(mutex);
            for (const auto& source : sources) seen.push_back(source.pd.mac);
            co_return macs;
        };
    }

    std::vector<std::uint64_t> seen_sources() {
        std::lock_guard hold(mutex);
        return seen;
    }

    std::optional<mac_table::MacConnection> record_of(std::uint64_t mac) {
        const auto text = server.cli({"HGET", "qt:mac_connections", std::to_string(mac)});
        // An empty reply means the field is absent; text that cannot be read also gives nullopt.
        if (text.empty()) return std::nullopt;
        auto record = mac_table::read_mac_connection(text);
        if (!record) return std::nullopt;
        return *record;
    }

    // Declared first, so the Redis server outlives the pool and the store built on it.
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    redis::Store store{pool, "qt"};
    test::LogLines logs;
    std::uint16_t port = 0;
    std::set<std::uint64_t> unlocated;
    std::mutex mutex;
    std::vector<std::uint64_t> seen;
    std::shared_ptr<TcpGateway> gateway_;
};

TEST_F(TcpGatewayTest, RepliesAndRecordsForWholeSplitAndBatchedFrames) {
    const Bytes a = report(111, 1), b = report(111, 2), c = report(111, 3);
    const Bytes all = test::concat({a, b, c});
    const Bytes replies = expected_replies(all);
    // Three reports of one device should draw three 20-byte replies.
    ASSERT_EQ(replies.size(), 60u) << "three 0x8001 replies of 20 bytes";

    struct Case {
        const char* name;
        std::vector<Bytes> writes;
    };
    const std::vector<Case> cases{
        {"one frame per write", {a, b, c}},
        {"frames split across writes", {Bytes(a.begin(), a.begin() + 7), Bytes(a.begin() + 7, a.end()),
                                        Bytes(b.begin(), b.begin() + 30), test::concat({Bytes(b.begin() + 30, b.end()), c})}},
        {"three frames in one write", {all}},
    };
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        {
            std::lock_guard hold(mutex);
            // Cleared for each case, since one fixture serves all three.
            seen.clear();
        }
        Device device(port);
        for (const auto& write : test_case.writes) {
            device.send(write);
            // The pause lets the server read each write separately, so the split case really
            // arrives split.
            std::this_thread::sleep_for(20ms);  // separate reads on the server's side
        }
        EXPECT_EQ(test::to_hex(device.read(replies.size())), test::to_hex(replies));
        ASSERT_TRUE(test::wait_until([&] { return seen_sources().size() == 3; }));
        EXPECT_THAT(seen_sources(), ::testing::ElementsAre(111u, 111u, 111u));
        ASSERT_TRUE(test::wait_until([&] {
            auto record = record_of(111);
            // Waits for this connection's address, because the record is written only after the
            // road returns.
            return record && record->addr == device.text();
        }));
        const auto record = record_of(111);
        EXPECT_EQ(record->protocol, mac_table::kProtocolTcp);
        device.close();
        // Deleting the record on close also lets the next case start without one.
        ASSERT_TRUE(test::wait_until([&] { return !record_of(111); })) << "the connection's end deletes its device";
    }
}

// A tracker whose clock jumped to 2099: its report is answered but not
// located, so that its genuine reports after it are not taken as late.
TEST_F(TcpGatewayTest, ReportFromTheFarFutureIsAnsweredButNotLocated) {
    test::LogLines located_logs({"quorvex::locator::locate"});
    // The real locator replaces the recording road, so stored positions and warnings can be
    // checked.
    const SourcesRoad locate = [](redis::Store s, std::vector<db::PositionSource> sources) {
        return locator::locate_sources(s, false, std::move(sources));
    };
    // From here on, `port` points at this gateway.
    start(std::make_shared<TcpGateway>(TcpGateway{store, locate, 20, test::test_io().get_executor()}));
    auto hget = [&](const char* key, std::uint64_t mac) {
        return server.cli({"HGET", std::string("qt:") + key, std::to_string(mac)});
    };
    test::Report jumped;
    jumped.time = {0x99, 0x01, 0x01, 0x00, 0x00, 0x00};  // 2099-01-01 00:00:00 +0800
    const Bytes future = test::jt808(7001, 0x0200, 1, jumped.body());
    const std::string due = std::to_string(4070880000000);  // its time in milliseconds

    Device device(port);
    device.send(future);
    EXPECT_EQ(test::to_hex(device.read(expected_replies(future).size())), test::to_hex(expected_replies(future)));
    // The locator logs the report with its full date in milliseconds, which shows it read the 2099
    // time.
    EXPECT_TRUE(located_logs.wait_for("report of 7001 dated " + due + " ms", 1, 10s));
    // Another device's report on the connection: once it is recorded, the chunk before it is done.
    device.send(report(7002, 2));
    // Both reports go through one connection in order, so once 7002 is recorded the chunk before
    // it is done and the checks below do not race it.
    ASSERT_TRUE(test::wait_until([&] { return record_of(7002).has_value(); }));
    EXPECT_EQ(hget("position_data", 7001), "");
    EXPECT_EQ(hget("position_cache", 7001), "");
    EXPECT_EQ(hget("rssi_beacon_cache", 7001), "");
    EXPECT_FALSE(record_of(7001));

    device.send(report(7001, 3));
    ASSERT_TRUE(test::wait_until([&] { return record_of(7001).has_value(); }));
    // The later, genuine report is stored with its own earlier time, so the 2099 time was not kept
    // as the device's latest.
    EXPECT_THAT(hget("position_data", 7001), ::testing::HasSubstr(R"("ts":1736908200000)"));
    // Only the 2099 report drew a warning.
    EXPECT_EQ(located_logs.matching("warning ").size(), 1u);
}

TEST_F(TcpGatewayTest, DevicesAThenBInOneChunkLeaveBRemembered) {
    Device device(port);
    device.send(test::concat({report(1001, 1), report(1002, 2)}));
    // Both devices of one chunk are added in order, and the last one is the one the connection
    // keeps.
    ASSERT_TRUE(logs.wait_for("add_mac: 1002 " + device.text()));
    const auto lines = logs.matching("add_mac: ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "debug quorvex::tcp: add_mac: 1001 " + device.text());
    EXPECT_EQ(lines[1], "debug quorvex::tcp: add_mac: 1002 " + device.text());
    ASSERT_TRUE(test::wait_until([&] { return record_of(1001) && record_of(1002); }));

    device.close();
    ASSERT_TRUE(logs.wait_for("TCP client disconnected from"));
    // Only 1002, the device the connection remembers, is deleted when it closes.
    EXPECT_FALSE(record_of(1002)) << "the remembered device's record goes";
    EXPECT_TRUE(record_of(1001)) << "the other device's record stays";
}

TEST_F(TcpGatewayTest, OldConnectionsEndKeepsTheRecordOfTheNewOne) {
    Device old_connection(port);
    old_connection.send(report(2001, 1));
    // The record is written only after the road, so the test waits for the old connection's
    // address first.
    ASSERT_TRUE(test::wait_until([&] { return record_of(2001) && record_of(2001)->addr == old_connection.text(); }));

    Device new_connection(port);
    new_connection.send(report(2001, 2));
    ASSERT_TRUE(test::wait_until([&] { return record_of(2001) && record_of(2001)->addr == new_connection.text(); }));

    const std::string old_text = old_connection.text(), new_text = new_connection.text();
    old_connection.close();
    ASSERT_TRUE(logs.wait_for("TCP client disconnected from " + old_text));
    // The old connection's end does not delete a record that now names a newer address.
    ASSERT_TRUE(record_of(2001));
    EXPECT_EQ(record_of(2001)->addr, new_text);

    new_connection.close();
    ASSERT_TRUE(logs.wait_for("TCP client disconnected from " + new_text));
    EXPECT_FALSE(record_of(2001));
}

TEST_F(TcpGatewayTest, ConnectionWithoutLocatedPositionsRecordsAndDeletesNothing) {
    // The recording road passes over 3001, so the connection has no located position.
    unlocated = {3001};
    // A record left by another protocol; the test checks it is neither replaced nor deleted.
    server.cli({"HSET", "qt:mac_connections", "3001", R"({"mac":3001,"protocol":2,"addr":"kq/up","timestamp":1})"});
    Device device(port);
    const Bytes heartbeat = test::jt808(3001, 0x0002, 7, {});
    device.send(test::concat({heartbeat, report(3001, 8)}));
    // A heartbeat and a report, each answered with 20 bytes, are answered even though nothing is
    // located.
    EXPECT_EQ(device.read(40).size(), 40u) << "the heartbeat and the report are both answered";
    device.close();
    ASSERT_TRUE(logs.wait_for("TCP client disconnected from"));
    EXPECT_TRUE(logs.matching("add_mac").empty());
    EXPECT_EQ(record_of(3001)->addr, "kq/up");
}

TEST_F(TcpGatewayTest, EveryChunkIsCountedAndTheConnectionsEndForgetsItsWriterAndStream) {
    // The counter is global to the process, so only the growth since `before` is checked.
    const auto before = counter::tcp_traffic_bytes.load();
    Device device(port);
    const Bytes second = report(4001, 2);
    const Bytes head(second.begin(), second.begin() + 10);
    const Bytes tail(second.begin() + 10, second.end());
    // 37 bytes that are no frame, then a whole report, then the head of a second one: all of them
    // are counted whether or not they decode.
    device.send(Bytes(37, 0x55));
    device.send(report(4001, 1));
    EXPECT_EQ(device.read(20).size(), 20u);
    device.send(head);
    const std::size_t all_bytes = 37u + report(4001, 1).size() + head.size();
    ASSERT_TRUE(test::wait_until([&] { return counter::tcp_traffic_bytes.load() - before >= all_bytes; }));
    // Waiting for at least the total and then checking equality shows that nothing beyond the sent
    // bytes was counted.
    EXPECT_EQ(counter::tcp_traffic_bytes.load() - before, all_bytes);
    const auto peer = device.peer();
    ASSERT_TRUE(mac_table::find_tcp_writer(peer));
    device.close();
    ASSERT_TRUE(logs.wait_for("TCP client disconnected from"));
    EXPECT_FALSE(mac_table::find_tcp_writer(peer));
    // The head the connection left behind is gone: its tail alone decodes to nothing.
    const StreamContext context{store, test::test_io().get_executor()};
    // Fed the tail alone for the same peer, the stream decodes nothing, which shows the stored
    // head was dropped at the end of the connection.
    EXPECT_FALSE(parse_kq4g_stream(context, tail, peer).has_value());
    // Drops the stream state that this check left for the peer.
    kq4g::forget_peer(peer);
}

// A chunk's records are answered before the connection reads on: while Redis
// holds every write, the next chunk is not located; once writes flow again the
// records land and the chunks follow in order, and the end deletes only after
// the last record.
TEST_F(TcpGatewayTest, NextChunkWaitsForTheRecordsOfTheChunkBefore) {
    Device device(port);
    // Redis holds every write for up to 20 s. The recording road writes nothing, so it still sees
    // the first source.
    server.cli({"CLIENT", "PAUSE", "20000", "WRITE"});
    device.send(report(6001, 1));
    ASSERT_TRUE(test::wait_until([&] { return seen_sources().size() == 1; }, 3s));
    EXPECT_EQ(device.read(20).size(), 20u) << "the report is answered before its record";
    device.send(report(6002, 2));
    // 300 ms in which the second chunk would reach the road if it did not wait for the first one's
    // record.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(seen_sources().size(), 1u) << "the second chunk waits for the first one's record";
    EXPECT_FALSE(record_of(6001));

    server.cli({"CLIENT", "UNPAUSE"});
    // The second report's answer is read after the unpause.
    EXPECT_EQ(device.read(20).size(), 20u);
    ASSERT_TRUE(test::wait_until([&] { return record_of(6002).has_value(); }));
    EXPECT_THAT(seen_sources(), ::testing::ElementsAre(6001u, 6002u));
    const std::string text = device.text();
    device.close();
    ASSERT_TRUE(logs.wait_for("TCP client disconnected from " + text));
    EXPECT_FALSE(record_of(6002)) << "the remembered device's record goes";
    // 6001's record stays with this connection's address, because only the last device added is
    // deleted on close.
    ASSERT_TRUE(record_of(6001));
    EXPECT_EQ(record_of(6001)->addr, text);
}

// A tracker that waits for each answer before it sends on: after a report that
// does not decode, each of its reports is answered as soon as it has been sent,
// and none is lost inside a tm7e frame whose sum matches by chance.
TEST_F(TcpGatewayTest, ReportsBehindACorruptOneAreAnsweredAsEachArrives) {
    std::vector<Bytes> reports;
    // Thirteen reports of one device, with serials 1 to 13.
    for (std::uint16_t serial = 1; serial <= 13; ++serial) reports.push_back(report(8001, serial));
    Bytes behind;
    for (const auto& one : reports) behind = test::concat({behind, one});
    Bytes wrong_check = report(8000, 1);
    // Flipping one bit of the next-to-last byte spoils the check code of a report from device
    // 8000.
    wrong_check[wrong_check.size() - 2] ^= 0x01;
    const Bytes sum_matching = test::corrupt_report_with_tm7e_sum(behind);

    struct Case {
        const char* name;
        Bytes head;
        bool one_write;  // the corrupt report and all the reports behind it at once
    };
    const Case cases[] = {
        {"a wrong check code, one report at a time", wrong_check, false},
        {"a matching tm7e sum, one report at a time", sum_matching, false},
        {"a matching tm7e sum, all in one write", sum_matching, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard hold(mutex);
            seen.clear();
        }
        Device device(port);
        if (c.one_write) {
            device.send(test::concat({c.head, behind}));
            EXPECT_EQ(test::to_hex(device.read(expected_replies(behind).size(), 5s)),
                      test::to_hex(expected_replies(behind)));
        } else {
            device.send(c.head);
            for (const auto& one : reports) {
                const Bytes answer = expected_replies(one);
                ASSERT_EQ(answer.size(), 20u);
                device.send(one);
                // Each report must be answered within 5 s of being sent before the next goes;
                // bytes 11 and 12 give the serial for the failure message.
                ASSERT_EQ(test::to_hex(device.read(answer.size(), 5s)), test::to_hex(answer))
                    << "serial " << (one[11] << 8 | one[12]);
            }
        }
        ASSERT_TRUE(test::wait_until([&] { return seen_sources().size() == reports.size(); }));
        // Device 8000's corrupt report never reaches the road; only the 13 reports of 8001 do.
        EXPECT_THAT(seen_sources(), ::testing::Each(8001u));
        device.close();
        ASSERT_TRUE(test::wait_until([&] { return !record_of(8001); }));
    }
}

TEST_F(TcpGatewayTest, GarbageAndFloodsCostOnlyTheirOwnConnection) {
    Device flood(port);
    Device garbage(port);
    Device honest(port);
    // A frame head that never ends, and bytes that are no frame at all.
    Bytes endless{0x7E};
    // One 0x7E followed by 256 KiB of 0x01 bytes.
    endless.resize(256 * 1024, 0x01);
    flood.send(endless);
    Bytes noise(64 * 1024);
    // A fixed pattern, so a failure repeats the same way.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 7);
    garbage.send(noise);
    for (std::uint16_t serial = 1; serial <= 20; ++serial) {
        honest.send(report(5001, serial));
        // The honest device is answered report by report while the other two connections hold
        // their bytes.
        ASSERT_EQ(honest.read(20).size(), 20u) << "report " << serial;
    }
}

TEST(TcpGatewayTimeout, SilentConnectionTimesOutWhileAByteEveryHalfSecondStays) {
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    test::LogLines logs({"quorvex::tcp"});
    // Locates nothing, so this gateway writes no records.
    SourcesRoad road = [](redis::Store, std::vector<db::PositionSource>) -> asio::awaitable<std::vector<std::uint64_t>> {
        co_return std::vector<std::uint64_t>{};
    };
    auto gateway = std::make_shared<const TcpGateway>(TcpGateway{redis::Store{pool, "qt"}, road, 2, test::test_io().get_executor()});
    std::string error;
    auto listener = test::run_async(bind_tcp_listener("127.0.0.1:0", &error));
    ASSERT_TRUE(listener) << error;
    const auto port = listener->local_endpoint().port();
    asio::co_spawn(test::test_io(), accept_tcp_clients(std::move(*listener), gateway), asio::detached);

    Device silent(port);
    Device chatty(port);
    const auto started = std::chrono::steady_clock::now();
    bool silent_closed = false;
    // Each turn sends the chatty device one byte and lasts about 500 ms, either by sleeping or
    // through the silent device's wait for a close.
    while (std::chrono::steady_clock::now() - started < 4s) {
        chatty.send(Bytes{0x00});
        if (silent_closed) {
            std::this_thread::sleep_for(500ms);
        } else {
            silent_closed = silent.closed_by_server(500ms);
        }
    }
    EXPECT_TRUE(silent_closed);
    EXPECT_EQ(logs.matching("Connection read timeout").size(), 1u);
    // Exactly one timeout was logged, at error level.
    EXPECT_EQ(logs.matching("error quorvex::tcp: Connection read timeout").size(), 1u);
    EXPECT_FALSE(chatty.closed_by_server(100ms)) << "reads that keep coming keep the connection";
}

// Connections dealt to lanes: each connection's reports are located on its
// lane's thread, with the lane's own store connection, and are answered and
// recorded as on the shared runtime.
TEST(TcpGatewayLanes, ConnectionsAreDealtInTurnAndUseTheirLanesOwnStoreConnection) {
    test::RedisServer server;
    // Made before the pool, so the pool is destroyed first.
    startup::Runtime runtime(1, 1, 2);
    // Made after the runtime, so gone before it: the lanes' links run there.
    // One shared connection for callers on no lane.
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 4};
    test::LogLines logs({"quorvex::tcp"});
    struct Call {
        std::optional<std::size_t> lane;
        redis::RedisConnection connection;
    };
    std::mutex mutex;
    std::map<std::uint64_t, Call> calls;
    SourcesRoad road = [&](redis::Store store,
                           std::vector<db::PositionSource> sources) -> asio::awaitable<std::vector<std::uint64_t>> {
        const auto lane = util::this_lane();
        auto shared = store.pool.shared();
        auto connection = co_await std::move(shared);
        std::vector<std::uint64_t> macs;
        std::lock_guard hold(mutex);
        for (const auto& source : sources) {
            calls[source.pd.mac] = Call{lane, connection ? *connection : redis::RedisConnection{}};
            macs.push_back(source.pd.mac);
        }
        co_return macs;
    };
    const auto executor = runtime.context().get_executor();
    auto gateway = std::make_shared<const TcpGateway>(
        TcpGateway{redis::Store{pool, "qt"}, road, 20, executor, nullptr, runtime.lanes()});
    std::string error;
    auto listener = test::run_async(bind_tcp_listener("127.0.0.1:0", &error));
    ASSERT_TRUE(listener) << error;
    const auto port = listener->local_endpoint().port();
    // On the runtime, which ends the accept loop before its lanes go.
    asio::co_spawn(runtime.context(), accept_tcp_clients(std::move(*listener), gateway), asio::detached);

    std::vector<std::unique_ptr<Device>> devices;
    for (std::uint64_t mac = 1; mac <= 4; ++mac) {
        devices.push_back(std::make_unique<Device>(port));
        devices.back()->send(report(mac, 1));
        EXPECT_EQ(devices.back()->read(20).size(), 20u) << "device " << mac;
        // The next device connects only after this one's call is recorded, so connections reach
        // the gateway in mac order and the lanes are dealt in turn.
        ASSERT_TRUE(test::wait_until([&] {
            std::lock_guard hold(mutex);
            return calls.contains(mac);
        }));
    }
    for (std::uint64_t mac = 1; mac <= 4; ++mac) {
        ASSERT_TRUE(test::wait_until([&] {
            const auto text = server.cli({"HGET", "qt:mac_connections", std::to_string(mac)});
            const auto record = mac_table::read_mac_connection(text);
            return record && record->addr == devices[mac - 1]->text();
        })) << "device " << mac << " is recorded from its lane";
    }
    std::lock_guard hold(mutex);
    // Dealt in turn over two lanes: devices 1 and 3 go to lane 0, and 2 and 4 to lane 1.
    EXPECT_EQ(calls[1].lane, std::optional<std::size_t>(0));
    EXPECT_EQ(calls[2].lane, std::optional<std::size_t>(1));
    EXPECT_EQ(calls[3].lane, std::optional<std::size_t>(0));
    EXPECT_EQ(calls[4].lane, std::optional<std::size_t>(1));
    ASSERT_TRUE(calls[1].connection && calls[2].connection);
    // Each lane keeps its own store connection, and the two lanes' connections differ.
    EXPECT_TRUE(calls[1].connection.same_as(calls[3].connection));
    EXPECT_TRUE(calls[2].connection.same_as(calls[4].connection));
    EXPECT_FALSE(calls[1].connection.same_as(calls[2].connection));
    auto off_lane = test::run_async(pool.shared());
    ASSERT_TRUE(off_lane);
    EXPECT_FALSE(off_lane->same_as(calls[1].connection) || off_lane->same_as(calls[2].connection))
        << "a caller on no lane takes one of the shared connections";

    for (auto& device : devices) device->close();
    EXPECT_TRUE(test::wait_until([&] { return logs.matching("TCP client disconnected from").size() == 4; }));
}

TEST(TcpGatewayBind, BusyPortIsRetriedEveryFiveSecondsUntilFree) {
    test::LogLines logs({"quorvex::tcp"});
    asio::io_context io;
    // The acceptor holds the port so the gateway's first bind fails.
    auto holder = std::make_unique<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const auto port = holder->local_endpoint().port();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    test::test_io();
    SourcesRoad road = [](redis::Store, std::vector<db::PositionSource>) -> asio::awaitable<std::vector<std::uint64_t>> {
        co_return std::vector<std::uint64_t>{};
    };
    // The pool is allocated and never deleted, so the detached server task, which runs past the
    // end of the test, still refers to a live pool.
    static const auto* const pool = new redis::RedisPool(redis::RedisManager{"redis://127.0.0.1:1"}, 1);
    auto gateway = std::make_shared<const TcpGateway>(TcpGateway{redis::Store{*pool, "qt"}, road, 20, test::test_io().get_executor()});
    asio::co_spawn(test::test_io(), run_tcp_server(address, gateway), asio::detached);

    ASSERT_TRUE(logs.wait_for("Failed to bind to " + address + ": "));
    // Tasks of the tests before, in one process, may still log here.
    EXPECT_THAT(logs.matching("Failed to bind to " + address).front(),
                ::testing::StartsWith("error quorvex::tcp: Failed to bind to " + address + ": "));
    holder.reset();
    // Once the port is free, the next retry binds; 8 s leaves room for one retry interval.
    ASSERT_TRUE(logs.wait_for("TCP Server listening on " + address, 1, 8s));
    // Exactly one failure was logged before the port came free.
    EXPECT_EQ(logs.matching("Failed to bind to " + address).size(), 1u);
    Device device(port);
    // A heartbeat gets its 20-byte answer from the gateway that bound late.
    device.send(test::jt808(6001, 0x0002, 1, {}));
    EXPECT_EQ(device.read(20).size(), 20u);
}

TEST(TcpGatewayBind, PortTextThatIsNoPortIsLoggedAndRetried) {
    test::LogLines logs({"quorvex::tcp"});
    static const auto* const pool = new redis::RedisPool(redis::RedisManager{"redis://127.0.0.1:1"}, 1);
    // An empty road: with no listener, no device ever reaches it.
    auto gateway = std::make_shared<const TcpGateway>(TcpGateway{redis::Store{*pool, "qt"}, {}, 20, test::test_io().get_executor()});
    // 70000 is above the largest TCP port, 65535, so the address is refused before any bind.
    asio::co_spawn(test::test_io(), run_tcp_server("0.0.0.0:70000", gateway), asio::detached);
    ASSERT_TRUE(logs.wait_for("Failed to bind to"));
    // A connection of the test before may still log its end here.
    EXPECT_EQ(logs.matching("Failed to bind to").front(),
              "error quorvex::tcp: Failed to bind to 0.0.0.0:70000: invalid port value");
}

}  // namespace
}  // namespace quorvex::tcp
