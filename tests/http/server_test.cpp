/*
 * Tests for starting the HTTP server through run_http_server and bind_http_listener. Bad or busy
 * ports end the coroutine with an error and log no "listening" line, while a good port logs the
 * configured text and serves the route table. A running server is spawned on a strand of the
 * shared test io context, with a cancellation slot bound to a future. Each test waits for the
 * "listening" line before connecting, then stops the server by posting a terminal cancellation
 * onto the same strand and waits up to five seconds for the future. The OTA image is a
 * process-wide table, set through kq4g::set_ota_image and cleared again at the end.
 */
#include "http/server.hpp"

#include <future>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "kq4g/ota.hpp"
#include "support/log_lines.hpp"
#include "support/redis_server.hpp"

namespace quorvex::test {
namespace {

// A router with no routes, for tests that only look at startup; each call makes a fresh one.
std::shared_ptr<const http::Router> empty_router() { return std::make_shared<const http::Router>(); }

TEST(HttpServerStart, PortTextsThatAreNoPortEndWithAnErrorAndNoListeningLine) {
    // Collects what the quorvex::http logger writes, so the end of the test can check that no
    // listening line appeared.
    LogLines log({"quorvex::http"});
    // Letters, a number above 65535, the empty text, a negative number and digits followed by
    // junk: each is rejected with the same message.
    for (std::string port : {"abc", "70000", "", "-1", "7200x"}) {
        SCOPED_TRACE(port);
        // run_async drives the server coroutine to its end; with an invalid port it returns with
        // an error instead of serving.
        auto result = run_async(http::run_http_server(port, empty_router(), std::make_shared<const http::Services>()));
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, "invalid port value");
    }
    // Checked after the loop, so it covers all five attempts.
    EXPECT_TRUE(log.matching("listening").empty());
}

TEST(HttpServerStart, APortInUseEndsWithTheBindError) {
    LogLines log({"quorvex::http"});
    // Taken on all interfaces, where the server binds.
    tcp::acceptor holder(test_io(), tcp::endpoint(tcp::v4(), 0));
    // Port 0 let the OS pick a free port for the holder; it is passed as text because
    // run_http_server takes the port as a string.
    const std::string port = std::to_string(holder.local_endpoint().port());
    auto result = run_async(http::run_http_server(port, empty_router(), std::make_shared<const http::Services>()));
    ASSERT_FALSE(result);
    // The system's text for an address already bound, passed through as the error message.
    EXPECT_EQ(result.error().message, "Address already in use");
    EXPECT_TRUE(log.matching("listening").empty());
}

TEST(HttpServerStart, LogsTheConfiguredTextAndServes) {
    LogLines log({"quorvex::http"});
    const std::uint16_t port = free_loopback_port();
    auto strand = boost::asio::make_strand(test_io());
    boost::asio::cancellation_signal stop;
    // With use_future, co_spawn returns a future that becomes ready when the server coroutine
    // ends; the bound slot lets stop.emit end it.
    auto done = boost::asio::co_spawn(
        strand,
        http::run_http_server(std::to_string(port), std::make_shared<const http::Router>(http::build_routes()),
                              std::make_shared<const http::Services>()),
        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
    // Waiting for this line orders the client's connect after the bind, so the connect reaches a
    // listening socket.
    ASSERT_TRUE(log.wait_for("listening"));
    EXPECT_EQ(log.matching("listening"),
              std::vector<std::string>{"info quorvex::http: HTTP Server listening on 0.0.0.0:" + std::to_string(port)});
    {
        HttpClient client(port);
        Answer answer = client.request(bhttp::verb::get, "/dfu/4g");
        EXPECT_EQ(answer.status, 200u);
        EXPECT_EQ(answer.header(bhttp::field::content_type), "application/octet-stream");
        EXPECT_EQ(answer.header(bhttp::field::access_control_allow_origin), "*");
        // A client that sends garbage is told so and loses its connection; the server goes on.
        HttpClient rude(port);
        // Not a request line: the server answers 400 and closes only this connection.
        rude.send_raw("NOT HTTP AT ALL\r\n\r\n");
        EXPECT_EQ(rude.read_answer().status, 400u);
        EXPECT_TRUE(rude.closed_by_server());
        // The first client's connection still serves requests after the other one was dropped.
        EXPECT_EQ(client.request(bhttp::verb::get, "/dfu/4g").status, 200u);
    }
    // The emit is posted to the strand the server runs on, so the cancellation is delivered among
    // the server's own handlers.
    boost::asio::post(strand, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
    // The five-second limit makes a server that ignores cancellation fail the test instead of
    // hanging it.
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// The firmware image goes out from the shared table: whole, with its length,
// on a connection that stays usable, and as a head only for HEAD.
TEST(HttpServerStart, FirmwareImageIsServedWholeAndTheConnectionGoesOn) {
    LogLines log({"quorvex::http"});
    const std::uint16_t port = test::free_loopback_port();
    auto strand = boost::asio::make_strand(test::test_io());
    boost::asio::cancellation_signal stop;
    auto done = boost::asio::co_spawn(
        strand,
        http::run_http_server(std::to_string(port), std::make_shared<const http::Router>(http::build_routes()),
                              std::make_shared<const http::Services>()),
        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
    ASSERT_TRUE(log.wait_for("listening"));  // bound: a connection now reaches it
    std::string image(300000, '\0');
    // Byte i holds i*7 truncated to a char, so values cycle with period 256 and a dropped or
    // misplaced chunk changes the body.
    for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7);
    // Set after the server is up; the GETs below still see it, so the route reads the table when a
    // request comes in.
    kq4g::set_ota_image(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size()));
    {
        HttpClient client(port);
        // Two rounds on one connection: the second shows that the first 300000-byte body left the
        // stream ready for the next request.
        for (int round = 0; round < 2; ++round) {
            Answer answer = client.request(bhttp::verb::get, "/dfu/4g");
            EXPECT_EQ(answer.status, 200u);
            EXPECT_EQ(answer.header(bhttp::field::content_length), std::to_string(image.size()));
            EXPECT_TRUE(answer.body == image);
            EXPECT_TRUE(answer.keep_alive);
        }
        // HEAD gives the same Content-Length but no body; the GET after it shows no body bytes
        // were left behind to corrupt the stream.
        Answer head = client.request(bhttp::verb::head, "/dfu/4g");
        EXPECT_EQ(head.status, 200u);
        EXPECT_EQ(head.header(bhttp::field::content_length), std::to_string(image.size()));
        EXPECT_TRUE(head.body.empty());
        EXPECT_EQ(client.request(bhttp::verb::get, "/dfu/4g").body.size(), image.size());
    }
    // Cleared so that later tests in the same process see no image.
    kq4g::set_ota_image({});
    boost::asio::post(strand, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// "0" counts as a valid port, and the log repeats the text given rather than the port the OS
// chose.
TEST(HttpServerStart, PortZeroLogsTheTextNotTheBoundPort) {
    LogLines log({"quorvex::http"});
    auto strand = boost::asio::make_strand(test_io());
    boost::asio::cancellation_signal stop;
    auto done = boost::asio::co_spawn(
        strand, http::run_http_server("0", empty_router(), std::make_shared<const http::Services>()),
        boost::asio::bind_cancellation_slot(stop.slot(), boost::asio::use_future));
    ASSERT_TRUE(log.wait_for("listening"));
    EXPECT_EQ(log.matching("listening"),
              std::vector<std::string>{"info quorvex::http: HTTP Server listening on 0.0.0.0:0"});
    boost::asio::post(strand, [&] { stop.emit(boost::asio::cancellation_type::terminal); });
    EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(HttpServerStart, ResolvesAHostName) {
    // "localhost" comes from the hosts file: no query leaves the machine.
    auto bound = run_async(http::bind_http_listener("localhost:0"));
    // The error message is printed if the bind fails.
    ASSERT_TRUE(bound) << bound.error().message;
    // The acceptor is bound to a loopback address, so the name was resolved.
    EXPECT_TRUE(bound->acceptor->local_endpoint().address().is_loopback());
}

}  // namespace
}  // namespace quorvex::test
