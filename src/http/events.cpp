#include "redis/events.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <spdlog/spdlog.h>

#include "db/structs.hpp"
#include "http/readers.hpp"
#include "http/routes.hpp"
#include "redis/ops.hpp"
#include "util/broadcast.hpp"
#include "util/log.hpp"

namespace quorvex::http {

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kKeepAlive = ":\n\n";
// Under load a stream takes what the receiver holds in one go and writes it in
// one piece: fewer writes, and a slow client catches up faster.
constexpr std::size_t kBatchLimit = 64;

using EventReceiver = util::BroadcastReceiver<db::SendEventItem>;
using EventResult = util::RecvResult<db::SendEventItem>;

// One stream's two parts, both on the connection's strand: the writer waits
// on the receiver and writes events; the ticker writes the keep-alive when the
// stream has been quiet for the interval. Waiting on the receiver is never
// raced against a timer, so no event can be taken and then dropped by a
// time-out. Only one of them writes at a time.
struct StreamState {
    StreamState(const asio::any_io_executor& executor, BodyWriter& out, std::chrono::milliseconds interval)
        : out(out), ticker(executor), turn(executor), keep_alive_interval(interval) {}

    BodyWriter& out;  // touched only while `ended` is false
    asio::steady_timer ticker;
    asio::steady_timer turn;  // the writer waits here while the ticker writes
    std::chrono::milliseconds keep_alive_interval;
    std::chrono::steady_clock::time_point quiet_until = std::chrono::steady_clock::now() + keep_alive_interval;
    bool writing = false;
    bool client_gone = false;
    bool ended = false;
    // Ends the writer's wait on the receiver when the ticker finds the client gone.
    asio::cancellation_signal stop_writer;
};

constexpr auto& logger = util::log::logger<"quorvex::http">;

void append_event_text(std::string& out, const db::SendEventItem& item) {
    out += "data: ";
    out += db::write_send_event_item(item);
    out += "\n\n";
}

asio::awaitable<void> keep_alive_ticker(std::shared_ptr<StreamState> state) {
    while (!state->ended) {
        state->ticker.expires_at(state->quiet_until);
        auto wait = state->ticker.async_wait(kUseTuple);
        co_await std::move(wait);
        if (state->ended) co_return;
        const auto now = std::chrono::steady_clock::now();
        // Not quiet: the writer sent something meanwhile, or is sending now.
        if (now < state->quiet_until) continue;
        state->quiet_until = now + state->keep_alive_interval;
        if (state->writing) continue;
        state->writing = true;
        auto write = state->out.write(std::string(kKeepAlive));
        const bool written = co_await std::move(write);
        state->writing = false;
        state->turn.cancel();
        if (!written) {
            state->client_gone = true;
            state->stop_writer.emit(asio::cancellation_type::terminal);
            co_return;
        }
    }
}

// Waits until the ticker is not writing.
asio::awaitable<void> take_turn(StreamState& state) {
    while (state.writing) {
        state.turn.expires_at(std::chrono::steady_clock::time_point::max());
        auto wait = state.turn.async_wait(kUseTuple);
        co_await std::move(wait);
    }
}

asio::awaitable<void> write_events(std::shared_ptr<StreamState> state, EventReceiver& receiver) {
    bool closed = false;
    while (!closed && !state->client_gone) {
        auto next = receiver.receive();
        EventResult first = co_await std::move(next);
        std::string piece;
        std::optional<EventResult> result(std::move(first));
        for (std::size_t taken = 0; result && !closed;) {
            if (auto* item = std::get_if<db::SendEventItem>(&*result)) {
                append_event_text(piece, *item);
            } else if (auto* lagged = std::get_if<util::Lagged>(&*result)) {
                logger().warn("SSE stream lagged, skipped {} messages", lagged->missed);
            } else {
                closed = true;  // the broadcast is closed: the body ends after what came before
                break;
            }
            if (++taken == kBatchLimit) break;
            result = receiver.try_receive();
        }
        if (piece.empty()) continue;
        co_await take_turn(*state);
        if (state->client_gone) break;
        state->writing = true;
        auto write = state->out.write(std::move(piece));
        const bool written = co_await std::move(write);
        state->writing = false;
        if (!written) break;  // the client went away
        state->quiet_until = std::chrono::steady_clock::now() + state->keep_alive_interval;
    }
}

}  // namespace

asio::awaitable<void> sse_event_stream(EventReceiver receiver, BodyWriter& out,
                                       std::chrono::milliseconds keep_alive_interval) {
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<StreamState>(executor, out, keep_alive_interval);
    asio::co_spawn(executor, keep_alive_ticker(state), asio::detached);
    try {
        auto writer = asio::co_spawn(executor, write_events(state, receiver),
                                     asio::bind_cancellation_slot(state->stop_writer.slot(), asio::use_awaitable));
        co_await std::move(writer);
    } catch (const boost::system::system_error&) {
        // Stopped by the ticker: the client is gone.
    }
    // The ticker may be writing; the body's end must not overlap its write.
    co_await take_turn(*state);
    state->ended = true;
    state->ticker.cancel();
    // The receiver goes with this frame, which unsubscribes the stream.
}

asio::awaitable<Response> post_send_event(Request& request) {
    auto item = read_json_body<db::SendEventItem>(request);
    if (!item) co_return std::move(item).rejection();
    std::string text = db::write_send_event_item(*item);
    auto publish = redis::redis_publish(request.store(), std::string(redis::kSendEventChannel), std::move(text));
    auto published = co_await std::move(publish);
    // Redis's count of receivers is not looked at: an event no process hears is still sent.
    if (!published) co_return internal_error(published.error());
    co_return no_content();
}

asio::awaitable<Response> get_sse_event(Request&) {
    // Subscribed now, before the answer goes out: the stream gets every event sent from here on.
    // (Held through a shared pointer only because an answer's body function must be copyable.)
    auto subscription = std::make_shared<std::optional<EventReceiver>>(redis::sse_broadcast().subscribe());
    Response response = empty_answer(bhttp::status::ok);
    response.message.set(bhttp::field::content_type, "text/event-stream");
    response.message.set(bhttp::field::cache_control, "no-cache");
    response.stream = [subscription](BodyWriter& out) {
        return sse_event_stream(std::move(**subscription), out, kSseKeepAlive);
    };
    co_return response;
}

}  // namespace quorvex::http
