// The gateway queries: their texts byte for byte, and what one cycle puts on
// the downlink topic of a real broker.
#include "kqnb/command.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/async_run.hpp"
#include "support/mosquitto_broker.hpp"

namespace quorvex::kqnb {
namespace {

using namespace std::chrono_literals;
using test::run_async;
using ::testing::ElementsAre;

// The texts must match exactly, tabs and newlines included; the report query is 51 bytes.
TEST(NbQueries, TextsByteForByte) {
    const std::string report = report_query_text();
    EXPECT_EQ(report, "{\n\t\"cmd\": 11,\n\t\"ver\":\"v2.0\",\n\t\"src\": 0,\n\t\"dst\": 0\n}");
    EXPECT_EQ(report.size(), 51u);
    EXPECT_EQ(state_query_text("base"),
              "{\n\t\"cmd\": 3,\n\t\"ver\":\"v2.0\",\n\t\"src\": 0,\n\t\"dst\": 0,\n\t\"query\": \"base\"\n}");
    // Each state query is 64 bytes plus the length of its block name: "base" gives 68 and "net_if"
    // gives 70.
    const std::pair<const char*, std::size_t> lengths[] = {{"base", 68}, {"mqtt", 68},   {"net_if", 70},
                                                           {"freq", 68}, {"power", 69}, {"sensor", 70}};
    for (const auto& [block, length] : lengths) EXPECT_EQ(state_query_text(block).size(), length) << block;
}

std::shared_ptr<mqtt::MqttClient> started_client(std::uint16_t port) {
    mqtt::MqttOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.client_id = "nb-query-test";
    // The client runs on the shared test io executor with no event handlers, and is started before
    // any query is sent.
    auto client = std::make_shared<mqtt::MqttClient>(test::test_io().get_executor(), options, mqtt::MqttEvents{});
    client->start();
    return client;
}

TEST(NbQueries, OneCycleSendsEitherTheReportQueryOrTheFiveBlockQueries) {
    test::MosquittoBroker broker;
    test::TopicRecorder recorder(broker.port(), "down/#");
    auto client = started_client(broker.port());

    // ElementsAre fixes the order: the call with false must give the report query, the one with
    // true the five block queries from base to power, and then comes the sensor query.
    run_async(send_gateway_queries(client, std::string("down/new"), false));
    run_async(send_gateway_queries(client, std::string("down/old"), true));
    run_async(send_sensor_query(client, std::string("down/sensor")));
    // Without a client or a topic, nothing goes out.
    run_async(send_gateway_queries(nullptr, std::string("down/none"), false));
    run_async(send_gateway_queries(client, std::nullopt, true));
    // Seven messages in all; the wait gives up after 10 s.
    ASSERT_TRUE(recorder.wait_for(7, 10s));
    // The extra pause lets any stray message from the calls without a client or topic arrive, so
    // that ElementsAre would catch it.
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(recorder.messages(),
                ElementsAre(report_query_text(), state_query_text("base"), state_query_text("mqtt"),
                            state_query_text("net_if"), state_query_text("freq"), state_query_text("power"),
                            state_query_text("sensor")));
    client->stop();
}

}  // namespace
}  // namespace quorvex::kqnb
