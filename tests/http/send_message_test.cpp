// POST /send-message over real sockets, a real redis-server and a real
// mosquitto: the answer comes first, then each transport's list takes its own
// road — the TCP list as one channel message, UDP items to the recorded UDP
// addresses, MQTT texts as they are written. The UDP gateway and the gateway
// link a test starts end with it.
#include "http/send_message.hpp"

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/http_support.hpp"
#include "http/routes.hpp"
#include "kqnb/parse_7e.hpp"
#include "mac_table/mac_connections.hpp"
#include "mqtt/gateway_link.hpp"
#include "redis/client/connection.hpp"
#include "support/log_lines.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/redis_server.hpp"
#include "support/server_parts.hpp"
#include "support/wait_until.hpp"
#include "udp/udp_gateway.hpp"

namespace quorvex::test {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sent with every POST so the route reads the body as JSON.
const std::vector<std::pair<std::string, std::string>> kJson = {{"Content-Type", "application/json"}};
// Prefix for the keys and channels the code under test uses, so the TCP channel here is
// "msg_ns:mac_event_send_msg_tcp".
constexpr const char* kNs = "msg_ns";

// Members are built in declaration order: the Redis server first, then services from its URL, the
// HTTP server over those services, and the client on the server's port, so reordering them would
// use a server not yet started.
class HttpSendMessage : public ::testing::Test {
protected:
    Answer post(const std::string& body) { return client.request(bhttp::verb::post, "/send-message", body, kJson); }
    // Builds a new store from the services' factory on each call, on the same Redis and namespace
    // the route uses.
    redis::Store store() { return services->store(); }

    RedisServer redis;
    std::shared_ptr<const http::Services> services = services_for(redis.url(), kNs);
    TestHttpServer server{http::build_routes(), services};
    HttpClient client{server.port()};
};

TEST_F(HttpSendMessage, TheTcpListIsOneCompactMessageOnTheDeviceChannel) {
    // RESP3 is asked for so the subscription's messages arrive on the pushes channel.
    auto subscriber = run_async(redis::redis_pubsub_connect(redis.url("/?protocol=resp3")));
    ASSERT_TRUE(subscriber) << subscriber.error().message;
    ASSERT_TRUE(run_async(subscriber->connection.subscribe({std::string(kNs) + ":mac_event_send_msg_tcp"})));
    // The first push after subscribing is the subscription confirmation; taking it here leaves the
    // next receive for the published message.
    ASSERT_TRUE(run_async(subscriber->pushes.receive(), 5s));

    // Nothing to send: answered, and nothing published.
    EXPECT_EQ(post("{}").status, 204u);
    // Empty lists count as nothing to send, the same as absent ones.
    EXPECT_EQ(post(R"({"tcp":[],"udp":[],"mqtt":[]})").status, 204u);
    // A MAC given as a string is rejected with 422.
    EXPECT_EQ(post(R"({"tcp":[{"mac":"1","data":[]}]})").status, 422u);

    // Keys may come in any order, an empty data array is a valid item, and a null list counts as
    // absent.
    const Answer answer = post(R"({"tcp": [ {"data": [1, 255], "mac": 7}, {"mac": 7, "data": []} ], "udp": null})");
    EXPECT_EQ(answer.status, 204u);
    EXPECT_EQ(answer.body, "");
    auto message = run_async(subscriber->pushes.receive(), 5s);
    ASSERT_TRUE(message);
    // A pushed message has three elements: its kind, the channel and the payload.
    ASSERT_EQ(message->elements.size(), 3u);
    EXPECT_EQ(message->elements[1].text, std::string(kNs) + ":mac_event_send_msg_tcp");
    // Both items travel as one message, compact and with mac before data whatever order the
    // request used.
    EXPECT_EQ(message->elements[2].text, R"([{"mac":7,"data":[1,255]},{"mac":7,"data":[]}])");
}

// Nothing more arrives within a moment.
bool silent(asio::ip::udp::socket& device) {
    // Gives any datagram in flight time to arrive before the single read below.
    std::this_thread::sleep_for(300ms);
    std::array<std::uint8_t, 64> buffer{};
    asio::ip::udp::endpoint from;
    boost::system::error_code error;
    // Non-blocking so that an empty socket returns would_block at once instead of waiting.
    device.non_blocking(true);
    (void)device.receive_from(asio::buffer(buffer), from, 0, error);
    // Only would_block means nothing was queued; a datagram or any other error gives false.
    return error == asio::error::would_block;
}

TEST_F(HttpSendMessage, WithoutTheUdpGatewayNothingIsSent) {
    asio::io_context io;
    // Port 0 lets the system pick a free port, which is then recorded as the device's address.
    asio::ip::udp::socket device{io, asio::ip::udp::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
    const std::string device_addr = "127.0.0.1:" + std::to_string(device.local_endpoint().port());
    // Transport 1 is the value the later test uses for a UDP record, so device 1 is reachable by
    // UDP if a gateway runs.
    ASSERT_TRUE(run_async(mac_table::save_mac_connection(store(), 1, 1, device_addr)));
    EXPECT_EQ(post(R"({"udp":[{"mac":1,"data":[9]}]})").status, 204u);
    EXPECT_TRUE(silent(device));
}

TEST_F(HttpSendMessage, EachUdpItemGoesOnceInItemOrderToRecordedUdpAddressesOnly) {
    asio::io_context io;
    asio::ip::udp::socket device{io, asio::ip::udp::endpoint{asio::ip::make_address("127.0.0.1"), 0}};
    const std::string device_addr = "127.0.0.1:" + std::to_string(device.local_endpoint().port());
    ASSERT_TRUE(run_async(mac_table::save_mac_connection(store(), 1, 1, device_addr)));

    auto gateway = std::make_shared<const udp::UdpGateway>(udp::UdpGateway{store(), {}});
    UdpGatewayStop udp_stop;
    run_async(udp::start_udp_gateway(gateway, "0", std::nullopt), 10s);
    // Checks that the gateway's socket exists before posting, since without it the route sends
    // nothing, as the test above shows.
    ASSERT_TRUE(udp::udp_gateway_socket());

    // Device 2 is recorded over TCP at the same address: it gets nothing.
    // Device 1 is asked three times: each of its items goes out once, in
    // item order. Device 3 has no record.
    ASSERT_TRUE(run_async(mac_table::save_mac_connection(store(), 2, 0, device_addr)));
    // Six items: device 1 owns three, in the order [1,1], [1,2], [1,3], mixed among items for
    // device 2 (TCP record) and device 3 (no record).
    EXPECT_EQ(post(R"({"udp":[{"mac":2,"data":[2]},{"mac":1,"data":[1,1]},{"mac":3,"data":[3]},)"
                   R"({"mac":1,"data":[1,2]},{"mac":2,"data":[2,2]},{"mac":1,"data":[1,3]}]})")
                  .status,
              204u);

    std::vector<std::vector<std::uint8_t>> received;
    device.non_blocking(true);
    // Polls until three datagrams have come or five seconds pass.
    wait_until(
        [&] {
            std::array<std::uint8_t, 64> buffer{};
            asio::ip::udp::endpoint from;
            boost::system::error_code error;
            const auto n = device.receive_from(asio::buffer(buffer), from, 0, error);
            // Only successful reads are kept, cut to the n bytes received; would_block between
            // datagrams is ignored.
            if (!error) received.emplace_back(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
            return received.size() >= 3;
        },
        5s);
    EXPECT_EQ(received, (std::vector<std::vector<std::uint8_t>>{{1, 1}, {1, 2}, {1, 3}}));
    // Nothing else arrives: not device 2's item.
    EXPECT_TRUE(silent(device));
}

TEST_F(HttpSendMessage, MqttTextsArePublishedAsWrittenAndARefusedTopicIsLogged) {
    LogLines log({"quorvex::http"});
    MosquittoBroker broker;
    GatewayLinkReset link_reset;
    // Records what the broker carries on down/#, which is where the texts are published.
    TopicRecorder recorder{broker.port(), "down/#"};

    // No gateway client yet: answered, nothing published, nothing logged.
    EXPECT_EQ(post(R"({"mqtt":[{"topic":"down/a","data":"early"}]})").status, 204u);

    mqtt::MqttOptions options;
    options.host = "127.0.0.1";
    options.port = broker.port();
    options.client_id = "send-message-test";
    auto client = std::make_shared<mqtt::MqttClient>(test_io().get_executor(), options, mqtt::MqttEvents{});
    client->start();
    // Installs the client as the gateway MQTT client under its lock; from then on the route has a
    // client to publish with.
    run_async([](std::shared_ptr<mqtt::MqttClient> client) -> asio::awaitable<void> {
        auto lock = co_await mqtt::lock_gateway_mqtt_client();
        lock.store(std::move(client));
    }(client));

    // "down/#" holds a wildcard, which MQTT forbids in a publish topic, so that item is the one
    // refused.
    EXPECT_EQ(post(R"({"mqtt":[{"topic":"down/a","data":"01ff"},{"topic":"down/#","data":"x"},)"
                   R"({"topic":"down/b","data":"é"}]})")
                  .status,
              204u);
    // Two messages are expected: "early" was posted before any client existed and was dropped.
    ASSERT_TRUE(recorder.wait_for(2, 10s));
    // The text's own bytes, not decoded from hexadecimal; the item after the refused one still goes.
    EXPECT_EQ(recorder.messages(), (std::vector<std::string>{"01ff", "é"}));
    ASSERT_TRUE(log.wait_for("MQTT publish error: "));
    EXPECT_EQ(log.lines().size(), 1u);
    client->stop();
}

// A stalled store swallows the TCP and UDP lists long after the 204: the
// operator learns of it in one line per request, with how many items and why.
TEST_F(HttpSendMessage, WhatAStalledStoreKeptFromGoingOutIsToldOncePerRequest) {
    // The pattern puts the level before the text, so the lines below begin with "warning".
    LogLines log({"quorvex::http"}, "%l %v");
    // A 300 ms command deadline, well under the 1500 ms pause below, so stalled commands time out.
    redis::RedisPool pool{redis::RedisManager{redis.url(), std::chrono::milliseconds(300)}, 2};
    const redis::Store stalled{pool, kNs};
    // The record is written before the pause, while Redis still answers.
    ASSERT_TRUE(run_async(mac_table::save_mac_connection(stalled, 1, 1, "127.0.0.1:9")));
    redis.cli({"CLIENT", "PAUSE", "1500", "ALL"});

    auto request = [](const char* body) {
        auto params = db::read_send_message_params(body);
        EXPECT_TRUE(params) << params.error().message;
        return std::move(*params);
    };
    // Called directly rather than over HTTP. Four items: two TCP, one UDP, one MQTT; the MQTT one
    // counts in the total but not among the unsent, giving "3 of 4".
    http::send_message(test_io().get_executor(), stalled,
                       request(R"({"tcp":[{"mac":1,"data":[1]},{"mac":2,"data":[2]}],"udp":[{"mac":1,"data":[3]}],)"
                               R"("mqtt":[{"topic":"down/a","data":"x"}]})"));
    // A second request with one UDP item, expected as "1 of 1".
    http::send_message(test_io().get_executor(), stalled, request(R"({"udp":[{"mac":1,"data":[4]}]})"));
    ASSERT_TRUE(log.wait_for("send-message items not sent", 2, 10s));
    // Leaves time for any third line to show, so the count below also proves nothing more was
    // logged.
    std::this_thread::sleep_for(300ms);
    const auto lines = log.matching("send-message");
    ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
    // The requests' tasks end in no fixed order.
    const auto& first = lines[0].find("3 of 4") != std::string::npos ? lines[0] : lines[1];
    // Compares addresses to pick whichever line was not chosen as first.
    const auto& second = &first == &lines[0] ? lines[1] : lines[0];
    // rfind with position 0 equal to 0 tests that the line starts with the given text.
    EXPECT_EQ(first.rfind("warning 3 of 4 send-message items not sent: ", 0), 0u) << first;
    EXPECT_NE(first.find("TCP list not published: Redis command timed out"), std::string::npos) << first;
    EXPECT_NE(first.find("UDP connection records not read: Redis command timed out"), std::string::npos) << first;
    EXPECT_EQ(second.rfind("warning 1 of 1 send-message items not sent: UDP connection records not read: ", 0), 0u)
        << second;
}

TEST_F(HttpSendMessage, AGatewayRelayedRequestTakesTheSameRoad) {
    auto subscriber = run_async(redis::redis_pubsub_connect(redis.url("/?protocol=resp3")));
    ASSERT_TRUE(subscriber) << subscriber.error().message;
    ASSERT_TRUE(run_async(subscriber->connection.subscribe({std::string(kNs) + ":mac_event_send_msg_tcp"})));
    ASSERT_TRUE(run_async(subscriber->pushes.receive(), 5s));
    // Relayed requests are handed to send_message with the executor and store that come with the
    // record.
    kqnb::register_send_message_handler([](const kqnb::NbContext& context, db::SendMessageParams params) {
        http::send_message(context.executor, context.store, std::move(params));
    });

    // {"tcp":[{"mac":5,"data":[1]}]} in hexadecimal, as a gateway relays it.
    std::string hex;
    // Each byte becomes two uppercase hex digits, e.g. '{' becomes "7B".
    for (unsigned char c : std::string(R"({"tcp":[{"mac":5,"data":[1]}]})")) hex += fmt::format("{:02X}", c);
    const kqnb::NbContext context{store(), test_io().get_executor()};
    // A record with cmd 65535 carries the hex text; the gateway topic names G1.
    EXPECT_FALSE(kqnb::parse_nb_7e_records(context, "kq/up/sgw/G1/up", R"([{"cmd":65535,"data":")" + hex + "\"}]"));
    auto message = run_async(subscriber->pushes.receive(), 5s);
    ASSERT_TRUE(message);
    ASSERT_EQ(message->elements.size(), 3u);
    // The payload is the same compact list the HTTP route would publish for that body.
    EXPECT_EQ(message->elements[2].text, R"([{"mac":5,"data":[1]}])");
}

}  // namespace
}  // namespace quorvex::test
