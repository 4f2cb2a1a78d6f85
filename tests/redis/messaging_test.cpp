// The message loop end to end: a real redis-server carries the channel
// messages, and real loopback TCP connections registered in tcp_writers stand
// for the devices.
#include "redis/messaging.hpp"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "mac_table/loopback_device.hpp"
#include "mac_table/mac_connections.hpp"
#include "mac_table/tcp_writers.hpp"
#include "redis/events.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"
#include "support/wait_until.hpp"

namespace quorvex::redis {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::LoopbackDevice;
using test::run_async;

// What the loop's event handler of kLoopEvent was given.
struct Handled {
    // The mutex guards `events` and pairs with `changed`: `record_event` and `take_events` both
    // lock it, from whatever threads they run on.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Bytes> events;
};
// A function-local static gives one record for the whole test process, shared by every test, which
// is why `SetUp` drains it first.
Handled& handled() {
    static Handled instance;
    return instance;
}
// The bytes are copied out because the span only borrows them. `notify_all` wakes any
// `take_events` waiting for the count to be reached.
void record_event(std::span<const std::uint8_t> data) {
    std::lock_guard lock(handled().mutex);
    handled().events.emplace_back(data.begin(), data.end());
    handled().changed.notify_all();
}
// Worked out at compile time from the name. The same id is both registered with `record_event` and
// written into the published events.
constexpr std::uint64_t kLoopEvent = db::event_id("lp-evt");

// Waits until `count` events were handled, then takes them.
std::vector<Bytes> take_events(std::size_t count, std::chrono::milliseconds limit = 10s) {
    // The predicate form of `wait_for` survives spurious wakeups. At the time limit it returns
    // whatever has come, possibly fewer than `count`; it may also return more. `std::exchange`
    // empties the record, so `take_events(0, 0ms)` just clears it.
    std::unique_lock lock(handled().mutex);
    handled().changed.wait_for(lock, limit, [&] { return handled().events.size() >= count; });
    return std::exchange(handled().events, {});
}

// Each test gets its own server, pool and store. `SetUp` subscribes and spawns the loop on a
// strand, and `TearDown` cancels it and waits for its future.
class MessageLoop : public ::testing::Test {
protected:
    // A static initialised by a comma expression runs `register_handler` once per process, even
    // when tests repeat.
    static void SetUpTestSuite() {
        // The registry only grows: once per test process, whatever the repeats.
        [[maybe_unused]] static const bool registered = (register_handler(kLoopEvent, record_event), true);
    }

    void SetUp() override {
        // As the start-up registers it; the runner unregisters it after every test.
        register_device_message_handler(mac_table::send_message_to_macs);
        // Drops events left over from earlier tests, without waiting.
        take_events(0, 0ms);
        // All three subscriptions are awaited before the loop is spawned, so a publish made right
        // after `SetUp` already has a subscriber.
        auto pubsub = run_async(redis_pubsub_connect(server.url("/?protocol=resp3")));
        ASSERT_TRUE(pubsub) << pubsub.error().message;
        const ChannelNames names = channel_names("qm");
        // The `qm` namespace matches the store's, so the store's publishes land on these channels.
        for (const auto& name : {names.send_message_tcp, names.send_event, names.optimize_setting}) {
            auto subscribed = run_async(redis_subscribe(pubsub->connection, name));
            ASSERT_TRUE(subscribed) << subscribed.error().message;
        }
        // The cancellation slot lets `stop.emit` end the loop, and `use_future` hands back the
        // future that `TearDown` waits on.
        loop = asio::co_spawn(strand, redis_message_loop(std::move(*pubsub), names, store),
                              asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    }

    void TearDown() override {
        // If an `ASSERT` in `SetUp` returned before the `co_spawn`, there is no loop and nothing
        // to stop.
        if (!loop.valid()) return;
        // The emit is posted onto the loop's strand because an Asio `cancellation_signal` must not
        // be emitted concurrently with the operation it is bound to.
        asio::post(strand, [this] { stop.emit(asio::cancellation_type::terminal); });
        EXPECT_EQ(loop.wait_for(10s), std::future_status::ready) << "the message loop did not stop";
    }

    // Publishes through the pooled store, not the subscribed connection.
    void publish(std::string_view channel, std::string payload) {
        auto published = run_async(redis_publish(store, std::string(channel), std::move(payload)));
        ASSERT_TRUE(published) << published.error().message;
    }
    void publish_devices(std::string payload) { publish(kSendMessageTcpChannel, std::move(payload)); }
    void record(std::uint64_t mac, std::string addr) {
        ASSERT_TRUE(run_async(mac_table::save_mac_connection(store, mac, 0, std::move(addr))));
    }

    test::RedisServer server;
    RedisPool pool{RedisManager{server.url()}, 4};
    Store store{pool, "qm"};
    asio::strand<asio::io_context::executor_type> strand = asio::make_strand(test::test_io());
    asio::cancellation_signal stop;
    std::future<void> loop;
};

// Three items for mac 5, in order `[1,2,3]`, `[4]`, `[5,6]`, must arrive joined as 1..6. Mac 6's
// connection is not held here, and mac 7 has no record. The empty `read_anything` calls show
// nothing stray reached either device.
TEST_F(MessageLoop, DeviceBytesGoToTheConnectionThatHoldsTheDeviceOncePerItemInOrder) {
    LoopbackDevice first;
    LoopbackDevice second;
    record(5, first.peer_text());
    record(8, second.peer_text());
    record(6, "127.0.0.1:1");  // a connection some other process holds

    publish_devices(R"([{"mac":5,"data":[1,2,3]},{"mac":6,"data":[66]},{"mac":8,"data":[80]},)"
                    R"({"mac":7,"data":[77]},{"mac":5,"data":[4]},{"mac":5,"data":[5,6]}])");
    EXPECT_EQ(first.read(6), (Bytes{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(second.read(1), Bytes{80});
    EXPECT_TRUE(first.read_anything().empty());
    EXPECT_TRUE(second.read_anything().empty());
}

TEST_F(MessageLoop, MessagesThatReachNoConnectionHereWriteNothing) {
    LoopbackDevice device;
    record(5, device.peer_text());
    record(6, "127.0.0.1:1");
    record(9, "kq/up/sgw/abc");  // last seen over MQTT
    record(10, "");              // last seen over HTTP
    // Written directly, so the stored record carries no address at all.
    ASSERT_EQ(server.cli({"HSET", "qm:mac_connections", "11", "{\"mac\":11}"}), "1");

    const char* payloads[] = {
        R"([{"mac":6,"data":[1]},{"mac":9,"data":[2]},{"mac":10,"data":[3]},{"mac":11,"data":[4]}])",
        R"([{"mac":12,"data":[5]}])",   // no record at all
        R"([])",                        // nothing to look up
        R"({"mac":5,"data":[6]})",      // not a list
        R"([{"mac":5,"data":[256]}])",  // not bytes
        "not json",
    };
    // Each of these payloads must be dropped without stopping the loop.
    for (const char* payload : payloads) publish_devices(payload);
    // Messages are handled in order: if anything had gone to the device, it
    // would come before this.
    publish_devices(R"([{"mac":5,"data":[170,85]}])");
    EXPECT_EQ(device.read(2), (Bytes{170, 85}));
    EXPECT_TRUE(device.read_anything().empty());
}

TEST_F(MessageLoop, FullDeviceQueueDropsTheWholeMessageAndTheLoopGoesOn) {
    test::LogLines log({"quorvex::mac_table"});
    LoopbackDevice device(1, true);
    record(5, device.peer_text());
    // 4 << 20 is 4194304 bytes, big enough that the writer cannot hand it all to the stalled
    // device at once.
    Bytes large(4 << 20, 0x11);
    ASSERT_TRUE(device.writer->enqueue(large));
    // Taken by the writer, which now waits for the device.
    ASSERT_TRUE(test::wait_until([&] { return device.unsent_bytes() > 0; }));
    ASSERT_TRUE(device.writer->enqueue({0x22}));  // fills the queue

    // Three bytes of 51, hence "3 bytes" in the expected log line.
    publish_devices(R"([{"mac":5,"data":[51,51,51]}])");
    ASSERT_TRUE(log.wait_for("is full, dropped a message of 3 bytes", 1, 10s));
    // The stalled device holds up nothing.
    publish(kSendEventChannel, R"({"id":)" + std::to_string(kLoopEvent) + R"(,"data":[1]})");
    EXPECT_EQ(take_events(1), std::vector<Bytes>{Bytes{1}});

    // The device gets the large buffer and then `0x22`, 4194305 bytes in all. The dropped three
    // bytes of 51 never appear.
    large.push_back(0x22);
    EXPECT_EQ(device.read(large.size(), 30s), large);
    EXPECT_TRUE(device.read_anything().empty());
}

// The three bad publishes are not JSON, lack `data`, and hold 300, which is not a byte. Only the
// fourth, sent by `publish_event`, may reach the handler and the stream.
TEST_F(MessageLoop, EventsReachTheStreamAndTheHandlersAndBadOnesAreDropped) {
    auto stream = sse_broadcast().subscribe();
    const std::string id = std::to_string(kLoopEvent);
    publish(kSendEventChannel, "not json");
    publish(kSendEventChannel, R"({"id":)" + id + "}");
    publish(kSendEventChannel, R"({"id":)" + id + R"(,"data":[300]})");
    run_async(publish_event(store, db::SendEventItem{kLoopEvent, {7, 8}}));

    // Messages are handled in order, so the bad ones were already seen by now. Comparing against
    // exactly one event shows they were dropped.
    EXPECT_EQ(take_events(1), std::vector<Bytes>{(Bytes{7, 8})});
    auto got = run_async(stream.receive(), 5s);
    auto* item = std::get_if<SseEvent>(&got);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->id, kLoopEvent);
    EXPECT_EQ(item->data, (Bytes{7, 8}));
    // Nothing else waits in the stream, so only the good event was broadcast.
    EXPECT_FALSE(stream.try_receive().has_value());
}

TEST_F(MessageLoop, SettingsNamesAreTakenAsTheyAreAndOnlyNonUtf8IsLogged) {
    test::LogLines log({"quorvex::redis"});
    // `0xff` and `0xfe` never occur in UTF-8.
    publish(kOptimizeSettingChannel, "\xff\xfe");
    ASSERT_TRUE(log.wait_for("Failed to parse optimize setting message", 1, 10s));
    // Names of any case, with a trailing space, or empty, are accepted without an error line.
    for (const char* name : {"areas", "Areas", "areas ", "uwb_constraints", ""}) publish(kOptimizeSettingChannel, name);
    // `0xc3` opens a two-byte sequence that never gets its second byte.
    publish(kOptimizeSettingChannel, "are\xc3");  // cut in the middle of a character
    ASSERT_TRUE(log.wait_for("Failed to parse optimize setting message", 2, 10s));
    // Exactly two error lines: one per non-UTF-8 payload, none for the five names.
    EXPECT_EQ(log.matching("error "), (std::vector<std::string>{
                                          "error quorvex::redis: Failed to parse optimize setting message",
                                          "error quorvex::redis: Failed to parse optimize setting message",
                                      }));
}

TEST_F(MessageLoop, SubscriptionsComeBackAfterTheServerRestarts) {
    publish(kSendEventChannel, R"({"id":)" + std::to_string(kLoopEvent) + R"(,"data":[1]})");
    ASSERT_EQ(take_events(1), std::vector<Bytes>{Bytes{1}});

    server.kill();
    server.start();
    // Messages published before the subscriptions are renewed are lost: keep
    // publishing until one comes through.
    std::string second = R"({"id":)";
    second += std::to_string(kLoopEvent);
    second += R"(,"data":[2]})";
    std::vector<Bytes> got;
    // Each attempt publishes and waits up to 200 ms, for at most 20 s. Every attempt carries the
    // same `[2]`, so an event from an earlier attempt still matches.
    const bool arrived = test::wait_until(
        [&] {
            (void)run_async(redis_publish(store, std::string(kSendEventChannel), second));
            got = take_events(1, 200ms);
            return !got.empty();
        },
        20s);
    ASSERT_TRUE(arrived) << "no event arrived after the restart";
    EXPECT_EQ(got.front(), Bytes{2});
}

TEST(RedisReadiness, RetriesEverySecondUntilTheServerAnswers) {
    test::HeldPort held_port;
    const std::uint16_t port = held_port.port();
    RedisPool pool{RedisManager{"redis://127.0.0.1:" + std::to_string(port)}, 2};
    test::LogLines log({"quorvex::redis"});
    auto waiting = test::start_async([](Store store) -> asio::awaitable<bool> {
        co_await wait_until_redis_ready(store);
        co_return true;
    }(Store{pool, "qt"}));

    // Two retry lines within 5 s show it keeps asking while nothing answers on the port.
    ASSERT_TRUE(log.wait_for("Redis not ready, retry...", 2, 5s));
    // A zero wait checks, without blocking, that the readiness wait has not finished.
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);
    EXPECT_EQ(log.matching("Redis not ready").front(), "info quorvex::redis: Redis not ready, retry...");

    // The port is let go just before the server takes it.
    held_port.release();
    test::RedisServer server(test::RedisServerOptions::on_port(port));
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
    const auto retries = log.matching("Redis not ready, retry...").size();
    // 1.5 s is longer than the one-second retry period, so a retry still running would add a line.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(log.matching("Redis not ready, retry...").size(), retries) << "still retrying after the answer";
}

TEST(RedisReadiness, AnErrorReplyIsAnAnswerToo) {
    test::RedisServer server;
    ASSERT_EQ(server.cli({"HSET", "qt:x", "f", "v"}), "1");  // GET of a hash is refused
    RedisPool pool{RedisManager{server.url()}, 2};
    test::LogLines log({"quorvex::redis"});
    // Answered at the first asking: a refused GET taken as no answer would retry, and log it.
    run_async(wait_until_redis_ready(Store{pool, "qt"}), 5s);
    // No "not ready" line means the error reply ended the wait at once.
    EXPECT_TRUE(log.matching("Redis not ready").empty());
}

TEST(ChannelNames, NamespaceColonOwnName) {
    // Each name is the namespace, a colon and a fixed suffix. `send_event`'s suffix repeats the
    // namespace text only because `channel_names` was given "quorvex".
    const ChannelNames names = channel_names("quorvex");
    EXPECT_EQ(names.send_message_tcp, "quorvex:mac_event_send_msg_tcp");
    EXPECT_EQ(names.send_event, "quorvex:quorvex_send_evnt");
    EXPECT_EQ(names.optimize_setting, "quorvex:optimize_setting");
}

}  // namespace
}  // namespace quorvex::redis
