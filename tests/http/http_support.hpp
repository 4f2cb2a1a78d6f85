#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/server.hpp"
#include "redis/client/pool.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"

// A server of the tests on a loopback port of the system's choosing, and a
// plain HTTP/1.1 client for it.
namespace quorvex::test {

namespace bhttp = boost::beast::http;
using tcp = boost::asio::ip::tcp;

// Where a test server's handlers send their Redis commands: a pool of the
// test's own redis-server under a namespace of the test's choosing.
inline std::shared_ptr<const http::Services> services_for(std::string redis_url, std::string ns) {
    auto pool = std::make_shared<redis::RedisPool>(redis::RedisManager{std::move(redis_url)}, 4);
    auto services = std::make_shared<http::Services>();
    services->store = [pool, ns = std::move(ns)] { return redis::Store{*pool, ns}; };
    return services;
}

class TestHttpServer {
public:
    explicit TestHttpServer(http::Router router,
                            std::shared_ptr<const http::Services> services = std::make_shared<const http::Services>())
        : strand_(boost::asio::make_strand(test_io())) {
        auto listener = run_async(http::bind_http_listener("127.0.0.1:0"));
        if (!listener) throw std::runtime_error("cannot bind: " + listener.error().message);
        port_ = listener->acceptor->local_endpoint().port();
        auto shared_router = std::make_shared<const http::Router>(std::move(router));
        done_ = boost::asio::co_spawn(strand_, http::serve(std::move(*listener), shared_router, std::move(services)),
                                      boost::asio::bind_cancellation_slot(stop_.slot(), boost::asio::use_future));
    }
    ~TestHttpServer() {
        boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
        done_.wait_for(std::chrono::seconds(5));
    }
    TestHttpServer(const TestHttpServer&) = delete;
    TestHttpServer& operator=(const TestHttpServer&) = delete;

    std::uint16_t port() const { return port_; }

private:
    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::cancellation_signal stop_;
    std::future<util::Result<void>> done_;
    std::uint16_t port_ = 0;
};

struct Answer {
    unsigned status = 0;
    bhttp::fields headers;
    std::string body;
    bool keep_alive = true;

    std::string header(bhttp::field name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string("<absent>") : std::string(found->value());
    }
    std::string header(std::string_view name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string("<absent>") : std::string(found->value());
    }
};

// One keep-alive connection; every read gives up after five seconds.
class HttpClient {
public:
    explicit HttpClient(std::uint16_t port, int receive_buffer = 0) : socket_(io_) {
        socket_.open(tcp::v4());
        if (receive_buffer > 0) socket_.set_option(boost::asio::socket_base::receive_buffer_size(receive_buffer));
        timeval limit{5, 0};
        ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        socket_.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    }

    Answer request(bhttp::verb method, std::string target, std::string body = {},
                   std::vector<std::pair<std::string, std::string>> headers = {}) {
        bhttp::request<bhttp::string_body> message(method, target, 11);
        message.set(bhttp::field::host, "127.0.0.1");
        for (auto& [name, value] : headers) message.set(name, value);
        message.body() = std::move(body);
        if (!message.body().empty() || method == bhttp::verb::post || method == bhttp::verb::put) {
            message.prepare_payload();
        }
        bhttp::write(socket_, message);
        return read_answer(method == bhttp::verb::head);
    }

    // Sends bytes as they are, such as a request written by hand.
    void send_raw(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

    Answer read_answer(bool head = false) {
        bhttp::response_parser<bhttp::string_body> parser;
        parser.skip(head);
        parser.body_limit(64 * 1024 * 1024);
        bhttp::read(socket_, buffer_, parser);
        Answer answer;
        auto& message = parser.get();
        answer.status = message.result_int();
        answer.headers = message.base();
        answer.body = message.body();
        answer.keep_alive = message.keep_alive();
        return answer;
    }

    // Reads the head of a streamed answer; its body then comes through read_stream.
    Answer open_stream(std::string target) {
        bhttp::request<bhttp::string_body> message(bhttp::verb::get, target, 11);
        message.set(bhttp::field::host, "127.0.0.1");
        bhttp::write(socket_, message);
        stream_parser_.emplace();
        stream_parser_->body_limit(boost::none);
        on_chunk_ = [this](std::uint64_t, std::string_view data, boost::system::error_code&) {
            pending_.append(data);
            return data.size();
        };
        stream_parser_->on_chunk_body(on_chunk_);
        bhttp::read_header(socket_, buffer_, *stream_parser_);
        Answer answer;
        answer.status = stream_parser_->get().result_int();
        answer.headers = stream_parser_->get().base();
        return answer;
    }

    // The stream's body text received so far plus at least one more piece;
    // empty when nothing came within the read time-out or the stream ended.
    std::string read_stream() {
        boost::system::error_code ec;
        bhttp::read_some(socket_, buffer_, *stream_parser_, ec);
        return std::exchange(pending_, std::string());
    }

    // Reads the stream until `text` occurs `count` times in what arrives from
    // now on, or `limit` passes; gives all the stream gave so far (not a copy:
    // a test that reads a long stream piece by piece would spend its time
    // copying what came before).
    const std::string& read_stream_until(std::string_view text, std::size_t count = 1,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::size_t scan_from = streamed_.size();
        std::size_t seen = 0;
        while (seen < count && std::chrono::steady_clock::now() < deadline) {
            std::string more = read_stream();
            if (more.empty() && stream_parser_->is_done()) break;
            streamed_ += more;
            // Only the new text, and the end of the old that a match may straddle, is looked at.
            const std::size_t from = scan_from >= text.size() ? scan_from - text.size() + 1 : 0;
            const std::size_t window_start = std::min(from, scan_from);
            seen += occurrences(std::string_view(streamed_).substr(window_start), text) -
                    occurrences(std::string_view(streamed_).substr(window_start, scan_from - window_start), text);
            scan_from = streamed_.size();
        }
        return streamed_;
    }

    const std::string& streamed() const { return streamed_; }

    static std::size_t occurrences(std::string_view haystack, std::string_view needle) {
        std::size_t count = 0;
        for (auto at = haystack.find(needle); at != std::string_view::npos; at = haystack.find(needle, at + 1)) ++count;
        return count;
    }

    // Whether the server closed the connection (a read gives end of file at once).
    bool closed_by_server() {
        char byte;
        boost::system::error_code ec;
        socket_.read_some(boost::asio::buffer(&byte, 1), ec);
        return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
    }

    // Tells the server that this client sends no more; it may still read.
    void half_close() { socket_.shutdown(tcp::socket::shutdown_send); }
    // Leaves at once with a reset, as a client that is gone for good.
    void reset() {
        socket_.set_option(boost::asio::socket_base::linger(true, 0));
        socket_.close();
    }

    tcp::socket& socket() { return socket_; }

private:
    boost::asio::io_context io_;
    tcp::socket socket_;
    boost::beast::flat_buffer buffer_;
    std::optional<bhttp::response_parser<bhttp::string_body>> stream_parser_;
    std::string streamed_;
    std::string pending_;
    std::function<std::size_t(std::uint64_t, std::string_view, boost::system::error_code&)> on_chunk_;
};

// Whether the Redis server holds a client's command back (while paused).
inline bool redis_holds_a_command(RedisServer& redis) {
    return redis.cli({"CLIENT", "LIST"}).find("flags=b") != std::string::npos;
}

// One route whose Redis command the store refuses (an ACL taking the command
// from the default user): the route answers 500 with no body after exactly
// one error line naming the refusal. The command is given back afterwards.
struct RefusedCommand {
    const char* command;
    bhttp::verb method;
    const char* target;
    const char* body;
};

inline void expect_500_after_one_error_line(RedisServer& redis, HttpClient& client,
                                            std::span<const RefusedCommand> cases) {
    const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        redis.cli({"ACL", "SETUSER", "default", std::string("-") + c.command});
        LogLines log({"quorvex::http"});
        Answer answer = client.request(c.method, c.target, c.body, *c.body ? json : decltype(json){});
        EXPECT_EQ(answer.status, 500u);
        EXPECT_EQ(answer.body, "");
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_THAT(lines[0], ::testing::StartsWith("error quorvex::http: "));
        EXPECT_THAT(lines[0], ::testing::HasSubstr("NOPERM"));
        redis.cli({"ACL", "SETUSER", "default", std::string("+") + c.command});
    }
}

}  // namespace quorvex::test
