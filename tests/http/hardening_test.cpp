// What hostile or broken clients can do to the HTTP server: nothing one
// connection sends or fails to send ends the server or holds it.

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "http/http_support.hpp"
#include "http/readers.hpp"
#include "http/routes.hpp"
#include "kq4g/ota.hpp"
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
    EXPECT_THAT(raw.answer.body, ::testing::StartsWith("Failed to buffer the request body: "));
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

// A whole head whose body does not read is answered by the body reader, as
// plain text that says why, and the connection ends after it.
TEST(HttpHardening, AnUnreadableBodyIsAnsweredWithItsReasonAndTheClose) {
    TestHttpServer server(http::build_routes());
    const std::string head = "POST /send-event HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n";
    const struct {
        const char* name;
        std::string bytes;
        bool half_close;  // the client then sends no more
        const char* reason;
    } cases[] = {
        {"chunk size of no hex digits", head + "Transfer-Encoding: chunked\r\n\r\nZZ\r\n", false, "bad chunk"},
        {"chunk without its line end", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}XX\r\n", false, "bad chunk"},
        {"body shorter than its length", head + "Content-Length: 12\r\n\r\n{\"id\":1", true, "partial message"},
        {"chunked body without its last chunk", head + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n", true,
         "partial message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpClient client(server.port());
        client.send_raw(c.bytes);
        if (c.half_close) client.half_close();
        const Answer answer = client.read_answer();
        EXPECT_EQ(answer.status, 400u);
        EXPECT_EQ(answer.body, std::string("Failed to buffer the request body: ") + c.reason);
        EXPECT_EQ(answer.header(bhttp::field::content_type), "text/plain; charset=utf-8");
        EXPECT_EQ(answer.header(bhttp::field::access_control_allow_origin), "*");
        EXPECT_FALSE(answer.keep_alive);
        EXPECT_TRUE(client.closed_by_server());
    }
    // A head cut short by the client's end is no request: nothing is answered.
    HttpClient cut(server.port());
    cut.send_raw("POST /send-event HTTP/1.1\r\nHost: x\r\nContent-Le");
    cut.half_close();
    EXPECT_TRUE(cut.closed_by_server());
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

TEST(HttpHardening, AReadWhoseClientIsGoneIsCancelled) {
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
    HttpClient client(server.port());
    client.send_raw("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(wait_until([] { return started.load() == 1; }));
    client.reset();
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

// A large answer: 16 MB, far more than the socket buffers of both ends hold.
constexpr std::size_t kLargeAnswer = 16 * 1024 * 1024;

// The API's routes and GET /large, which answers `size` bytes of text.
http::Router routes_with_a_large_answer(std::size_t size = kLargeAnswer) {
    http::Router router = http::build_routes();
    router.route(http::Method::get, "/large", [size](http::Request&) -> boost::asio::awaitable<http::Response> {
        co_return http::json_answer(std::string(size, 'x'));
    });
    return router;
}

// Reads what the server still sends until the connection ends; gives the
// byte count, or nothing when the connection is still open after the read
// time-out.
std::optional<std::size_t> bytes_until_the_end(HttpClient& client) {
    std::vector<char> chunk(64 * 1024);
    std::size_t received = 0;
    for (;;) {
        boost::system::error_code ec;
        received += client.socket().read_some(boost::asio::buffer(chunk), ec);
        if (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset) return received;
        if (ec) return std::nullopt;
    }
}

TEST(HttpHardening, AnAnswerThatIsNeverReadLosesItsConnection) {
    http::ServerLimits limits;
    limits.answer_stall_timeout = 300ms;
    TestHttpServer server(routes_with_a_large_answer(), services_with(limits));
    const std::string image(kLargeAnswer, '\x5A');
    kq4g::set_ota_image(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    // An answer of the server's own text, and the firmware image sent from the shared table.
    for (const char* target : {"/large", "/dfu/4g"}) {
        SCOPED_TRACE(target);
        LogLines log({"quorvex::http"});
        HttpClient stalled(server.port(), 4096);
        stalled.send_raw(std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
        EXPECT_TRUE(log.wait_for("took nothing of its answer", 1, 10s));
        // The connection is reset: what the client reads now ends well before the answer's end.
        const auto received = bytes_until_the_end(stalled);
        ASSERT_TRUE(received.has_value()) << "the connection is still open";
        EXPECT_LT(*received, kLargeAnswer);
    }
    kq4g::set_ota_image({});
    HttpClient other(server.port());
    EXPECT_EQ(other.request(bhttp::verb::get, "/no-such-path").status, 404u);
}

// The limit counts from the last byte the client took, not from the last byte
// that fitted into the socket: the kernel grows the send buffer of a client
// that reads nothing, so writes go on fitting bytes well after it stopped.
TEST(HttpHardening, AnAnswerThatIsNeverReadIsResetOnceTheStallLimitHasPassed) {
    constexpr std::chrono::milliseconds kLimit = 5s;
    http::ServerLimits limits;
    limits.answer_stall_timeout = kLimit;
    TestHttpServer server(routes_with_a_large_answer(), services_with(limits));
    LogLines log({"quorvex::http"});
    HttpClient stalled(server.port(), 4096);
    const auto asked = std::chrono::steady_clock::now();
    stalled.send_raw("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(log.wait_for("took nothing of its answer", 1, kLimit * 6));
    const auto held = std::chrono::steady_clock::now() - asked;
    EXPECT_GE(held, kLimit);
    // A limit counted from the last byte that fitted, or progress looked at
    // only when the limit is up, resets at twice the limit or later. The room
    // up to it is for a busy machine: the reset has come 2.3 s late with two
    // cores shared by eight test processes and two full builds.
    EXPECT_LT(held, kLimit * 19 / 10);
}

// The limit is on a write that makes no progress, not on the answer's whole
// time: a slow reader that keeps taking gets all of it, however long it takes.
TEST(HttpHardening, ASlowReaderThatKeepsTakingGetsTheWholeAnswer) {
    http::ServerLimits limits;
    // Far above any pause of a reader that keeps taking, on a loaded machine
    // too: under ThreadSanitizer, with eight test processes and two builds on
    // eight cores, this reader has stopped for over a second between reads.
    limits.answer_stall_timeout = 5s;
    constexpr std::size_t kSize = 16 * 1024 * 1024;
    TestHttpServer server(routes_with_a_large_answer(kSize), services_with(limits));
    // A few KB at a time through a tiny receive buffer, at most 8 KB each 10 ms,
    // until the answer has run for one and a half stall limits, then the rest
    // as fast as it comes.
    HttpClient slow(server.port(), 4096);
    slow.send_raw("GET /large HTTP/1.1\r\nHost: x\r\n\r\n");
    const auto slow_until = std::chrono::steady_clock::now() + limits.answer_stall_timeout * 3 / 2;
    std::optional<std::size_t> received_when_slow_ended;
    std::string received;
    std::vector<char> chunk(8 * 1024);
    std::size_t whole = std::string::npos;
    while (whole == std::string::npos || received.size() < whole) {
        boost::system::error_code ec;
        const std::size_t n = slow.socket().read_some(boost::asio::buffer(chunk), ec);
        ASSERT_FALSE(ec) << ec.message() << " after " << received.size() << " bytes";
        received.append(chunk.data(), n);
        const auto head_end = received.find("\r\n\r\n");
        if (whole == std::string::npos && head_end != std::string::npos) whole = head_end + 4 + kSize;
        if (std::chrono::steady_clock::now() < slow_until) {
            std::this_thread::sleep_for(10ms);
        } else if (!received_when_slow_ended) {
            received_when_slow_ended = received.size();
        }
    }
    ASSERT_TRUE(received_when_slow_ended && *received_when_slow_ended < whole)
        << "the answer ended before it had run for longer than a stall limit: make it larger";
    EXPECT_EQ(received.size(), whole);
    EXPECT_THAT(received, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(received.find_first_not_of('x', whole - kSize), std::string::npos);
}

}  // namespace
}  // namespace quorvex::test
