#pragma once

#include <cstdint>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "db/clickhouse.hpp"
#include "http/route_path.hpp"
#include "redis/ops.hpp"

// The HTTP API's request and answer types and the route table: exact paths,
// one-segment parameters (`:mac`, `:id`), several methods per path.
namespace quorvex::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

using Method = bhttp::verb;

// Time limits and bounds of the server's connections. Tests shorten them.
struct ServerLimits {
    // A request head must arrive whole within this, counted from the
    // connection's start or from the first byte after an earlier answer.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(60);
    // A body that receives nothing for this long ends its connection.
    std::chrono::milliseconds body_timeout = std::chrono::seconds(60);
    // A kept-alive connection waits this long for the next request.
    std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
    // The event stream's comment after this long without an event.
    std::chrono::milliseconds sse_keep_alive = std::chrono::seconds(15);
    // An event stream whose socket takes nothing for this long is closed.
    std::chrono::milliseconds stream_stall_timeout = std::chrono::seconds(30);
    // Any other answer whose socket takes nothing for this long loses its connection.
    std::chrono::milliseconds answer_stall_timeout = std::chrono::seconds(60);
    // What one event stream takes from the broadcast before its socket has sent it.
    std::size_t stream_unsent_limit = 1024 * 1024;
    // What an event stream's socket takes in beyond what has gone out on the
    // wire while its client has not shown that it reads, or has fallen
    // behind; past it the stream waits on its socket and takes no more events.
    // Small: when thousands of streams whose clients read nothing are woken
    // at once, each copies an event or two before it waits.
    std::size_t stream_socket_unsent = 16 * 1024;
    // A client that took this much since its stream's socket was bounded
    // reads: the bound is lifted once the socket fills.
    std::size_t stream_socket_room_after = 1024 * 1024;
    // A stream whose socket is not bounded is bounded again when its socket
    // still holds bytes it held this long ago.
    std::chrono::milliseconds stream_socket_idle = std::chrono::milliseconds(200);
    // An event stream that keeps losing events says so in one line a minute at most.
    std::chrono::milliseconds stream_lag_line_interval = std::chrono::minutes(1);
    // Connections served at once; above it a new one is closed on accept.
    // 0: the descriptor limit less a reserve for the store and broker sockets.
    std::size_t max_connections = 0;
};

// What the handlers reach besides the request. The start-up hands in the
// process's store; tests hand in a store of their own.
struct Services {
    std::function<redis::Store()> store;
    // The history store's client, null when the database URI names none.
    std::function<const db::ClickHouseClient*()> clickhouse = db::clickhouse_client;
    // Where the event streams run; none: on their connection's strand. A
    // round of a thousand stream writes queued on the runtime that reads the
    // sockets holds up every request and every reply from the store behind it.
    asio::any_io_executor stream_executor;

    ServerLimits limits;
};

struct Request {
    bhttp::request<bhttp::string_body> message;
    std::string path;   // the request target's path, still percent-encoded
    std::string query;  // the text after '?', still percent-encoded, without the '?'
    bool has_query = false;
    // The texts of the route's parameter segments, in path order.
    std::vector<std::string> params;
    // The body was larger than the server takes; what was read of it is not kept.
    bool body_too_large = false;
    // Why the body could not be read (a broken chunk, an early end); empty
    // when it was. What was read of it is not kept.
    std::string body_unreadable;
    const Services* services = nullptr;

    Method method() const { return message.method(); }
    redis::Store store() const { return services->store(); }
};

// Writes the pieces of a streamed body as they are produced.
class BodyWriter {
public:
    virtual ~BodyWriter() = default;
    // False once the client is gone; the stream should end then.
    virtual asio::awaitable<bool> write(std::string piece) = 0;

    // What begin_write did with a piece.
    struct Begun {
        bool ok = true;        // false: the client is gone
        bool done = true;      // the whole piece went out
        std::size_t sent = 0;  // bytes of the piece's buffers sent, the writer's own framing not counted
    };
    // One piece gathered from `buffers`, which stay the caller's: sends what
    // the client takes at once, without waiting. Unless that was all,
    // finish_write sends the rest, and the buffers' bytes from `sent` on must
    // stay as they are until it has. (This default copies the piece and
    // sends it with write().)
    virtual Begun begin_write(std::span<const asio::const_buffer> buffers);
    virtual asio::awaitable<bool> finish_write();

private:
    std::string gathered_;
};

using StreamBody = std::function<asio::awaitable<void>(BodyWriter&)>;

struct Response {
    bhttp::response<bhttp::string_body> message;
    // Set for a body that is sent piece by piece after the head (the event
    // stream); `message.body()` is unused then.
    StreamBody stream;
    // Set for a body that a process-wide table holds (the firmware image): it
    // is written from there, not copied; `message.body()` is unused then.
    std::shared_ptr<const std::vector<std::uint8_t>> shared_body;
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

// An answer with a status and an empty body.
Response empty_answer(bhttp::status status);

class Router {
public:
    // Adds one method on one path. A path that does not begin with '/', a
    // parameter segment without a name, or a method given twice on one path is
    // a programming error (std::logic_error).
    void route(Method method, std::string_view path, Handler handler);

    // The answer of the route, or the router's own: 404 with an empty body for
    // a path without a route, 405 with an `allow` header for a method the path
    // lacks. HEAD runs the GET handler; leaving out the body is the writer's work.
    asio::awaitable<Response> dispatch(Request& request) const;

    // Every method and path pattern, in registration order.
    const std::vector<std::pair<Method, std::string>>& routes() const { return order_; }

private:
    struct PathRoutes {
        std::vector<std::pair<Method, Handler>> methods;
    };

    std::vector<PathPattern> patterns_;
    std::vector<PathRoutes> paths_;  // beside patterns_, one for each
    std::vector<std::pair<Method, std::string>> order_;
};

// The `allow` value of a path: its methods in registration order, HEAD right after GET.
std::string allow_header(const std::vector<Method>& methods);

}  // namespace quorvex::http
