// Events: the handler registry, delivery to the broadcast and the handlers,
// and publishing on the event channel.
#include "redis/events.hpp"

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"

namespace quorvex::redis {
namespace {

using test::run_async;

// Handlers are plain functions: they note their calls here.
struct Calls {
    // The handlers and the test both touch seen, so every access takes this lock.
    std::mutex mutex;
    std::vector<std::string> seen;
};
// A function-local static gives one record for the whole process, built on first use.
Calls& calls() {
    static Calls instance;
    return instance;
}
// Records the handler name followed by each byte in decimal, such as "a 1 2" for bytes 1 and 2, so
// one string compares both the call and its data.
void note(const char* name, std::span<const std::uint8_t> data) {
    std::string line = name;
    for (auto byte : data) {
        line += ' ';
        line += std::to_string(byte);
    }
    std::lock_guard lock(calls().mutex);
    calls().seen.push_back(line);
}
void handler_a(std::span<const std::uint8_t> data) { note("a", data); }
void handler_b(std::span<const std::uint8_t> data) { note("b", data); }
// Returns everything recorded so far and leaves the record empty, so each check sees only the
// calls since the previous one.
std::vector<std::string> take_calls() {
    std::lock_guard lock(calls().mutex);
    return std::exchange(calls().seen, {});
}

// Each test registers under its own event name, so handlers registered by other tests never answer
// its events.
constexpr std::uint64_t kTwice = db::event_id("ev-two");
constexpr std::uint64_t kOnce = db::event_id("ev-one");

// Builds the JSON an event arrives as; data is spliced in as raw JSON, so payload(5, "[1,2]")
// gives {"id":5,"data":[1,2]}.
std::string payload(std::uint64_t id, const char* data) {
    return R"({"id":)" + std::to_string(id) + R"(,"data":)" + data + "}";
}

TEST(EventHandlers, EveryRegistrationIsCalledInOrderWithTheEventsBytes) {
    // The registry only grows: registered once per test process, whatever the repeats.
    [[maybe_unused]] static const bool registered = [] {
        register_handler(kTwice, handler_a);
        register_handler(kTwice, handler_b);
        register_handler(kTwice, handler_a);
        register_handler(kOnce, handler_b);
        return true;
    }();
    // Clears calls left over from earlier tests.
    take_calls();

    deliver_event(payload(kTwice, "[1,2]"));
    // A handler registered twice is called twice, in registration order.
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"a 1 2", "b 1 2", "a 1 2"}));
    deliver_event(payload(kOnce, "[]"));
    EXPECT_EQ(take_calls(), std::vector<std::string>{"b"});
    // An id with no handler calls nothing and raises no error.
    deliver_event(payload(db::event_id("ev-non"), "[9]"));
    EXPECT_TRUE(take_calls().empty());
}

TEST(EventDelivery, ReachesTheBroadcastAndHandlersAlike) {
    [[maybe_unused]] static const bool registered = (register_handler(db::event_id("ev-brd"), handler_a), true);
    take_calls();
    auto receiver = sse_broadcast().subscribe();
    test::LogLines log({"quorvex::redis"});

    deliver_event(payload(db::event_id("ev-brd"), "[255,0]"));
    // The broadcast receives events whether or not a handler exists.
    deliver_event(payload(7, "[3]"));  // no handler: still on the stream
    EXPECT_EQ(take_calls(), std::vector<std::string>{"a 255 0"});
    // Each item must come off the receiver as an SseEvent, in delivery order, with its id and data
    // unchanged.
    const std::vector<util::RecvResult<db::SendEventItem>> expected{db::SendEventItem{db::event_id("ev-brd"), {255, 0}},
                                                                    db::SendEventItem{7, {3}}};
    for (const auto& want : expected) {
        auto got = receiver.try_receive();
        ASSERT_TRUE(got.has_value());
        auto* item = std::get_if<SseEvent>(&*got);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->id, std::get<db::SendEventItem>(want).id);
        EXPECT_EQ(item->data, std::get<db::SendEventItem>(want).data);
    }
    // Delivery with a live reader logs nothing.
    EXPECT_TRUE(log.lines().empty());
}

TEST(EventDelivery, WithoutStreamClientsTheFailedSendIsLoggedOnceAndHandlersStillRun) {
    // No reader may be left open by another test, since the log lines depend on the broadcast
    // having none.
    ASSERT_EQ(sse_broadcast().receiver_count(), 0u) << "an event-stream reader of another test is still open";
    [[maybe_unused]] static const bool registered = (register_handler(db::event_id("ev-nob"), handler_b), true);
    take_calls();
    const std::string closed_line = "error quorvex::redis: Failed to send event to sse: channel closed";
    // A stream that comes and goes: what follows is a new absence of streams.
    { auto passing = sse_broadcast().subscribe(); }
    test::LogLines log({"quorvex::redis"});
    for (int i = 0; i < 3; ++i) deliver_event(payload(db::event_id("ev-nob"), "[4]"));
    // Three failed sends give a single log line, since the failure is logged once per stretch
    // without readers, while handlers still run for every event.
    EXPECT_EQ(log.lines(), std::vector<std::string>{closed_line});
    EXPECT_EQ(take_calls(), (std::vector<std::string>{"b 4", "b 4", "b 4"}));

    // The last stream goes again: one more line, again only one.
    {
        auto stream = sse_broadcast().subscribe();
        deliver_event(payload(db::event_id("ev-nob"), "[5]"));
        EXPECT_TRUE(stream.try_receive().has_value());
    }
    // Once the reader above closes, the next failed send starts a new stretch and logs once more.
    for (int i = 0; i < 3; ++i) deliver_event(payload(db::event_id("ev-nob"), "[6]"));
    EXPECT_EQ(log.lines(), (std::vector<std::string>{closed_line, closed_line}));
}

TEST(EventDelivery, PayloadsThatAreNoEventAreDroppedSilently) {
    [[maybe_unused]] static const bool registered = (register_handler(db::event_id("ev-bad"), handler_a), true);
    take_calls();
    auto receiver = sse_broadcast().subscribe();
    test::LogLines log({"quorvex::redis"});
    const std::uint64_t id = db::event_id("ev-bad");
    // Each text is wrong in one way: a missing field, a byte outside 0..255, an id of 2^64, data
    // given as a string, text that is not JSON, or JSON followed by extra text.
    const std::string cases[] = {
        R"({"id":)" + std::to_string(id) + "}",  // data missing
        R"({"data":[1]})",                       // id missing
        payload(id, "[256]"),                    // not a byte
        payload(id, "[-1]"),
        R"({"id":18446744073709551616,"data":[]})",  // id out of range
        payload(id, "\"AQI=\""),                     // data as text
        "not json",
        "",
        payload(id, "[1]") + " trailing",
    };
    for (const auto& text : cases) deliver_event(text);
    EXPECT_TRUE(take_calls().empty());
    // An invalid payload reaches neither the handlers nor the broadcast, and nothing is logged.
    EXPECT_FALSE(receiver.try_receive().has_value());
    EXPECT_TRUE(log.lines().empty());
}

// What the channel carries is checked end to end with the message loop.
TEST(EventPublishing, FailureIsLoggedAsTheErrorsOwnText) {
    // Renaming PUBLISH to an empty name disables the command, so publishing gets an error reply
    // from the server.
    test::RedisServer refusing(test::RedisServerOptions::with_args({"--rename-command", "PUBLISH", "\"\""}));
    RedisPool refusing_pool{RedisManager{refusing.url()}, 2};
    test::LogLines log({"quorvex::redis"});
    run_async(publish_event(Store{refusing_pool, "qt"}, db::SendEventItem{7, {1, 2}}));
    // The connection's own debug lines aside.
    const auto lines = log.matching("error ");
    ASSERT_EQ(lines.size(), 1u) << testing::PrintToString(log.lines());
    // rfind at position 0 tests that the line starts with the server's error text.
    EXPECT_EQ(lines[0].rfind("error quorvex::redis: ERR unknown command 'PUBLISH'", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace quorvex::redis
