#include "redis/events.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <span>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "db/structs.hpp"
#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "redis/client/connection.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"
#include "support/test_thread.hpp"
#include "support/wait_until.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};

// Event ids of these tests, out of the way of the tags other suites send.
constexpr std::uint64_t kTestIdBase = 0x7E57000000ull;

std::string event_line(std::uint64_t id, std::string_view data_json) {
    return "data: {\"id\":" + std::to_string(id) + ",\"data\":" + std::string(data_json) + "}\n\n";
}

// The data of a one-byte event as JSON. Appended, not joined with operator+,
// which GCC 12 at -O3 takes for a copy of unbounded size once inlined.
std::string byte_array(std::size_t value) {
    std::string out = "[";
    out += std::to_string(value);
    out += ']';
    return out;
}

TEST(HttpSendEvent, PublishesTheItemOnTheNamespacedChannel) {
    RedisServer redis;
    auto subscriber = run_async(redis::redis_pubsub_connect(redis.url("/?protocol=resp3")));
    ASSERT_TRUE(subscriber) << subscriber.error().message;
    ASSERT_TRUE(run_async(subscriber->connection.subscribe({"evt_ns:quorvex_send_evnt"})));
    auto confirmation = run_async(subscriber->pushes.receive(), 5s);
    ASSERT_TRUE(confirmation);

    TestHttpServer server(http::build_routes(), services_for(redis.url(), "evt_ns"));
    HttpClient client(server.port());
    // Rejected bodies publish nothing: the first message on the channel is the good one.
    EXPECT_EQ(client.request(bhttp::verb::post, "/send-event", R"({"id":"7","data":[104,105]})", kJson).status, 422u);
    EXPECT_EQ(client.request(bhttp::verb::post, "/send-event", R"({"id":7,"data":[104,105]})").status, 415u);
    Answer answer =
        client.request(bhttp::verb::post, "/send-event", "{\n  \"data\": [104, 105],\n  \"id\": 7\n}", kJson);
    EXPECT_EQ(answer.status, 204u);
    EXPECT_EQ(answer.body, "");
    EXPECT_EQ(answer.header(bhttp::field::access_control_allow_origin), "*");

    auto message = run_async(subscriber->pushes.receive(), 5s);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->elements.size(), 3u);
    EXPECT_EQ(message->elements[0].text, "message");
    EXPECT_EQ(message->elements[1].text, "evt_ns:quorvex_send_evnt");
    // Written anew, compact and in field order, not the request's bytes.
    EXPECT_EQ(message->elements[2].text, R"({"id":7,"data":[104,105]})");

    // Nobody listening on a namespace is still a success.
    TestHttpServer lonely(http::build_routes(), services_for(redis.url(), "nobody_listens"));
    HttpClient lonely_client(lonely.port());
    EXPECT_EQ(lonely_client.request(bhttp::verb::post, "/send-event", R"({"id":1,"data":[]})", kJson).status, 204u);
}

TEST(HttpSendEvent, AFailedPublishAnswers500AfterOneErrorLine) {
    LogLines log({"quorvex::http"});
    RedisServer redis;
    TestHttpServer server(http::build_routes(), services_for(redis.url(), "evt_ns"));
    HttpClient client(server.port());
    // HELLO is fine, PUBLISH is not: the server refuses the command.
    redis.cli({"ACL", "SETUSER", "default", "-publish"});
    Answer answer = client.request(bhttp::verb::post, "/send-event", R"({"id":7,"data":[1]})", kJson);
    EXPECT_EQ(answer.status, 500u);
    EXPECT_EQ(answer.body, "");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("error quorvex::http: ")) << lines[0];
    EXPECT_NE(lines[0].find("NOPERM"), std::string::npos) << lines[0];
}

TEST(HttpSseEvent, AStreamCarriesEveryEventSentAfterItOpened) {
    TestHttpServer server(http::build_routes());
    // Sent before any stream exists: lost for streams.
    redis::sse_broadcast().send({kTestIdBase + 1, {1}});

    HttpClient first(server.port());
    Answer head = first.open_stream("/sse-event");
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header(bhttp::field::content_type), "text/event-stream");
    EXPECT_EQ(head.header(bhttp::field::cache_control), "no-cache");
    EXPECT_EQ(head.header(bhttp::field::access_control_allow_origin), "*");

    redis::deliver_event(R"({"id":7,"data":[104,105]})");  // what the message loop does with a channel message
    redis::sse_broadcast().send({kTestIdBase + 2, {}});
    const std::string expected_first = event_line(7, "[104,105]") + event_line(kTestIdBase + 2, "[]");
    EXPECT_EQ(first.read_stream_until(event_line(kTestIdBase + 2, "[]")), expected_first);

    // A later stream starts with what is sent after it opened.
    HttpClient second(server.port());
    EXPECT_EQ(second.open_stream("/sse-event").status, 200u);
    redis::sse_broadcast().send({kTestIdBase + 3, {255, 0}});
    EXPECT_EQ(second.read_stream_until("\n\n"), event_line(kTestIdBase + 3, "[255,0]"));
    EXPECT_EQ(first.read_stream_until(event_line(kTestIdBase + 3, "[255,0]")),
              expected_first + event_line(kTestIdBase + 3, "[255,0]"));
}

bool wait_for_receivers(std::size_t count) {
    return wait_until([&] { return redis::sse_broadcast().receiver_count() == count; }, 5s);
}

// Every thread of a runtime held in a handler until the object goes.
class HeldRuntime {
public:
    HeldRuntime(boost::asio::io_context& io, int threads) : state_(std::make_shared<State>()) {
        std::shared_future<void> gate = state_->release.get_future().share();
        for (int i = 0; i < threads; ++i) {
            boost::asio::post(io, [state = state_, gate] {
                ++state->arrived;
                gate.wait();
            });
        }
        held_ = wait_until([&] { return state_->arrived.load() == threads; }, 5s);
    }
    ~HeldRuntime() { state_->release.set_value(); }
    HeldRuntime(const HeldRuntime&) = delete;
    HeldRuntime& operator=(const HeldRuntime&) = delete;

    bool held() const { return held_; }

private:
    struct State {
        std::promise<void> release;
        std::atomic<int> arrived{0};
    };
    std::shared_ptr<State> state_;
    bool held_ = false;
};

// The streams on a runtime of their own, as the start-up runs them: the
// events reach the client, a client that goes away ends its stream across the
// runtimes, and a client that stops reading is closed by its stream's stall
// watch, which runs beside the stream's writes on the streams' runtime.
TEST(HttpSseEvent, StreamsOnARuntimeOfTheirOwnDeliverEndAndStall) {
    LogLines log({"quorvex::http"});
    boost::asio::io_context streams;
    auto keep = boost::asio::make_work_guard(streams);
    std::vector<TestThread> threads;
    for (int i = 0; i < 2; ++i) threads.emplace_back([&] { streams.run(); });
    // A failed ASSERT leaves the test with the runtime running: its threads are joined only once it stops.
    struct StopFirst {
        boost::asio::io_context& io;
        ~StopFirst() { io.stop(); }
    } stop_first{streams};
    {
        auto services = std::make_shared<http::Services>();
        services->stream_executor = streams.get_executor();
        services->limits.stream_stall_timeout = 1s;
        services->limits.stream_unsent_limit = 64 * 1024;
        TestHttpServer server(http::build_routes(), services);
        ASSERT_TRUE(wait_for_receivers(0));

        {
            HttpClient client(server.port());
            EXPECT_EQ(client.open_stream("/sse-event").status, 200u);
            std::string expected;
            for (std::uint8_t i = 0; i < 20; ++i) {
                redis::sse_broadcast().send({kTestIdBase + 40, {i}});
                expected += event_line(kTestIdBase + 40, byte_array(i));
            }
            EXPECT_EQ(client.read_stream_until(event_line(kTestIdBase + 40, "[19]")), expected);
        }
        EXPECT_TRUE(wait_for_receivers(0));

        HttpClient stalled(server.port(), 4096);
        stalled.open_stream("/sse-event");
        ASSERT_TRUE(wait_for_receivers(1));
        // Far more than the stalled client's socket holds: its stream ends up waiting on a write.
        const std::vector<std::uint8_t> payload(5000, 200);
        for (int i = 0; i < 400; ++i) redis::sse_broadcast().send({kTestIdBase + 41, payload});
        {
            // The stall watch needs nothing of the runtime that serves the
            // connections: it acts on the socket from the stream's strand,
            // where the writes are, and only there.
            HeldRuntime held(test_io(), 4);
            ASSERT_TRUE(held.held());
            EXPECT_TRUE(log.wait_for("closing an event stream", 1, 6s));
        }
        EXPECT_TRUE(wait_for_receivers(0));
        EXPECT_EQ(log.matching("closing an event stream").size(), 1u);
    }
    // Nothing of the streams is left on their runtime once the server is gone.
    keep.reset();
    EXPECT_TRUE(wait_until([&] { return streams.stopped(); }, 5s));
    streams.stop();
    for (auto& thread : threads) thread.join();
}

TEST(HttpSseEvent, AClosedStreamUnsubscribes) {
    TestHttpServer server(http::build_routes());
    ASSERT_TRUE(wait_for_receivers(0));  // the streams of earlier tests are gone
    {
        HttpClient client(server.port());
        client.open_stream("/sse-event");
        HttpClient other(server.port());
        other.open_stream("/sse-event");
        EXPECT_EQ(redis::sse_broadcast().receiver_count(), 2u);
    }
    EXPECT_TRUE(wait_for_receivers(0));
}

TEST(HttpSseEvent, AnIdleStreamGetsTheKeepAliveCommentEveryInterval) {
    EXPECT_EQ(http::ServerLimits{}.sse_keep_alive, 15s);
    auto services = std::make_shared<http::Services>();
    services->limits.sse_keep_alive = 200ms;
    TestHttpServer server(http::build_routes(), services);
    HttpClient client(server.port());
    // Timed from before the request: the server's interval starts when the
    // stream opens, which the answer's head reaches the client only after.
    const auto opened = std::chrono::steady_clock::now();
    client.open_stream("/sse-event");
    const std::string got = client.read_stream_until(":\n\n", 2, 5s);
    const auto waited = std::chrono::steady_clock::now() - opened;
    EXPECT_EQ(got, ":\n\n:\n\n");
    EXPECT_GE(waited, 400ms);
}

// A writer that keeps what the stream writes and ends the stream once it
// holds `limit` events or comments (each ends with an empty line).
class RecordingWriter final : public http::BodyWriter {
public:
    explicit RecordingWriter(std::size_t limit) : limit_(limit) {}
    http::asio::awaitable<bool> write(std::string piece) override {
        text += piece;
        co_return HttpClient::occurrences(text, "\n\n") < limit_;
    }
    std::string text;

private:
    std::size_t limit_;
};

void run_stream(util::BroadcastReceiver<redis::SseEvent> receiver, RecordingWriter& writer,
                std::chrono::milliseconds keep_alive) {
    auto strand = boost::asio::make_strand(test_io());
    auto done = boost::asio::co_spawn(strand, http::sse_event_stream(std::move(receiver), writer, keep_alive),
                                      boost::asio::use_future);
    ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
    done.get();
}

TEST(HttpSseEvent, AStreamThatFellBehindIsToldHowManyItMissedAndGoesOn) {
    LogLines log({"quorvex::http"});
    util::Broadcast<redis::SseEvent> broadcast(redis::kSseBroadcastCapacity);
    auto receiver = broadcast.subscribe();
    for (std::uint8_t i = 0; i < 150; ++i) broadcast.send({7, {i}});

    RecordingWriter writer(128);
    run_stream(std::move(receiver), writer, 15s);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning quorvex::http: SSE stream lagged, skipped 22 messages"});
    std::string expected;
    for (std::size_t i = 0; i < 128; ++i) expected += event_line(7, byte_array(22 + i));
    EXPECT_EQ(writer.text, expected);
}

// A client that takes nothing at once: each piece a stream begins waits in
// finish_write until the test lets it through (or ends the stream).
class HeldBackWriter final : public http::BodyWriter {
public:
    explicit HeldBackWriter(const boost::asio::any_io_executor& executor) : gate(executor, 4) {}
    http::asio::awaitable<bool> write(std::string piece) override {
        text += piece;
        co_return true;
    }
    Begun begin_write(std::span<const boost::asio::const_buffer> buffers) override {
        pending.assign(buffers.begin(), buffers.end());
        ++begun;
        return {.ok = true, .done = false, .sent = 0};
    }
    http::asio::awaitable<bool> finish_write() override {
        auto let_through = gate.async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        auto [ec, go_on] = co_await std::move(let_through);
        for (const auto& buffer : pending) text.append(static_cast<const char*>(buffer.data()), buffer.size());
        co_return !ec && go_on;
    }

    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> gate;
    std::vector<boost::asio::const_buffer> pending;  // read by the test once `begun` says so
    std::atomic<int> begun{0};
    std::string text;
};

// Two streams whose clients cannot take an event yet write it from the
// broadcast's one text, and hold it by reference: it outlives its place in
// the broadcast's ring while a stream still has to send it, goes out whole,
// and is let go once sent, not when the stream ends.
TEST(HttpSseEvent, AWriteThatWaitsHoldsItsEventsByReference) {
    LogLines log({"quorvex::http"});
    util::Broadcast<redis::SseEvent> broadcast(redis::kSseBroadcastCapacity);
    auto watcher = broadcast.subscribe();
    std::vector<std::unique_ptr<HeldBackWriter>> writers;
    std::vector<std::future<void>> streams;
    for (int i = 0; i < 2; ++i) {
        auto strand = boost::asio::make_strand(test_io());
        writers.push_back(std::make_unique<HeldBackWriter>(strand));
        streams.push_back(boost::asio::co_spawn(
            strand, http::sse_event_stream(broadcast.subscribe(), *writers.back(), 15s), boost::asio::use_future));
    }
    broadcast.send({7, std::vector<std::uint8_t>(100000, 200)});
    for (auto& writer : writers) ASSERT_TRUE(wait_until([&] { return writer->begun.load() == 1; }, 5s));

    auto received = watcher.try_receive();
    ASSERT_TRUE(received);
    auto* event = std::get_if<redis::SseEvent>(&*received);
    ASSERT_NE(event, nullptr);
    const std::string expected = *event->text;
    for (auto& writer : writers) {
        ASSERT_EQ(writer->pending.size(), 1u);
        EXPECT_EQ(writer->pending[0].data(), event->text->data());  // the broadcast's text, not a copy
        EXPECT_EQ(writer->pending[0].size(), expected.size());
    }
    const std::weak_ptr<const std::string> text = event->text;
    received.reset();
    { auto gone = std::move(watcher); }

    // Far past the ring: the broadcast has freed its hold on the first event.
    for (int i = 0; i < 300; ++i) broadcast.send({8, {static_cast<std::uint8_t>(i)}});
    EXPECT_EQ(text.use_count(), 2);

    writers[0]->gate.try_send(boost::system::error_code(), true);
    ASSERT_TRUE(wait_until([&] { return writers[0]->begun.load() == 2; }, 5s));
    EXPECT_EQ(text.use_count(), 1);  // sent by the first stream, still to send for the second

    for (auto& writer : writers) writer->gate.try_send(boost::system::error_code(), false);
    for (auto& stream : streams) {
        ASSERT_EQ(stream.wait_for(5s), std::future_status::ready);
        stream.get();
    }
    EXPECT_TRUE(text.expired());
    EXPECT_EQ(writers[0]->text.substr(0, expected.size()), expected);
    EXPECT_TRUE(writers[0]->text.ends_with(event_line(8, "[43]"))) << writers[0]->text.substr(expected.size(), 100);
    EXPECT_EQ(writers[1]->text, expected);
    // 301 sent, the last 128 held: the first stream missed the 172 after its first event.
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning quorvex::http: SSE stream lagged, skipped 172 messages"});
}

TEST(HttpSseEvent, TheKeepAliveWaitsForAQuietInterval) {
    // The sender's pauses are far shorter than the interval, on a loaded
    // machine too, and all of them together longer.
    constexpr auto kInterval = 1s;
    constexpr auto kPause = 300ms;
    constexpr std::uint8_t kEvents = 4;
    util::Broadcast<redis::SseEvent> broadcast(redis::kSseBroadcastCapacity);
    auto receiver = broadcast.subscribe();
    RecordingWriter writer(kEvents + 1);
    TestThread sender([&] {
        // Events closer together than the interval hold the comment back.
        for (std::uint8_t i = 0; i < kEvents; ++i) {
            std::this_thread::sleep_for(kPause);
            broadcast.send({9, {i}});
        }
    });
    const auto started = std::chrono::steady_clock::now();
    run_stream(std::move(receiver), writer, kInterval);
    const auto took = std::chrono::steady_clock::now() - started;
    sender.join();
    std::string expected;
    for (std::uint8_t i = 0; i < kEvents; ++i) expected += event_line(9, byte_array(i));
    EXPECT_EQ(writer.text, expected + ":\n\n");
    // The comment came an interval after the last event (1.2 s in), not an interval after the start.
    EXPECT_GE(took, kEvents * kPause + kInterval - 50ms);
}

TEST(HttpSseEvent, AnIdleStreamWhoseClientIsGoneEndsAtTheKeepAlive) {
    util::Broadcast<redis::SseEvent> broadcast(redis::kSseBroadcastCapacity);
    RecordingWriter writer(1);  // the first write finds the client gone
    run_stream(broadcast.subscribe(), writer, 100ms);
    EXPECT_EQ(writer.text, ":\n\n");
    EXPECT_EQ(broadcast.receiver_count(), 0u);
}

TEST(HttpSseEvent, AClientThatNeverReadsHoldsUpNobody) {
    LogLines log({"quorvex::http"});
    // Stalled here for as long as the other client takes; the close of a
    // stalled stream is another test's.
    auto services = std::make_shared<http::Services>();
    services->limits.stream_stall_timeout = std::chrono::minutes(10);
    TestHttpServer server(http::build_routes(), services);
    // A small receive window: the stalled stream fills up after a few events.
    HttpClient stalled(server.port(), 4096);
    stalled.open_stream("/sse-event");
    HttpClient reader(server.port());
    reader.open_stream("/sse-event");

    // Large events, each sent once the reading client has the one before: the
    // stalled client falls far behind while the other gets every one.
    constexpr int kEvents = 1000;
    const std::vector<std::uint8_t> payload(2048, 200);
    std::string payload_json = "[";
    for (std::size_t i = 0; i < payload.size(); ++i) payload_json += (i ? ",200" : "200");
    payload_json += "]";
    for (int i = 0; i < kEvents; ++i) {
        redis::sse_broadcast().send({kTestIdBase + 100 + static_cast<std::uint64_t>(i), payload});
        const std::string expected = event_line(kTestIdBase + 100 + i, payload_json);
        // Each event ends with the empty line; the payload holds no line feed.
        const std::string& got = reader.read_stream_until("\n\n", 1, 5s);
        ASSERT_TRUE(got.ends_with(expected)) << "event " << i;
    }
    EXPECT_EQ(HttpClient::occurrences(reader.streamed(), "data: "), static_cast<std::size_t>(kEvents));

    // Once it reads again, the stalled client gets what it holds, is told of
    // the gap, and then the last events in order.
    const std::string last = event_line(kTestIdBase + 100 + kEvents - 1, payload_json);
    const std::string last_id = "{\"id\":" + std::to_string(kTestIdBase + 100 + kEvents - 1) + ",";
    std::string got = stalled.read_stream_until(last_id, 1, 20s);
    if (!got.ends_with("\n\n")) got = stalled.read_stream_until("\n\n", 1, 5s);
    ASSERT_TRUE(got.ends_with(last));
    const std::size_t received = HttpClient::occurrences(got, "data: ");
    EXPECT_LT(received, static_cast<std::size_t>(kEvents));
    EXPECT_GE(received, 128u);
    ASSERT_TRUE(log.wait_for("SSE stream lagged"));
    const auto lagged = log.matching("SSE stream lagged");
    ASSERT_EQ(lagged.size(), 1u);
    EXPECT_EQ(lagged[0],
              "warning quorvex::http: SSE stream lagged, skipped " + std::to_string(kEvents - received) + " messages");
}

// The ids of the events in a stream's text, in the order they came.
std::vector<std::uint64_t> event_ids(const std::string& text) {
    std::vector<std::uint64_t> ids;
    constexpr std::string_view kHead = "data: {\"id\":";
    for (auto at = text.find(kHead); at != std::string::npos; at = text.find(kHead, at + 1)) {
        ids.push_back(std::stoull(text.substr(at + kHead.size(), 20)));
    }
    return ids;
}

// A client that stops reading: once its socket holds a bounded amount, its
// stream waits on the socket and takes no more events, whatever is sent (the
// kernel would otherwise take megabytes of them, copied at every event). When
// the client reads again it gets what the socket held, is told of the gap,
// and then gets the events still held, in order.
TEST(HttpSseEvent, AStalledStreamWaitsOnItsSocketAndLearnsItsLossWhenItReadsAgain) {
    LogLines log({"quorvex::http"});
    auto services = std::make_shared<http::Services>();
    services->limits.stream_stall_timeout = std::chrono::minutes(10);
    // One event per write: what the socket takes in, not what the stream
    // holds back for its next write, decides what the stalled client gets.
    services->limits.stream_unsent_limit = 1;
    TestHttpServer server(http::build_routes(), services);
    HttpClient stalled(server.port(), 4096);
    stalled.open_stream("/sse-event");
    HttpClient reader(server.port());
    reader.open_stream("/sse-event");
    ASSERT_TRUE(wait_for_receivers(2));

    // 300 events of about 16 KB: 4.8 MB that the stalled socket is offered.
    constexpr int kEvents = 300;
    constexpr std::uint64_t kFirst = kTestIdBase + 3000;
    const std::vector<std::uint8_t> payload(4000, 200);
    for (int i = 0; i < kEvents; ++i) {
        redis::sse_broadcast().send({kFirst + static_cast<std::uint64_t>(i), payload});
        const std::string& got = reader.read_stream_until("\n\n", 1, 5s);
        ASSERT_TRUE(got.ends_with("]}\n\n")) << "event " << i;
    }
    EXPECT_EQ(event_ids(reader.streamed()).size(), static_cast<std::size_t>(kEvents));

    const std::string last_id = "{\"id\":" + std::to_string(kFirst + kEvents - 1) + ",";
    stalled.read_stream_until(last_id, 1, 20s);
    const std::string got = stalled.read_stream_until("\n\n", 1, 5s);
    const std::vector<std::uint64_t> ids = event_ids(got);
    // What came before the gap: the first events, in order, as many as the
    // socket took in (16 KB not yet on the wire, the peer's small window)
    // and the one event the stream was writing when the socket filled.
    std::size_t before_gap = 0;
    while (before_gap < ids.size() && ids[before_gap] == kFirst + before_gap) ++before_gap;
    EXPECT_GE(before_gap, 1u);
    EXPECT_LE(before_gap, 16u) << "a stalled socket took in " << before_gap << " events of 16 KB";
    // After the gap: the 128 events the broadcast still held, in order.
    ASSERT_EQ(ids.size(), before_gap + 128);
    for (std::size_t i = 0; i < 128; ++i) EXPECT_EQ(ids[before_gap + i], kFirst + kEvents - 128 + i);
    ASSERT_TRUE(log.wait_for("SSE stream lagged"));
    EXPECT_EQ(log.matching("SSE stream lagged"),
              std::vector<std::string>{"warning quorvex::http: SSE stream lagged, skipped " +
                                       std::to_string(kEvents - 128 - before_gap) + " messages"});
}

// Whether the bytes waiting unread in the client's socket hold the start of
// the event `id`: the stream has begun writing it. Only peeked at, so that a
// paused client stays paused.
bool holds_unread_event(HttpClient& client, std::uint64_t id) {
    std::array<char, 64> head{};
    const ssize_t got = ::recv(client.socket().native_handle(), head.data(), head.size(), MSG_PEEK | MSG_DONTWAIT);
    if (got <= 0) return false;
    return std::string_view(head.data(), static_cast<std::size_t>(got)).find("{\"id\":" + std::to_string(id) + ",") !=
           std::string_view::npos;
}

// A client that reads earns its socket the kernel's own room: once it has
// taken enough, a pause of its costs it no events while the socket can hold
// them. When the socket still holds bytes it held an idle limit before, the
// bound is back, and the client has to read as much again to lose it.
TEST(HttpSseEvent, AClientThatReadsGetsTheSocketsRoomUntilItStops) {
    LogLines log({"quorvex::http"});
    // Far longer than the stream takes to write events it finds waiting (back
    // to back, with no wait between them): only the test's pause outlasts it.
    constexpr auto kIdle = 1s;
    auto services = std::make_shared<http::Services>();
    services->limits.stream_stall_timeout = std::chrono::minutes(10);
    services->limits.stream_socket_room_after = 3 * 1024 * 1024;
    services->limits.stream_socket_idle = kIdle;
    services->limits.stream_lag_line_interval = 0ms;
    // One event per write: what the socket takes in, not how many events one
    // write gathers while the client's stream is slow to wake, decides how
    // many events a paused client gets.
    services->limits.stream_unsent_limit = 1;
    TestHttpServer server(http::build_routes(), services);
    // A small receive window: what the client's side holds while it pauses is a few KB.
    HttpClient client(server.port(), 4096);
    client.open_stream("/sse-event");
    HttpClient watcher(server.port());
    watcher.open_stream("/sse-event");
    ASSERT_TRUE(wait_for_receivers(2));

    // Events of about 16 KB (64 KB while the client earns its room), each sent
    // once the watcher (and the client, while it reads) has the one before.
    std::uint64_t next = kTestIdBase + 5000;
    const std::vector<std::uint8_t> payload(4000, 200);
    const std::vector<std::uint8_t> large_payload(16000, 200);
    const auto send = [&](int count, bool client_reads, const std::vector<std::uint8_t>& data) {
        for (int i = 0; i < count; ++i) {
            redis::sse_broadcast().send({next++, data});
            if (!watcher.read_stream_until("\n\n", 1, 5s).ends_with("]}\n\n")) return false;
            if (client_reads && !client.read_stream_until("\n\n", 1, 5s).ends_with("]}\n\n")) return false;
        }
        return true;
    };
    // `count` events sent while every thread of the server's runtime is held:
    // the paused client's stream finds them all waiting and writes them one
    // after the other, without a wait between. Done once the watcher has them
    // and the client's socket has the first.
    const auto send_while_paused = [&](int count) {
        const std::uint64_t first = next;
        {
            HeldRuntime held(test_io(), 4);
            if (!held.held()) return false;
            for (int i = 0; i < count; ++i) redis::sse_broadcast().send({next++, payload});
        }
        if (!watcher.read_stream_until("\n\n", static_cast<std::size_t>(count), 10s).ends_with("]}\n\n")) return false;
        return wait_until([&] { return holds_unread_event(client, first); }, 10s);
    };
    // What the client gets of `count` events from `first` on once it reads
    // again: how many came before the gap, and whether the 128 the broadcast
    // still held came after it, in order.
    const auto read_after_pause = [&](std::uint64_t first, int count) {
        const std::uint64_t last = first + static_cast<std::uint64_t>(count) - 1;
        client.read_stream_until("{\"id\":" + std::to_string(last) + ",", 1, 20s);
        const std::vector<std::uint64_t> ids = event_ids(client.read_stream_until("\n\n", 1, 5s));
        std::vector<std::uint64_t> paused;
        for (const auto id : ids) {
            if (id >= first) paused.push_back(id);
        }
        std::size_t before_gap = 0;
        while (before_gap < paused.size() && paused[before_gap] == first + before_gap) ++before_gap;
        bool last_held = paused.size() == before_gap + 128;
        for (std::size_t i = 0; last_held && i < 128; ++i) last_held = paused[before_gap + i] == last - 127 + i;
        return std::pair{before_gap, last_held};
    };

    // 50 events read as they come: 3.2 MB taken.
    const std::uint64_t first_read = next;
    ASSERT_TRUE(send(50, true, large_payload));
    EXPECT_EQ(event_ids(client.streamed()).size(), 50u);

    // It pauses: 20 events go into its socket, far beyond the 16 KB a stalled
    // stream's socket takes. After a pause longer than the idle limit the
    // socket is bounded again: of 150 more events, it takes only the one
    // that found it so.
    const std::uint64_t first_paused = next;
    ASSERT_TRUE(send_while_paused(20));
    // Timed from the write that reached the client's socket, which lifted the
    // bound or came right before the one that did.
    std::this_thread::sleep_for(std::chrono::milliseconds(kIdle) * 3 / 2);
    ASSERT_TRUE(send(150, false, payload));
    const auto [roomy_before_gap, roomy_last_held] = read_after_pause(first_paused, 170);
    EXPECT_EQ(roomy_before_gap, 21u) << "a socket whose client paused took in " << roomy_before_gap << " events";
    EXPECT_TRUE(roomy_last_held);

    // What it read since (2.4 MB) is less than the 3 MB that earns the room:
    // the same pause now finds the bound.
    const std::uint64_t second_pause = next;
    ASSERT_TRUE(send_while_paused(20));
    ASSERT_TRUE(send(150, false, payload));
    const auto [bounded_before_gap, bounded_last_held] = read_after_pause(second_pause, 170);
    EXPECT_GE(bounded_before_gap, 1u);
    EXPECT_LE(bounded_before_gap, 8u) << "a bounded socket took in " << bounded_before_gap << " events of 16 KB";
    EXPECT_TRUE(bounded_last_held);
    EXPECT_EQ(event_ids(client.streamed()).front(), first_read);
    EXPECT_EQ(log.matching("SSE stream lagged").size(), 2u) << testing::PrintToString(log.lines());
}

// A stream that loses events again and again says so at once the first time,
// then at most once an interval, with every event lost since its last line.
TEST(HttpSseEvent, LossesAreToldInOneLineAnIntervalWithAllLostSinceTheLast) {
    LogLines log({"quorvex::http"});
    util::Broadcast<redis::SseEvent> broadcast(redis::kSseBroadcastCapacity);
    auto strand = boost::asio::make_strand(test_io());
    HeldBackWriter writer(strand);
    // Far longer than the three rounds below take, on a loaded machine too.
    constexpr auto kInterval = 3s;
    auto stream = boost::asio::co_spawn(
        strand,
        http::sse_event_stream(broadcast.subscribe(), writer, 15s, http::ServerLimits{}.stream_unsent_limit, kInterval),
        boost::asio::use_future);

    // Each round: the stream's write waits while 200 events are sent, so that
    // 72 of them are gone from the broadcast when the write lets it go on; it
    // then takes the 128 held ones into its next write.
    broadcast.send({7, {0}});
    ASSERT_TRUE(wait_until([&] { return writer.begun.load() == 1; }, 5s));
    const auto first_loss = std::chrono::steady_clock::now();
    // By then the first line was told: a loss is told before the write that follows it begins.
    auto first_told = first_loss;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 200; ++i) broadcast.send({8, {static_cast<std::uint8_t>(i)}});
        writer.gate.try_send(boost::system::error_code(), true);
        ASSERT_TRUE(wait_until([&] { return writer.begun.load() == round + 2; }, 5s));
        if (round == 0) first_told = std::chrono::steady_clock::now();
    }
    // Three losses within the interval: only the first is told so far.
    ASSERT_LT(std::chrono::steady_clock::now() - first_loss, kInterval) << "the machine was too slow for this test";
    EXPECT_EQ(log.lines(), std::vector<std::string>{"warning quorvex::http: SSE stream lagged, skipped 72 messages"});

    // Past the interval, the next write that goes through tells the other two.
    std::this_thread::sleep_until(first_told + kInterval);
    writer.gate.try_send(boost::system::error_code(), true);
    broadcast.send({9, {0}});
    ASSERT_TRUE(wait_until([&] { return writer.begun.load() == 5; }, 5s));
    writer.gate.try_send(boost::system::error_code(), false);
    ASSERT_EQ(stream.wait_for(5s), std::future_status::ready);
    stream.get();
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"warning quorvex::http: SSE stream lagged, skipped 72 messages",
                                        "warning quorvex::http: SSE stream lagged, skipped 144 messages"}));
}

}  // namespace
}  // namespace quorvex::test
