#pragma once

#include <chrono>

#include "db/structs.hpp"
#include "redis/events.hpp"
#include "http/router.hpp"
#include "util/broadcast.hpp"

// The route table of the HTTP API, and the handlers of the routes that live in
// this module. A route joins the table when its handler exists.
namespace quorvex::http {

// Every built route, registered in the order of the API's route table.
Router build_routes();

// POST /send-event: publishes the body's event on the event channel of the namespace.
asio::awaitable<Response> post_send_event(Request& request);

// GET /sse-event: the event stream of this process's event broadcast.
asio::awaitable<Response> get_sse_event(Request& request);

// The body of one event stream: each event's text ("data: " + the event's
// JSON + an empty line), the events waiting gathered into one write of the
// broadcast's own texts, the comment ":\n\n" whenever the stream has been
// quiet for `keep_alive_interval`, a warning when the receiver fell behind
// (at most one per `lag_line_interval`, with every event lost since the last).
// At most about `unsent_limit` bytes are taken from the broadcast per write;
// a write that waits holds its events by reference. Ends when the client is
// gone, the broadcast closes or the awaiting side cancels it. Runs on a
// strand (the connection's or one of the streams' runtime).
asio::awaitable<void> sse_event_stream(
    util::BroadcastReceiver<redis::SseEvent> receiver, BodyWriter& out,
    std::chrono::milliseconds keep_alive_interval = ServerLimits{}.sse_keep_alive,
    std::size_t unsent_limit = ServerLimits{}.stream_unsent_limit,
    std::chrono::milliseconds lag_line_interval = ServerLimits{}.stream_lag_line_interval);

// GET /dfu/4g: the firmware image of the 4G trackers.
asio::awaitable<Response> get_dfu_4g(Request& request);

}  // namespace quorvex::http
