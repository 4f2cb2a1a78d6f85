#include "http/server.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <spdlog/spdlog.h>

#include "http/routes.hpp"
#include "util/log.hpp"

namespace quorvex::http {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr auto& logger = util::log::logger<"quorvex::http">;

// Pieces of a streamed body go out as HTTP/1.1 chunks; an HTTP/1.0 client
// gets them raw and the connection's end marks the body's end.
class SocketBodyWriter final : public BodyWriter {
public:
    SocketBodyWriter(tcp::socket& socket, bool chunked) : socket_(socket), chunked_(chunked) {}

    asio::awaitable<bool> write(std::string piece) override {
        if (failed_) co_return false;
        if (piece.empty()) co_return true;  // an empty chunk would end the body
        boost::system::error_code ec;
        if (chunked_) {
            const auto chunk = bhttp::make_chunk(asio::buffer(piece));
            auto [write_ec, written] = co_await asio::async_write(socket_, chunk, kUseTuple);
            ec = write_ec;
        } else {
            const auto bytes = asio::buffer(piece);
            auto [write_ec, written] = co_await asio::async_write(socket_, bytes, kUseTuple);
            ec = write_ec;
        }
        if (ec) failed_ = true;
        co_return !failed_;
    }

    asio::awaitable<bool> finish() {
        if (failed_) co_return false;
        if (!chunked_) co_return true;
        const auto last = bhttp::make_chunk_last();
        auto [ec, written] = co_await asio::async_write(socket_, last, kUseTuple);
        co_return !ec;
    }

private:
    tcp::socket& socket_;
    bool chunked_;
    bool failed_ = false;
};

bool expects_continue(const bhttp::request<bhttp::string_body>& head) {
    const auto expect = head.find(bhttp::field::expect);
    if (expect == head.end()) return false;
    std::string value(expect->value());
    for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return value == "100-continue";
}

void split_target(Request& request) {
    const std::string_view target = request.message.target();
    const auto question = target.find('?');
    request.path = std::string(target.substr(0, question));
    request.has_query = question != std::string_view::npos;
    if (request.has_query) request.query = std::string(target.substr(question + 1));
}

// Writes one answer; false when the connection cannot go on.
asio::awaitable<bool> write_answer(tcp::socket& socket, Response& response, unsigned version, bool head_only,
                                   bool keep_alive) {
    auto& message = response.message;
    message.version(version);
    if (response.stream) {
        const bool chunked = version >= 11;
        // The body runs until the stream ends; an HTTP/1.0 client can only see its end as the close.
        message.keep_alive(keep_alive && chunked);
        message.chunked(chunked);
        message.body().clear();
        bhttp::response_serializer<bhttp::string_body> serializer(message);
        auto [ec, written] = co_await bhttp::async_write_header(socket, serializer, kUseTuple);
        if (ec) co_return false;
        if (head_only) co_return message.keep_alive();
        SocketBodyWriter writer(socket, chunked);
        co_await response.stream(writer);
        const bool finished = co_await writer.finish();
        co_return finished&& message.keep_alive();
    }
    message.keep_alive(keep_alive);
    if (response.shared_body) {
        message.body().clear();
        message.content_length(response.shared_body->size());
        bhttp::response_serializer<bhttp::string_body> serializer(message);
        auto [ec, written] = co_await bhttp::async_write_header(socket, serializer, kUseTuple);
        if (ec || head_only) co_return !ec && keep_alive;
        auto body = asio::buffer(*response.shared_body);
        auto [body_ec, body_written] = co_await asio::async_write(socket, body, kUseTuple);
        co_return !body_ec && keep_alive;
    }
    message.prepare_payload();
    if (head_only) {
        bhttp::response_serializer<bhttp::string_body> serializer(message);
        auto [ec, written] = co_await bhttp::async_write_header(socket, serializer, kUseTuple);
        co_return !ec && keep_alive;
    }
    auto [ec, written] = co_await bhttp::async_write(socket, message, kUseTuple);
    co_return !ec && keep_alive;
}

// After refusing a body that is still arriving: closing at once would make the
// kernel answer the unread bytes with a reset, which can destroy the refusal
// before the client reads it. So the sending side is shut, and what the client
// still sends is read and dropped for a bounded time and amount.
asio::awaitable<void> linger(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    constexpr std::size_t kLingerBytes = 4 * kBodyLimit;
    constexpr auto kLingerTime = std::chrono::seconds(2);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    asio::steady_timer timer(socket.get_executor(), kLingerTime);
    std::array<char, 16384> sink;
    const auto space = asio::buffer(sink);
    std::size_t dropped = 0;
    while (dropped < kLingerBytes) {
        auto read = socket.async_read_some(space, kUseTuple);
        auto expired = timer.async_wait(kUseTuple);
        auto first = co_await (std::move(read) || std::move(expired));
        if (first.index() == 1) break;
        auto [ec, n] = std::get<0>(first);
        if (ec) break;
        dropped += n;
    }
}

asio::awaitable<void> serve_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                       std::shared_ptr<const Services> services) {
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    boost::beast::flat_buffer buffer;
    for (;;) {
        bhttp::request_parser<bhttp::string_body> parser;
        // The length announced in the head is judged below; a chunked body is cut at the limit while read.
        parser.body_limit(boost::none);
        auto [head_ec, head_bytes] = co_await bhttp::async_read_header(socket, buffer, parser, kUseTuple);
        if (head_ec) break;  // the client closed, or sent a head that does not read

        bool too_large = parser.content_length() && *parser.content_length() > kBodyLimit;
        if (!too_large) {
            if (expects_continue(parser.get())) {
                static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
                const auto bytes = asio::buffer(kContinue);
                auto [ec, written] = co_await asio::async_write(socket, bytes, kUseTuple);
                if (ec) break;
            }
            parser.body_limit(kBodyLimit);
            auto [body_ec, body_bytes] = co_await bhttp::async_read(socket, buffer, parser, kUseTuple);
            if (body_ec == bhttp::error::body_limit)
                too_large = true;
            else if (body_ec)
                break;
        }

        Request request;
        request.message = parser.release();
        request.body_too_large = too_large;
        request.services = services.get();
        if (too_large) request.message.body().clear();
        split_target(request);

        Response response = co_await answer(*router, request);
        // What is left of a refused body is still on the wire: the connection cannot carry another request.
        const bool keep_alive = request.message.keep_alive() && !too_large;
        const bool go_on = co_await write_answer(socket, response, request.message.version(),
                                                 request.method() == Method::head, keep_alive);
        if (!go_on) {
            if (too_large) co_await linger(socket);
            break;
        }
    }
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

// A lasting shortage (descriptors, buffers) makes accept fail at once again;
// a pause keeps the loop from spinning until some are released.
bool is_resource_shortage(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
    std::uint16_t port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return port;
}

util::Error bind_error(const boost::system::error_code& ec) { return util::make_error(ec.message()); }

}  // namespace

Response cors_preflight_answer() {
    Response response = empty_answer(bhttp::status::ok);
    response.message.set(bhttp::field::access_control_allow_methods, "*");
    response.message.set(bhttp::field::access_control_allow_headers, "*");
    return response;
}

void apply_cors(Response& response) {
    auto& message = response.message;
    message.set(bhttp::field::access_control_allow_origin, "*");
    message.insert(bhttp::field::vary, kCorsVary);
}

asio::awaitable<Response> answer(const Router& router, Request& request) {
    if (request.method() == Method::options) {
        Response preflight = cors_preflight_answer();
        apply_cors(preflight);
        co_return preflight;
    }
    Response response = co_await router.dispatch(request);
    apply_cors(response);
    co_return response;
}

asio::awaitable<util::Result<HttpListener>> bind_http_listener(std::string address) {
    const auto executor = co_await asio::this_coro::executor;
    std::vector<tcp::endpoint> endpoints;

    // An IP address and port as they stand ("0.0.0.0:7200", "[::1]:7200").
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return util::make_error("invalid socket address");
    std::string host = address.substr(0, colon);
    const std::string port_text = address.substr(colon + 1);
    const auto port = parse_port(port_text);
    if (!port) co_return util::make_error("invalid port value");
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

    boost::system::error_code parse_ec;
    const auto ip = asio::ip::make_address(host, parse_ec);
    if (!parse_ec) {
        endpoints.emplace_back(ip, *port);
    } else {
        tcp::resolver resolver(executor);
        auto [resolve_ec, results] = co_await resolver.async_resolve(host, port_text, kUseTuple);
        if (resolve_ec) co_return util::make_error(resolve_ec.message());
        for (const auto& entry : results) endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty()) co_return util::make_error("could not resolve to any address");

    boost::system::error_code last_ec;
    for (const auto& endpoint : endpoints) {
        auto acceptor = std::make_unique<tcp::acceptor>(executor);
        boost::system::error_code ec;
        acceptor->open(endpoint.protocol(), ec);
        // A restarted server may bind over connections of its predecessor that are still closing.
        if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) acceptor->bind(endpoint, ec);
        if (!ec) acceptor->listen(tcp::socket::max_listen_connections, ec);
        if (!ec) co_return HttpListener{std::move(acceptor)};
        last_ec = ec;
    }
    co_return bind_error(last_ec);
}

asio::awaitable<util::Result<void>> serve(HttpListener listener, std::shared_ptr<const Router> router,
                                          std::shared_ptr<const Services> services) {
    auto& acceptor = *listener.acceptor;
    const auto executor = acceptor.get_executor();
    for (;;) {
        // Each connection's task runs on a strand of its own over the shared runtime.
        auto strand = asio::make_strand(executor);
        auto [ec, socket] = co_await acceptor.async_accept(strand, kUseTuple);
        if (ec) {
            if (!acceptor.is_open()) co_return util::make_error(ec.message());
            logger().debug("accept error: {}", ec.message());
            if (is_resource_shortage(ec)) {
                asio::steady_timer pause(executor, std::chrono::seconds(1));
                co_await pause.async_wait(kUseTuple);
            }
            continue;
        }
        asio::co_spawn(strand, serve_connection(std::move(socket), router, services), asio::detached);
    }
}

asio::awaitable<util::Result<void>> run_http_server(std::string port_text, std::shared_ptr<const Router> router,
                                                    std::shared_ptr<const Services> services) {
    const std::string address = "0.0.0.0:" + port_text;
    auto bind = bind_http_listener(address);
    auto listener = co_await std::move(bind);
    if (!listener) co_return std::move(listener).error();
    logger().info("HTTP Server listening on {}", address);
    auto serving = serve(std::move(*listener), std::move(router), std::move(services));
    co_return co_await std::move(serving);
}

asio::awaitable<util::Result<void>> start_http_server(redis::Store store, std::string port_text) {
    auto router = std::make_shared<const Router>(build_routes());
    auto services = std::make_shared<Services>();
    services->store = [store] { return store; };
    auto run = run_http_server(std::move(port_text), std::move(router), std::move(services));
    co_return co_await std::move(run);
}

}  // namespace quorvex::http
