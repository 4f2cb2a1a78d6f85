#include "redis/events.hpp"

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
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

constexpr std::string_view kKeepAlive = ":\n\n";

using EventReceiver = util::BroadcastReceiver<redis::SseEvent>;

constexpr auto& logger = util::log::logger<"quorvex::http">;

// Wakes the stream's wait on the receiver once the stream has been quiet for
// the keep-alive interval. Waiting on the receiver takes nothing from it, so
// the wake can never make the stream drop an event. Runs on the stream's
// strand; outlives the stream only as a handler that finds it ended.
struct KeepAliveTimer : std::enable_shared_from_this<KeepAliveTimer> {
    KeepAliveTimer(const asio::any_io_executor& executor, EventReceiver& receiver, std::chrono::milliseconds interval)
        : timer(executor), receiver(receiver), interval(interval) {}

    void arm() {
        if (armed || ended) return;
        armed = true;
        timer.expires_at(quiet_until);
        timer.async_wait([self = shared_from_this()](const boost::system::error_code&) {
            self->armed = false;
            if (self->ended) return;
            if (std::chrono::steady_clock::now() < self->quiet_until) {
                self->arm();
                return;
            }
            self->receiver.wake();
        });
    }

    void end() {
        ended = true;
        timer.cancel();
    }

    asio::steady_timer timer;
    EventReceiver& receiver;  // touched only while `ended` is false
    std::chrono::milliseconds interval;
    std::chrono::steady_clock::time_point quiet_until = std::chrono::steady_clock::now() + interval;
    bool armed = false;
    bool ended = false;
};

// Runs `stream` on `strand` (another runtime's) and completes on the caller's
// executor once it has ended, with its exception if it threw. A cancellation
// of the caller reaches the stream on its strand. co_spawn alone would hand the
// cancellation over through a pointer into the caller's slot, which a stream
// that ends by itself at that moment leaves dangling; here the signal lives in
// state both sides share, and is emitted on the stream's strand only while the
// stream runs.
struct CrossingState {
    asio::cancellation_signal signal;  // touched on the stream's strand only
    bool done = false;                 // on the stream's strand only
};

template <class Token>
auto run_elsewhere(asio::strand<asio::any_io_executor> strand, asio::awaitable<void> stream, Token&& token) {
    return asio::async_initiate<Token, void(std::exception_ptr)>(
        [](auto handler, asio::strand<asio::any_io_executor> strand, asio::awaitable<void> stream) {
            auto state = std::make_shared<CrossingState>();
            auto caller_slot = asio::get_associated_cancellation_slot(handler);
            if (caller_slot.is_connected()) {
                caller_slot.assign([state, strand](asio::cancellation_type type) {
                    asio::post(strand, [state, type] {
                        if (!state->done) state->signal.emit(type);
                    });
                });
            }
            auto caller = asio::get_associated_executor(handler);
            auto work = asio::prefer(caller, asio::execution::outstanding_work.tracked);
            asio::co_spawn(
                strand, std::move(stream),
                asio::bind_cancellation_slot(
                    state->signal.slot(), [state, handler = std::move(handler), caller = std::move(caller),
                                           work = std::move(work)](std::exception_ptr error) mutable {
                        state->done = true;
                        // The caller's slot is cleared where it is emitted: on the caller's executor.
                        asio::dispatch(caller, [handler = std::move(handler), error, work = std::move(work)]() mutable {
                            auto slot = asio::get_associated_cancellation_slot(handler);
                            if (slot.is_connected()) slot.clear();
                            std::move(handler)(error);
                        });
                    }));
        },
        token, std::move(strand), std::move(stream));
}

}  // namespace

asio::awaitable<void> sse_event_stream(EventReceiver receiver, BodyWriter& out,
                                       std::chrono::milliseconds keep_alive_interval, std::size_t unsent_limit,
                                       std::chrono::milliseconds lag_line_interval) {
    const auto executor = co_await asio::this_coro::executor;
    auto keep_alive = std::make_shared<KeepAliveTimer>(executor, receiver, keep_alive_interval);
    struct EndTimer {
        KeepAliveTimer& timer;
        ~EndTimer() { timer.end(); }
    } end_timer{*keep_alive};

    // Kept from write to write: the next write's buffers, the events they
    // come from, and the events a write that waits still has to send.
    std::vector<asio::const_buffer> pieces;
    std::vector<const std::shared_ptr<const std::string>*> texts;
    std::vector<std::shared_ptr<const std::string>> held;
    const auto gather = [&pieces, &texts](const redis::SseEvent& event) {
        pieces.push_back(asio::buffer(*event.text));
        texts.push_back(&event.text);
        return event.text->size();
    };
    // A client that reads in fits and starts loses events each time it comes
    // back to its socket: a line each time would flood the log with one
    // stream's trouble. The first loss is told at once, later ones with the
    // next line once the interval has passed.
    std::uint64_t lost_untold = 0;
    auto next_lag_line = std::chrono::steady_clock::time_point::min();
    const auto tell_losses = [&](std::chrono::steady_clock::time_point now) {
        if (lost_untold == 0 || now < next_lag_line) return;
        logger().warn("SSE stream lagged, skipped {} messages", lost_untold);
        lost_untold = 0;
        next_lag_line = now + lag_line_interval;
    };
    for (;;) {
        // What the receiver holds, up to the unsent limit, goes out as one
        // write gathered from the broadcast's own texts: under load one
        // wake-up and one write carry many events, and a slow client catches
        // up faster. The write begins while the broadcast still holds the
        // events for this stream, so what the socket takes at once costs no
        // reference; what it leaves, the stream keeps by reference (never a
        // copy) until it is sent. Past the limit the stream leaves the rest in
        // the broadcast, where it is lost for this stream alone once newer
        // events overwrite it.
        pieces.clear();
        texts.clear();
        BodyWriter::Begun begun;
        const auto begin_write = [&](const util::Taken&) {
            if (pieces.empty()) return;
            begun = out.begin_write(pieces);
            if (!begun.ok || begun.done) return;
            std::size_t end = 0;
            for (const auto* text : texts) {
                end += (*text)->size();
                if (end > begun.sent) held.push_back(*text);
            }
        };
        const util::Taken taken = receiver.take(gather, unsent_limit, begin_write);
        if (taken.missed > 0) {
            lost_untold += taken.missed;
            tell_losses(std::chrono::steady_clock::now());
            continue;
        }
        if (taken.values > 0) {
            if (!begun.ok) co_return;  // the client went away
            if (!begun.done) {
                auto rest = out.finish_write();
                const bool written = co_await std::move(rest);
                held.clear();
                if (!written) co_return;
            }
            const auto now = std::chrono::steady_clock::now();
            keep_alive->quiet_until = now + keep_alive_interval;
            tell_losses(now);
            continue;  // more may have come meanwhile
        }
        if (taken.closed) co_return;  // the broadcast is closed: the body ends after what came before
        if (std::chrono::steady_clock::now() >= keep_alive->quiet_until) {
            auto write = out.write(std::string(kKeepAlive));
            const bool written = co_await std::move(write);
            if (!written) co_return;
            const auto now = std::chrono::steady_clock::now();
            keep_alive->quiet_until = now + keep_alive_interval;
            tell_losses(now);
            continue;
        }
        keep_alive->arm();
        auto wait = receiver.wait();
        co_await std::move(wait);
    }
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

asio::awaitable<Response> get_sse_event(Request& request) {
    // Subscribed now, before the answer goes out: the stream gets every event sent from here on.
    // (Held through a shared pointer only because an answer's body function must be copyable.)
    auto subscription = std::make_shared<std::optional<util::BroadcastReceiver<redis::SseEvent>>>(redis::sse_broadcast().subscribe());
    Response response = empty_answer(bhttp::status::ok);
    response.message.set(bhttp::field::content_type, "text/event-stream");
    response.message.set(bhttp::field::cache_control, "no-cache");
    const ServerLimits& limits = request.services->limits;
    response.stream = [subscription, keep_alive = limits.sse_keep_alive, unsent_limit = limits.stream_unsent_limit,
                       lag_line_interval = limits.stream_lag_line_interval,
                       runtime = request.services->stream_executor](BodyWriter& out) -> asio::awaitable<void> {
        auto stream = sse_event_stream(std::move(**subscription), out, keep_alive, unsent_limit, lag_line_interval);
        if (!runtime) return stream;
        // On a strand of the streams' runtime; the connection awaits its end,
        // and its cancellation (the client went away) reaches the stream there.
        return run_elsewhere(asio::make_strand(runtime), std::move(stream), asio::use_awaitable);
    };
    co_return response;
}

}  // namespace quorvex::http
