#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "db/structs.hpp"
#include "redis/ops.hpp"
#include "util/broadcast.hpp"

// Events: the in-process broadcast that feeds every event-stream client, the
// registry of in-process handlers by event id, and the road an event takes
// through the Redis channel so that every process of the namespace sees it.
namespace quorvex::redis {

namespace asio = boost::asio;

// A plain function, stateless, given the event's data bytes.
using EventHandler = void (*)(std::span<const std::uint8_t> data);

inline constexpr std::size_t kSseBroadcastCapacity = 100;  // held as 128
// The event streams are woken at most this often: under a stream of events
// each wake-up and each socket write then carry several events, not one.
inline constexpr std::chrono::microseconds kSseWakeInterval{4000};
inline constexpr std::string_view kSendEventChannel = "quorvex_send_evnt";

// An event as it travels to the event streams: the item and its stream text
// ("data: " + the item's JSON + an empty line), written once when the event
// enters the broadcast. Every stream writes the text from there; a stream
// whose socket cannot take it at once keeps a reference until it has, never a
// copy: thousands of slow streams then hold one text, not one each.
struct SseEvent : db::SendEventItem {
    SseEvent(db::SendEventItem item);  // NOLINT(google-explicit-constructor): every item enters this way
    SseEvent(std::uint64_t id, std::vector<std::uint8_t> data);
    std::shared_ptr<const std::string> text;
};

// SSE_BROADCAST: created on first use, lives until the process ends.
util::Broadcast<SseEvent>& sse_broadcast();

// EVENT_HANDLERS: appends `handler` to the list of `id`; a handler registered
// twice is called twice.
void register_handler(std::uint64_t id, EventHandler handler);

// Starts publish_event for the item on `executor` and returns.
void send_event(asio::any_io_executor executor, Store store, db::SendEventItem item);

// Publishes the item's JSON on the event channel; a failure is logged with the error's text, except a
// time-out, which the client tells once per stall.
asio::awaitable<void> publish_event(Store store, db::SendEventItem item);

// One message of the event channel: to the broadcast, then to the id's handlers
// in registration order. A payload that does not read is dropped silently.
// With no stream to send to, "Failed to send event to sse: channel closed" is
// logged once for each time the streams are all gone, not once per event.
void deliver_event(std::string_view payload);

}  // namespace quorvex::redis
