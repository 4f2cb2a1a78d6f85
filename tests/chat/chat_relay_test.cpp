// The relay to listeners, with short waits where a listener stays silent: each listener is a real loopback
// connection registered in the writer table, answered by the test as a
// tracker would (through deliver_listener_reply). Printed lines are read from
// the process's own standard output and error.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "chat/chat_data_transfer.hpp"
#include "mac_table/loopback_device.hpp"
#include "parsers/tm7e.hpp"
#include "support/async_run.hpp"
#include "support/test_thread.hpp"
#include "support/wait_until.hpp"

namespace quorvex::chat {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using test::LoopbackDevice;
using test::run_async;

// Where a listener stays silent on purpose, its waits are short. Where the
// test's listener answers, the answer must never lose a race against the wait
// on a loaded machine: its wait is long, and only the silence costs time.
constexpr RelayTimes kShort{100ms, 500ms};
constexpr RelayTimes kAnswered{10s, 1s};
// Both in one run: long enough for the answers, short enough for the silences.
constexpr RelayTimes kMixed{1s, 500ms};
constexpr std::string_view kIdleLine =
    "\xE8\xB6\x85\xE6\x97\xB6\xEF\xBC\x9A"
    "5"
    "\xE7\xA7\x92\xE5\x86\x85\xE6\x9C\xAA\xE6\x94\xB6\xE5\x88\xB0"
    "AMR"
    "\xE5\xB8\xA7\xEF\xBC\x8C\xE6\x96\xAD\xE5\xBC\x80\xE8\xBF\x9E\xE6\x8E\xA5\n";

Bytes frame(std::uint8_t kind, std::uint32_t addr, Bytes payload) {
    return parsers::tm7e::generate_tm7e(kind, addr, payload);
}

std::size_t count(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What the process has written to `fd` so far while gtest captures it: the
// descriptor then points at the capture file, which is read from its start.
std::string captured_so_far(int fd) {
    std::ifstream in("/proc/self/fd/" + std::to_string(fd), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads one whole relay frame from the device; empty when none came.
Bytes read_frame(LoopbackDevice& device, std::chrono::milliseconds limit = 3s) {
    Bytes head = device.read(3, limit);
    if (head.size() < 3) return {};
    const std::size_t length = (std::size_t{head[1]} << 8) | head[2];  // the whole frame's
    if (length < 3) return {};
    Bytes rest = device.read(length - 3, limit);
    head.insert(head.end(), rest.begin(), rest.end());
    return head;
}

// The listener's side of a relay: reads each frame, notes it, and answers
// with what `answer` gives for it (0: no answer), until `frames` came or
// nothing comes for a while.
struct Responder {
    Responder(LoopbackDevice& device, std::function<std::uint8_t(const Bytes&)> answer, std::size_t frames)
        : worker([&device, answer, frames, this] {
              while (received.size() < frames) {
                  Bytes got = read_frame(device);
                  if (got.empty()) return;
                  received.push_back(got);
                  ++seen;
                  const std::uint8_t status = answer(got);
                  if (status != 0) run_async(deliver_listener_reply(device.peer(), status));
              }
          }) {}
    void join() { worker.join(); }
    std::vector<Bytes> received;  // read once the worker is joined
    std::atomic<std::size_t> seen{0};
    test::TestThread worker;
};

TEST(RelayFrame, FitsTheLengthFieldWithItsCommandByte) {
    const struct {
        std::uint8_t kind;
        std::size_t frame;
        bool fits;
    } cases[] = {{2, 65527, true}, {2, 65528, false}, {5, 65526, true}, {5, 65527, false}, {0x80, 0, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(relay_frame_fits(c.kind, c.frame), c.fits) << int(c.kind) << " " << c.frame;
        if (c.fits) {
            EXPECT_NO_THROW(frame(c.kind, 1, Bytes(c.frame + 1, 0x0D)));
        }
    }
}

TEST(SendToListener, AnswersDecideTheOutcome) {
    const struct {
        std::vector<std::uint8_t> answers;  // to each write, in order; missing: silent
        std::size_t writes;
        const char* error;  // nullptr: success
        RelayTimes times;
    } cases[] = {
        {{}, 3, "Timeout", kShort},
        {{1}, 1, nullptr, kAnswered},
        {{0, 0, 1}, 3, nullptr, kMixed},
        {{3}, 1, "Failed to open media player", kAnswered},
        {{4}, 1, "Invalid response", kAnswered},
        {{0xFF}, 1, "Invalid response", kAnswered},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.answers));
        LoopbackDevice device;
        std::size_t index = 0;
        Responder responder(
            device, [&](const Bytes&) { return index < c.answers.size() ? c.answers[index++] : std::uint8_t{0}; },
            c.writes);
        testing::internal::CaptureStdout();
        const auto started = std::chrono::steady_clock::now();
        auto result = run_async(send_to_listener({0x0C}, device.peer(), 0x0115, 2, c.times));
        const auto took = std::chrono::steady_clock::now() - started;
        const std::string out = testing::internal::GetCapturedStdout();
        responder.join();
        EXPECT_EQ(result.has_value(), c.error == nullptr);
        if (c.error) {
            EXPECT_EQ(result.error().message, c.error);
        }
        ASSERT_EQ(responder.received.size(), c.writes) << ::testing::PrintToString(responder.received);
        for (const auto& got : responder.received)
            EXPECT_EQ(got, (Bytes{0x7E, 0x00, 0x08, 0x02, 0x01, 0x15, 0x0C, 0xAA}));
        EXPECT_TRUE(device.read_anything(150ms).empty());
        EXPECT_EQ(out, "start transfer to " + device.peer_text() + "\n");
        // Unanswered: one second-long wait per write, the last one included.
        if (c.writes == 3 && c.error) {
            EXPECT_GE(took, 3 * c.times.answer);
        }
    }
}

// "Wait" pauses without writing the frame again, and a pause is not an
// attempt: three waits and then success take one write. The statuses queue up
// behind the send's one slot while it pauses.
TEST(SendToListener, WaitsThenSuccessWriteOnce) {
    LoopbackDevice device;
    test::TestThread listener([&] {
        ASSERT_FALSE(read_frame(device).empty());
        for (const std::uint8_t status : {2, 2, 2, 1}) run_async(deliver_listener_reply(device.peer(), status));
    });
    const auto started = std::chrono::steady_clock::now();
    // The first status must come within the first wait; each pause is as long.
    auto result = run_async(send_to_listener({0x0D, 0x0A, 1}, device.peer(), 7, 2, kMixed));
    const auto took = std::chrono::steady_clock::now() - started;
    listener.join();
    EXPECT_TRUE(result);
    EXPECT_GE(took, 3 * kMixed.answer);  // one pause per "wait"
    EXPECT_TRUE(device.read_anything(150ms).empty());
}

TEST(DeliverListenerReply, WithNobodyWaitingIsDropped) {
    LoopbackDevice device;
    run_async(deliver_listener_reply(device.peer(), 1));
    // A later send does not take the stale byte for its own answer.
    auto result = run_async(send_to_listener({0x0C}, device.peer(), 7, 2, RelayTimes{50ms, 500ms}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "Timeout");
}

// Runs one relay task and gives what it printed on standard output and error.
struct Printed {
    std::string out;
    std::string err;
};

TEST(TransferToListener, OpensRelaysEachFrameInOrderAndCloses) {
    LoopbackDevice device;
    Responder responder(
        device, [](const Bytes&) { return std::uint8_t{1}; }, 5);
    auto channel = std::make_shared<util::Broadcast<RelayItem>>(kTransferRoomItems);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    auto done = boost::asio::co_spawn(test::task_strand(),
                                      transfer_to_listener(device.peer(), 0x14, channel->subscribe(), 2, kAnswered),
                                      boost::asio::use_future);
    for (std::uint8_t i = 1; i <= 3; ++i) {
        channel->send(RelayItem{std::make_shared<const Bytes>(Bytes{0x0A, i, i})});
    }
    channel->send(RelayItem{});
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    Printed printed{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    responder.join();
    ASSERT_EQ(responder.received.size(), 5u);
    EXPECT_EQ(responder.received[0], frame(2, 0x14, {0x0C}));
    for (std::uint8_t i = 1; i <= 3; ++i) EXPECT_EQ(responder.received[i], frame(2, 0x14, {0x0D, 0x0A, i, i}));
    EXPECT_EQ(responder.received[4], frame(2, 0x14, {0x0E}));
    EXPECT_EQ(count(printed.out, "start transfer to " + device.peer_text() + "\n"), 5u);
    EXPECT_EQ(printed.err, "");
}

// A frame whose relay frame would overflow the length field is skipped; the
// talk goes on with the next one.
TEST(TransferToListener, FrameTooLongToRelayIsSkipped) {
    LoopbackDevice device;
    Responder responder(
        device, [](const Bytes&) { return std::uint8_t{1}; }, 3);
    auto channel = std::make_shared<util::Broadcast<RelayItem>>(kTransferRoomItems);
    testing::internal::CaptureStdout();
    auto done = boost::asio::co_spawn(test::task_strand(),
                                      transfer_to_listener(device.peer(), 0x14, channel->subscribe(), 2, kAnswered),
                                      boost::asio::use_future);
    Bytes longest(65528, 0x11);  // a whole frame's payload of the speaker
    longest[0] = 0x0A;
    channel->send(RelayItem{std::make_shared<const Bytes>(std::move(longest))});
    channel->send(RelayItem{std::make_shared<const Bytes>(Bytes{0x0A, 9})});
    channel->send(RelayItem{});
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    const std::string out = testing::internal::GetCapturedStdout();
    responder.join();
    ASSERT_EQ(responder.received.size(), 3u);
    EXPECT_EQ(responder.received[1], frame(2, 0x14, {0x0D, 0x0A, 9}));
    EXPECT_EQ(responder.received[2], frame(2, 0x14, {0x0E}));
    EXPECT_EQ(count(out, "start transfer to "), 3u);
}

TEST(TransferToListener, RefusedOpeningStopsAtOnceWithoutTheIdleLine) {
    LoopbackDevice device;
    Responder responder(
        device, [](const Bytes&) { return std::uint8_t{3}; }, 1);
    auto channel = std::make_shared<util::Broadcast<RelayItem>>(kTransferRoomItems);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run_async(transfer_to_listener(device.peer(), 0x14, channel->subscribe(), 2, kAnswered));
    Printed printed{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    EXPECT_EQ(count(printed.out, "start transfer to "), 1u);
    EXPECT_EQ(printed.err, "");
}

// No item for the idle wait: the line on standard error alone, and no 0x0E.
TEST(TransferToListener, IdleTalkEndsWithTheLineOnStandardError) {
    LoopbackDevice device;
    Responder responder(
        device, [](const Bytes&) { return std::uint8_t{1}; }, 1);
    auto channel = std::make_shared<util::Broadcast<RelayItem>>(kTransferRoomItems);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    run_async(transfer_to_listener(device.peer(), 0x14, channel->subscribe(), 2, kAnswered));
    const auto took = std::chrono::steady_clock::now() - started;
    Printed printed{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    responder.join();
    EXPECT_EQ(printed.err, kIdleLine);
    EXPECT_EQ(printed.out.find("\xE8\xB6\x85"), std::string::npos);
    EXPECT_GE(took, kAnswered.idle);
    EXPECT_TRUE(device.read_anything(100ms).empty());
}

// A second talk of the same key closes the first room: its listener relays
// what was queued, then runs out its pass; the new room's listener starts fresh.
TEST(StartTransferRoom, ReplacedRoomsListenersFinishQueuedFramesThenTimeOut) {
    LoopbackDevice first;
    LoopbackDevice second;
    std::atomic<bool> release{false};
    // The first listener holds its answer to 0x0C until both frames are queued.
    Responder first_side(
        first,
        [&](const Bytes& got) {
            if (got[6] == 0x0C) {
                while (!release) std::this_thread::sleep_for(5ms);
            }
            return std::uint8_t{1};
        },
        3);
    Responder second_side(
        second, [](const Bytes&) { return std::uint8_t{1}; }, 3);
    const TransferKey key = room_key(31);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    start_transfer_room(test::test_io().get_executor(), key,
                        std::make_shared<util::Broadcast<RelayItem>>(kTransferRoomItems), {{first.peer(), 0x21}}, 2,
                        kAnswered);
    forward_audio_frame(key, {0x0A, 1});
    forward_audio_frame(key, {0x0A, 2});
    start_transfer_room(test::test_io().get_executor(), key,
                        std::make_shared<util::Broadcast<RelayItem>>(kTransferRoomItems), {{second.peer(), 0x22}}, 2,
                        kAnswered);
    forward_audio_frame(key, {0x0A, 3});
    end_transfer_room(key);
    release = true;
    first_side.join();
    second_side.join();
    // The first listener's task ends with the line, once its pass has run out.
    EXPECT_TRUE(test::wait_until([] { return captured_so_far(STDERR_FILENO).find(kIdleLine) != std::string::npos; }))
        << captured_so_far(STDERR_FILENO);
    Printed printed{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    ASSERT_EQ(first_side.received.size(), 3u);
    EXPECT_EQ(first_side.received[1], frame(2, 0x21, {0x0D, 0x0A, 1}));
    EXPECT_EQ(first_side.received[2], frame(2, 0x21, {0x0D, 0x0A, 2}));
    EXPECT_TRUE(first.read_anything(100ms).empty());  // no 0x0E for the closed room
    ASSERT_EQ(second_side.received.size(), 3u);
    EXPECT_EQ(second_side.received[1], frame(2, 0x22, {0x0D, 0x0A, 3}));
    EXPECT_EQ(second_side.received[2], frame(2, 0x22, {0x0E}));
    EXPECT_EQ(printed.err, kIdleLine);
}

// A listener stuck on one frame while the speaker runs more than the room holds
// lags: the frames after are not relayed and the pass runs out.
TEST(TransferToListener, LaggedReceiverEndsAtTheEndOfItsPass) {
    LoopbackDevice device;
    Responder responder(
        device, [](const Bytes& got) { return got[6] == 0x0C ? std::uint8_t{1} : std::uint8_t{0}; }, 4);
    auto channel = std::make_shared<util::Broadcast<RelayItem>>(kTransferRoomItems);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    auto done = boost::asio::co_spawn(test::task_strand(),
                                      transfer_to_listener(device.peer(), 0x14, channel->subscribe(), 2, kMixed),
                                      boost::asio::use_future);
    channel->send(RelayItem{std::make_shared<const Bytes>(Bytes{0x0A, 0})});
    // Once the listener is on the first frame, more than the room holds.
    while (responder.seen < 2) std::this_thread::sleep_for(1ms);
    for (int i = 1; i < 200; ++i) channel->send(RelayItem{std::make_shared<const Bytes>(Bytes{0x0A, std::uint8_t(i)})});
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    Printed printed{testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    responder.join();
    // 0x0C, then the first frame three times; nothing after the lag.
    ASSERT_EQ(responder.received.size(), 4u);
    for (int i = 1; i < 4; ++i) EXPECT_EQ(responder.received[i], frame(2, 0x14, {0x0D, 0x0A, 0}));
    EXPECT_TRUE(device.read_anything(100ms).empty());
    EXPECT_EQ(printed.err, kIdleLine);
}

}  // namespace
}  // namespace quorvex::chat
