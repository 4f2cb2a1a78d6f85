// What hostile or broken clients can do to the HTTP server: nothing one
// connection sends or fails to send ends the server or holds it.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "redis/events.hpp"
#include "support/log_lines.hpp"
#include "support/wait_until.hpp"

namespace quorvex::test {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<const http::Services> services_with(http::ServerLimits limits) {
    auto services = std::make_shared<http::Services>();
    services->limits = limits;
    return services;
}

// The answer to bytes sent as they are, and whether the server closed after it.
struct RawAnswer {
    Answer answer;
    bool closed = false;
};

RawAnswer send_raw_request(std::uint16_t port, std::string_view bytes) {
    HttpClient client(port);
    client.send_raw(bytes);
    RawAnswer raw;
    raw.answer = client.read_answer();
    raw.closed = client.closed_by_server();
    return raw;
}

TEST(HttpHardening, AChunkedTrailerOfAHugeFieldIsRefusedAndTheServerGoesOn) {
    LogLines log({"quorvex::http"});
    TestHttpServer server(http::build_routes());
    // Beast throws from the body read on a trailer field of 65,534 bytes or more.
    std::string request =
        "POST /send-event HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Big: ";
    request.append(70000, 'a');
    request += "\r\n\r\n";
    const RawAnswer raw = send_raw_request(server.port(), request);
    EXPECT_EQ(raw.answer.status, 400u);
    EXPECT_EQ(raw.answer.body, "");
    EXPECT_FALSE(raw.answer.keep_alive);
    EXPECT_TRUE(raw.closed);

    HttpClient other(server.port());
    EXPECT_EQ(other.request(bhttp::verb::get, "/no-such-path").status, 404u);
}

TEST(HttpHardening, BytesTheParserRefusesGet400WithAnEmptyBodyAndTheClose) {
    TestHttpServer server(http::build_routes());
    const std::string cases[] = {
        "NOT HTTP AT ALL\r\n\r\n",
        "GET /sse-event HTTP/1.1\r\nHost: x\r\nA header without colon\r\n\r\n",
        "GET / HTTP/9.9\r\n\r\n",
        // Smuggling: a length and a chunked coding on one request.
        "POST /send-event HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "POST /send-event HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcd",
        "POST /send-event HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
        "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n",
    };
    for (const auto& bytes : cases) {
        const RawAnswer raw = send_raw_request(server.port(), bytes);
        EXPECT_EQ(raw.answer.status, 400u) << bytes.substr(0, 60);
        EXPECT_EQ(raw.answer.body, "") << bytes.substr(0, 60);
        EXPECT_EQ(raw.answer.header(bhttp::field::connection), "close") << bytes.substr(0, 60);
        EXPECT_TRUE(raw.closed) << bytes.substr(0, 60);
    }
}

TEST(HttpHardening, ConnectionsThatSendTooSlowlyOrNothingAreClosed) {
    http::ServerLimits limits;
    limits.head_timeout = 300ms;
    limits.body_timeout = 300ms;
    limits.idle_timeout = 600ms;
    TestHttpServer server(http::build_routes(), services_with(limits));

    HttpClient silent(server.port());
    HttpClient half_head(server.port());
    half_head.send_raw("GET /no-such-path HTTP/1.1\r\nHo");
    HttpClient half_body(server.port());
    half_body.send_raw("POST /send-event HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"id\"");
    HttpClient idle(server.port());
    EXPECT_EQ(idle.request(bhttp::verb::get, "/no-such-path").status, 404u);
    const auto idle_since = std::chrono::steady_clock::now();

    for (HttpClient* client : {&silent, &half_head, &half_body}) EXPECT_TRUE(client->closed_by_server());
    EXPECT_TRUE(idle.closed_by_server());
    // Kept for the idle limit, not the head limit.
    EXPECT_GE(std::chrono::steady_clock::now() - idle_since, 550ms);

    // A head that keeps trickling in is still bound by the head limit.
    HttpClient trickle(server.port());
    const std::string head = "GET /no-such-path HTTP/1.1\r\nHost: x\r\n";
    boost::system::error_code ec;
    for (std::size_t i = 0; i < head.size() && !ec; ++i) {
        boost::asio::write(trickle.socket(), boost::asio::buffer(head.data() + i, 1), ec);
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(ec || trickle.closed_by_server());
}

TEST(HttpHardening, AnEventStreamOutlivesTheTimeLimitsOnceStarted) {
    http::ServerLimits limits;
    limits.head_timeout = 200ms;
    limits.idle_timeout = 200ms;
    limits.body_timeout = 200ms;
    limits.sse_keep_alive = 700ms;
    TestHttpServer server(http::build_routes(), services_with(limits));
    HttpClient stream(server.port());
    EXPECT_EQ(stream.open_stream("/sse-event").status, 200u);
    EXPECT_EQ(stream.read_stream_until(":\n\n", 2, 5s), ":\n\n:\n\n");
}

TEST(HttpHardening, AboveTheCapNewConnectionsAreClosedAndTheOpenOnesServed) {
    LogLines log({"quorvex::http"});
    http::ServerLimits limits;
    limits.max_connections = 2;
    TestHttpServer server(http::build_routes(), services_with(limits));
    HttpClient first(server.port());
    HttpClient second(server.port());
    EXPECT_EQ(first.request(bhttp::verb::get, "/no-such-path").status, 404u);
    EXPECT_EQ(second.request(bhttp::verb::get, "/no-such-path").status, 404u);
    {
        HttpClient third(server.port());
        EXPECT_TRUE(third.closed_by_server());
    }
    EXPECT_EQ(first.request(bhttp::verb::get, "/no-such-path").status, 404u);
    EXPECT_EQ(log.matching("new connections are closed").size(), 1u);
    // Once one ends, a new one is served again.
    second.socket().close();
    ASSERT_TRUE(wait_until([&] {
        HttpClient again(server.port());
        again.send_raw("GET /no-such-path HTTP/1.1\r\nHost: x\r\n\r\n");
        boost::system::error_code ec;
        char byte;
        again.socket().read_some(boost::asio::buffer(&byte, 1), ec);
        return !ec;
    }));
}

TEST(HttpHardening, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit lowered = before;
    lowered.rlim_cur = std::min<rlim_t>(before.rlim_max, 512);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    const std::size_t limit = http::raise_descriptor_limit();
    rlimit after{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
    EXPECT_EQ(after.rlim_cur, before.rlim_max == RLIM_INFINITY ? after.rlim_cur : before.rlim_max);
    EXPECT_EQ(limit, static_cast<std::size_t>(after.rlim_cur));
    EXPECT_EQ(http::connection_cap({}), limit - http::kDescriptorReserve);
}

TEST(HttpHardening, ARequestWhoseClientIsGoneIsCancelled) {
    static std::atomic<int> started{0};
    static std::atomic<int> cancelled{0};
    http::Router router;
    router.route(http::Method::get, "/slow", [](http::Request&) -> boost::asio::awaitable<http::Response> {
        ++started;
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30s);
        auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) ++cancelled;
        co_return http::empty_answer(bhttp::status::ok);
    });
    TestHttpServer server(std::move(router));
    {
        HttpClient client(server.port());
        client.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
        ASSERT_TRUE(wait_until([] { return started.load() == 1; }));
    }
    EXPECT_TRUE(wait_until([] { return cancelled.load() == 1; }, 5s));
}

TEST(HttpHardening, AStreamWhoseReaderStopsIsBoundedThenClosed) {
    LogLines log({"quorvex::http"});
    http::ServerLimits limits;
    limits.stream_stall_timeout = 500ms;
    limits.stream_unsent_limit = 64 * 1024;
    TestHttpServer server(http::build_routes(), services_with(limits));
    ASSERT_TRUE(wait_until([] { return redis::sse_broadcast().receiver_count() == 0; }));
    HttpClient stalled(server.port(), 4096);
    stalled.open_stream("/sse-event");
    ASSERT_EQ(redis::sse_broadcast().receiver_count(), 1u);
    // Events of 20 KB, faster than the stalled client takes any: its socket
    // fills, its stream stops taking events, and after the stall limit the
    // server closes it.
    const std::vector<std::uint8_t> payload(5000, 200);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_until(
        [&] {
            redis::sse_broadcast().send({0x7E57000000ull, payload});
            return redis::sse_broadcast().receiver_count() == 0;
        },
        10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(log.matching("closing an event stream").size(), 1u);
}

}  // namespace
}  // namespace quorvex::test
