// The assistance-data client and its broadcast on a real mosquitto: the
// assistance data and the gateway downlink on one broker, a recorder on the
// downlink, and the assistance data published by a client of the test. Each
// test ends the client, the broadcast and the gateway link it filled, before
// its broker goes.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agps/agps_client.hpp"
#include "agps/agps_data.hpp"
#include "mqtt/client.hpp"
#include "mqtt/gateway_link.hpp"
#include "parsers/frames.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/server_parts.hpp"
#include "support/wait_until.hpp"

namespace quorvex::agps {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::hex;

constexpr db::Position2d kCentre{22.596192358944826, 113.87007494845723};
constexpr const char* kDownlink = "kq/down/sgw";
constexpr const char* kEph = "/EPH/11_58/BDS/";

std::string message_of(const std::string& bc) {
    return R"({"bc":")" + bc + R"(","cmd":100,"fmt":"hex","src":0,"ver":"v2.0"})";
}

std::shared_ptr<mqtt::MqttClient> started_client(std::uint16_t port, std::string id) {
    mqtt::MqttOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.client_id = std::move(id);
    options.clean_session = true;
    options.max_outgoing_packet = 10240;
    options.retry_delay = 200ms;
    auto client = std::make_shared<mqtt::MqttClient>(test::test_io().get_executor(), options, mqtt::MqttEvents{});
    client->start();
    return client;
}

// The gateway client of the process, on the test's broker.
std::shared_ptr<mqtt::MqttClient> fill_gateway_cell(std::uint16_t port) {
    auto client = started_client(port, "gateway-of-the-test");
    test::run_async([](std::shared_ptr<mqtt::MqttClient> client) -> boost::asio::awaitable<void> {
        auto lock = co_await mqtt::lock_gateway_mqtt_client();
        lock.store(client);
    }(client));
    mqtt::set_gateway_downlink_topic(kDownlink);
    return client;
}

// Publishes (again, while the client may not be subscribed yet) until `arrived` holds.
template <class Predicate>
bool publish_until(mqtt::MqttClient& publisher, const std::string& topic, const std::string& payload,
                   Predicate&& arrived) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        auto sent = test::run_async(publisher.publish(topic, payload, 0, false));
        if (!sent) return false;
        if (test::wait_until(arrived, 200ms)) return true;
    }
    return false;
}

std::size_t blocks() { return agps_snapshot()->ephemeris.size(); }

TEST(AgpsBroker, BroadcastsAtOnceThenEveryPeriodByteExact) {
    test::MosquittoBroker broker;
    test::GatewayLinkReset link_reset;
    test::AgpsStop agps_stop;
    test::LogLines log({"quorvex::agps"}, "%l %v");
    auto gateway = fill_gateway_cell(broker.port());
    test::TopicRecorder downlink(broker.port(), kDownlink);
    auto publisher = started_client(broker.port(), "assistance-source");

    const std::string uri = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/?itv=1";
    ASSERT_TRUE(start_agps(test::test_io().get_executor(), uri, kCentre));
    ASSERT_TRUE(downlink.wait_for(1, 10s));
    EXPECT_EQ(downlink.messages()[0], message_of("7E000905FFFFFF139C"));
    const std::vector<std::string> first_lines{
        "info Connecting to AGPS MQTT broker at (\"127.0.0.1\", " + std::to_string(broker.port()) + ")",
        "info AGPS MQTT subscribe: /TIMEP /EPH/11_58/BDS/#", "info generate_agps 0 9"};
    EXPECT_THAT(log.lines(), ::testing::IsSupersetOf(first_lines));
    ASSERT_TRUE(log.wait_for("info Connected to AGPS MQTT broker"));

    ASSERT_TRUE(publish_until(*publisher, "/TIMEP", "\x01\x02", [] { return !agps_snapshot()->time.empty(); }));
    ASSERT_TRUE(publish_until(*publisher, std::string(kEph) + "C01", "\xAA\xBB\xCC", [] { return blocks() == 1; }));
    const std::string full = message_of("7E000E05FFFFFF130102AABBCCD5");
    ASSERT_TRUE(test::wait_until(
        [&] {
            const auto seen = downlink.messages();
            return std::count(seen.begin(), seen.end(), full) >= 2;
        },
        10s))
        << "a new cycle every second";
    EXPECT_FALSE(log.matching("generate_agps 1 14").empty());
    for (const auto& message : downlink.messages()) {
        EXPECT_TRUE(message == full || message == message_of("7E000905FFFFFF139C") ||
                    message == message_of("7E000B05FFFFFF130102A1"))
            << message;
    }
}

TEST(AgpsBroker, StoreFollowsTheTopicsAndTheBroadcastTheStore) {
    test::MosquittoBroker broker;
    test::GatewayLinkReset link_reset;
    test::AgpsStop agps_stop;
    test::LogLines log({"quorvex::agps"}, "%l %v");
    auto gateway = fill_gateway_cell(broker.port());
    test::TopicRecorder downlink(broker.port(), kDownlink);
    auto publisher = started_client(broker.port(), "assistance-source");

    // The time topic lies under the ephemeris prefix.
    const std::string uri = "mqtt://127.0.0.1:" + std::to_string(broker.port()) +
                            "/?itv=1&timep_topic=/EPH/a/T&eph_topic=/EPH/a/%23";
    ASSERT_TRUE(start_agps(test::test_io().get_executor(), uri, kCentre));
    ASSERT_TRUE(log.wait_for("info Connected to AGPS MQTT broker"));

    ASSERT_TRUE(publish_until(*publisher, "/EPH/a/T", "\x01", [] { return !agps_snapshot()->time.empty(); }));
    EXPECT_EQ(blocks(), 0u) << "the time topic feeds the time block only";
    for (int i = 1; i <= 13; ++i) {
        auto sent = test::run_async(publisher->publish("/EPH/a/" + std::to_string(i % 2), std::string(1, char(i)), 0, false));
        ASSERT_TRUE(sent);
    }
    ASSERT_TRUE(test::wait_until([] {
        const auto data = agps_snapshot();
        return !data->ephemeris.empty() && data->ephemeris.back() == hex("0D");
    }));
    EXPECT_EQ(blocks(), 12u);
    EXPECT_EQ(agps_snapshot()->ephemeris.front(), hex("02"));
    // An empty time message keeps the block; the next message shows it was handled.
    ASSERT_TRUE(test::run_async(publisher->publish("/EPH/a/T", "", 0, false)));
    ASSERT_TRUE(test::run_async(publisher->publish("/EPH/a/x", "\x0E", 0, false)));
    ASSERT_TRUE(test::wait_until([] {
        const auto data = agps_snapshot();
        return !data->ephemeris.empty() && data->ephemeris.back() == hex("0E");
    }));
    EXPECT_EQ(agps_snapshot()->time, hex("01"));

    // The next cycle carries the latest store.
    const std::string latest = message_of("7E001605FFFFFF1301030405060708090A0B0C0D0E10");
    ASSERT_TRUE(test::wait_until([&] {
        const auto seen = downlink.messages();
        return std::find(seen.begin(), seen.end(), latest) != seen.end();
    })) << (downlink.messages().empty() ? "" : downlink.messages().back());
    EXPECT_FALSE(log.matching("info generate_agps 12 22").empty());
}

TEST(AgpsBroker, TopicsUnderAWildcardLevelDoNotStartWithThePrefix) {
    test::MosquittoBroker broker;
    test::GatewayLinkReset link_reset;
    test::AgpsStop agps_stop;
    auto publisher = started_client(broker.port(), "assistance-source");
    test::LogLines log({"quorvex::agps"}, "%l %v");
    const std::string uri = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/?eph_topic=/EPH/a/%2B/%23";
    ASSERT_TRUE(start_agps(test::test_io().get_executor(), uri, kCentre));
    ASSERT_TRUE(log.wait_for("info Connected to AGPS MQTT broker"));
    ASSERT_TRUE(publish_until(*publisher, "/TIMEP", "\x07", [] { return !agps_snapshot()->time.empty(); }));
    // Delivered by the broker (the filter matches), and in order before the next time block.
    ASSERT_TRUE(test::run_async(publisher->publish("/EPH/a/b/c", "\x05", 0, false)));
    ASSERT_TRUE(test::run_async(publisher->publish("/TIMEP", "\x08", 0, false)));
    ASSERT_TRUE(test::wait_until([] { return agps_snapshot()->time == hex("08"); }));
    EXPECT_EQ(blocks(), 0u);
    EXPECT_TRUE(log.matching("generate_agps").empty()) << "no gateway broker: nothing is broadcast";
}

TEST(AgpsBroker, TwelveLargeBlocksAreCutToTheGatewayPacketLimit) {
    test::MosquittoBroker broker;
    test::GatewayLinkReset link_reset;
    test::AgpsStop agps_stop;
    test::LogLines log({"quorvex::agps"}, "%l %v");
    auto gateway = fill_gateway_cell(broker.port());
    test::TopicRecorder downlink(broker.port(), kDownlink);
    auto publisher = started_client(broker.port(), "assistance-source");
    const std::string uri = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/?itv=1";
    ASSERT_TRUE(start_agps(test::test_io().get_executor(), uri, kCentre));
    ASSERT_TRUE(log.wait_for("info Connected to AGPS MQTT broker"));

    ASSERT_TRUE(publish_until(*publisher, std::string(kEph) + "0", std::string(1000, char(0)),
                              [] { return blocks() == 1; }));
    for (int i = 1; i < 12; ++i) {
        ASSERT_TRUE(test::run_async(publisher->publish(std::string(kEph) + std::to_string(i), std::string(1000, char(i)), 0, false)));
    }
    ASSERT_TRUE(test::wait_until([] { return blocks() == 12; }));
    ASSERT_TRUE(log.wait_for("warning 7 oldest ephemeris blocks left out to fit the gateway message"));
    ASSERT_TRUE(log.wait_for("info generate_agps 5 5009"));
    std::string newest_five = "05FFFFFF13";
    for (int i = 7; i < 12; ++i) {
        for (int n = 0; n < 1000; ++n) {
            newest_five += '0';
            newest_five += "0123456789AB"[i];
        }
    }
    ASSERT_TRUE(test::wait_until([&] {
        for (const auto& message : downlink.messages()) {
            if (message.size() > 10000) return true;
        }
        return false;
    }));
    for (const auto& message : downlink.messages()) {
        EXPECT_LE(message.size() + std::string(kDownlink).size() + 7, 10240u);
        if (message.size() < 10000) continue;
        // The newest five: blocks 7 to 11, in order, and nothing older.
        EXPECT_NE(message.find(newest_five), std::string::npos);
        EXPECT_EQ(message.find("060606"), std::string::npos);
    }
}

TEST(AgpsBroker, ZeroPeriodCyclesBackToBack) {
    test::MosquittoBroker broker;
    test::GatewayLinkReset link_reset;
    test::AgpsStop agps_stop;
    auto gateway = fill_gateway_cell(broker.port());
    test::TopicRecorder downlink(broker.port(), kDownlink);
    const std::string uri = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/?itv=0";
    ASSERT_TRUE(start_agps(test::test_io().get_executor(), uri, kCentre));
    // At a one-second period this would take most of a minute.
    EXPECT_TRUE(downlink.wait_for(50, 10s));
}

TEST(AgpsBroker, NoGatewayBrokerNothingIsSent) {
    test::MosquittoBroker broker;
    test::GatewayLinkReset link_reset;
    test::AgpsStop agps_stop;
    test::TopicRecorder downlink(broker.port(), kDownlink);
    auto publisher = started_client(broker.port(), "assistance-source");
    test::LogLines log({"quorvex::agps"}, "%l %v");
    const std::string uri = "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "/?itv=0";
    ASSERT_TRUE(start_agps(test::test_io().get_executor(), uri, kCentre));
    ASSERT_TRUE(publish_until(*publisher, "/TIMEP", "\x07", [] { return !agps_snapshot()->time.empty(); }));
    // The client works; the broadcast ended at once, with no line of its own.
    EXPECT_FALSE(downlink.wait_for(1, 500ms));
    EXPECT_TRUE(log.matching("generate_agps").empty());
}

TEST(AgpsBroker, PasswordGoesOutAsWritten) {
    test::MosquittoBroker broker(test::MosquittoOptions{0, test::MqttAccount{"agps", "p%41ss"}});
    test::GatewayLinkReset link_reset;
    test::AgpsStop agps_stop;
    test::LogLines log({"quorvex::agps"}, "%l %v");
    const std::string uri = "mqtt://agps:p%41ss@127.0.0.1:" + std::to_string(broker.port()) + "/";
    ASSERT_TRUE(start_agps(test::test_io().get_executor(), uri, kCentre));
    ASSERT_TRUE(log.wait_for("info Connected to AGPS MQTT broker"));
    EXPECT_TRUE(log.matching("Could not connect").empty());
}

TEST(AgpsBroker, RefusedCredentialsAreLoggedAndRetried) {
    test::MosquittoBroker broker(test::MosquittoOptions{0, test::MqttAccount{"agps", "right"}});
    test::GatewayLinkReset link_reset;
    test::AgpsStop agps_stop;
    test::LogLines log({"quorvex::agps"}, "%l %v");
    const std::string uri = "mqtt://agps:wrong@127.0.0.1:" + std::to_string(broker.port()) + "/";
    ASSERT_TRUE(start_agps(test::test_io().get_executor(), uri, kCentre));
    ASSERT_TRUE(log.wait_for("error Could not connect to mqtt broker: ", 1, 10s));
    EXPECT_THAT(log.matching("Could not connect")[0], HasSubstr("NotAuthorized"));
    EXPECT_TRUE(log.matching("info Connected to AGPS MQTT broker").empty());
}

}  // namespace
}  // namespace quorvex::agps
