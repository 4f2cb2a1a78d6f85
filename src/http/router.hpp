#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "redis/ops.hpp"

// The HTTP API's request and answer types and the route table: exact paths,
// one-segment parameters (`:mac`, `:id`), several methods per path.
namespace quorvex::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

using Method = bhttp::verb;

// What the handlers reach besides the request. The start-up hands in the
// process's store; tests hand in a store of their own.
struct Services {
    std::function<redis::Store()> store;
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
    struct Segment {
        std::string text;
        bool parameter = false;
    };
    struct PathRoutes {
        std::string pattern;
        std::vector<Segment> segments;
        std::vector<std::pair<Method, Handler>> methods;
    };

    // The path that `path` matches, literal segments winning over parameters,
    // with the parameter texts.
    const PathRoutes* match(std::string_view path, std::vector<std::string>& params) const;

    std::vector<PathRoutes> paths_;
    std::vector<std::pair<Method, std::string>> order_;
};

// The `allow` value of a path: its methods in registration order, HEAD right after GET.
std::string allow_header(const std::vector<Method>& methods);

}  // namespace quorvex::http
