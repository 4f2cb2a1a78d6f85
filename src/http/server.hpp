#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/readers.hpp"
#include "http/router.hpp"
#include "util/descriptors.hpp"
#include "util/result.hpp"

// The HTTP API's server: HTTP/1.1 with keep-alive over plain TCP, one task per
// connection on the shared runtime, every answer passed through the
// cross-origin layer, then the router, the readers and the handlers.
namespace quorvex::http {

// The `vary` value of every answer.
inline constexpr std::string_view kCorsVary = "origin, access-control-request-method, access-control-request-headers";

// The cross-origin layer's own answer to OPTIONS: 200, empty body, the three "*" headers.
Response cors_preflight_answer();
// Adds `access-control-allow-origin` "*" (replacing one the answer has) and appends the `vary` value.
void apply_cors(Response& response);

// The answer to one request: OPTIONS by the cross-origin layer, the rest by the router.
asio::awaitable<Response> answer(const Router& router, Request& request);

// A bound listener, before it serves.
struct HttpListener {
    std::unique_ptr<asio::ip::tcp::acceptor> acceptor;
};

// Resolves the address text as host and port and binds the first address that
// binds. Errors: "invalid port value", the look-up's error, "could not resolve
// to any address", or the last bind error.
asio::awaitable<util::Result<HttpListener>> bind_http_listener(std::string address);

// Descriptors kept out of the HTTP connection cap for the store, history and
// broker sockets and the process's own files.
using util::kDescriptorReserve;

// Raises the soft limit of open descriptors to the hard limit; gives the limit now in force.
using util::raise_descriptor_limit;

// How many connections are served at once: `limits.max_connections`, or the
// descriptor limit less the reserve.
std::size_t connection_cap(const ServerLimits& limits);

// Accepts connections for ever, each served on a task of its own, within the
// time limits of `services->limits`; above the connection cap, or with every
// place of `budget` taken (the places it shares with the device listener;
// none: a budget of the cap alone), a new connection is closed at once.
// Accept errors and anything a connection throws end only that connection;
// bytes that are no request get 400 and the close. A client's end of file
// after its request still gets the answer; of a client gone for good, a read
// is cancelled and a write runs to its end unanswered. An answer the client
// takes nothing of for the stall limit resets its connection.
asio::awaitable<util::Result<void>> serve(HttpListener listener, std::shared_ptr<const Router> router,
                                          std::shared_ptr<const Services> services,
                                          std::shared_ptr<util::ConnectionBudget> budget = nullptr);

// Binds "0.0.0.0:" + `port_text`, logs the listening line with that text,
// serves `router` for ever. Returns only an error.
asio::awaitable<util::Result<void>> run_http_server(std::string port_text, std::shared_ptr<const Router> router,
                                                    std::shared_ptr<const Services> services,
                                                    std::shared_ptr<util::ConnectionBudget> budget = nullptr);

// The start-up's last step: the route table of build_routes() on `port_text`,
// served with the process's store; the event streams run on `stream_executor`
// when one is given, and the connections count against `budget` when one is.
asio::awaitable<util::Result<void>> start_http_server(redis::Store store, std::string port_text,
                                                      asio::any_io_executor stream_executor = {},
                                                      std::shared_ptr<util::ConnectionBudget> budget = nullptr);

}  // namespace quorvex::http
