// The MQTT redirect: what its URI says, the message texts, and delivery
// through a real mosquitto broker, outages and back-pressure included.
#include <atomic>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/mqtt.hpp"
#include "db/sinks.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/wait_until.hpp"

namespace quorvex::db {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

RedirectOptions options_of(const std::string& uri) {
    auto options = redirector_mqtt_options(uri);
    if (!options) throw std::runtime_error(options.error().message);
    return std::move(*options);
}

TEST(RedirectUri, OptionsComeFromTheUriWithTheirDefaults) {
    const struct {
        const char* uri;
        const char* host;
        std::uint16_t port;
        const char* client_id;
        const char* topic;
        bool raw_data;
    } cases[] = {
        {"mqtt://broker", "broker", 1883, "quorvex-redirector", "/quorvex/redirect", true},
        {"mqtt://broker:2883/ignored/path", "broker", 2883, "quorvex-redirector", "/quorvex/redirect", true},
        {"mqtt://broker?client_id=hist-1&topic=site/history", "broker", 1883, "hist-1", "site/history", true},
        {"mqtt://broker?raw_data=false", "broker", 1883, "quorvex-redirector", "/quorvex/redirect", false},
        {"mqtt://broker?raw_data=False", "broker", 1883, "quorvex-redirector", "/quorvex/redirect", true},
        {"mqtt://broker?raw_data=0", "broker", 1883, "quorvex-redirector", "/quorvex/redirect", true},
        {"mqtt://broker?raw_data=", "broker", 1883, "quorvex-redirector", "/quorvex/redirect", true},
        {"mqtt://broker?raw_data=true&raw_data=false", "broker", 1883, "quorvex-redirector", "/quorvex/redirect", true},
        // Query pairs are form pairs: "+" is a blank, escapes are decoded.
        {"mqtt://broker?topic=a+b", "broker", 1883, "quorvex-redirector", "a b", true},
        {"mqtt://broker?topic=a%2Bb&Topic=x", "broker", 1883, "quorvex-redirector", "a+b", true},
        {"mqtt://[::1]:1884", "::1", 1884, "quorvex-redirector", "/quorvex/redirect", true},
        // Bytes that are not UTF-8 read as U+FFFD, as form pairs are read.
        {"mqtt://broker?client_id=a%FFb&topic=t%C3", "broker", 1883,
         "a\xEF\xBF\xBD"
         "b",
         "t\xEF\xBF\xBD", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto options = options_of(c.uri);
        EXPECT_EQ(options.mqtt.host, c.host);
        EXPECT_EQ(options.mqtt.port, c.port);
        EXPECT_EQ(options.mqtt.client_id, c.client_id);
        EXPECT_EQ(options.topic, c.topic);
        EXPECT_EQ(options.raw_data, c.raw_data);
        EXPECT_EQ(options.mqtt.keep_alive, 5s);
        EXPECT_FALSE(options.mqtt.clean_session);
        EXPECT_EQ(options.mqtt.max_incoming_packet, 10485760u);
        EXPECT_EQ(options.mqtt.max_outgoing_packet, 10485760u);
        EXPECT_EQ(options.mqtt.max_inflight, 100u);
        EXPECT_EQ(options.mqtt.request_capacity, 10u);
    }
}

TEST(RedirectUri, CredentialsOnlyWithAUser) {
    const struct {
        const char* uri;
        std::optional<std::string> user;
        const char* password;
    } cases[] = {
        {"mqtt://broker", std::nullopt, ""},
        {"mqtt://reader@broker", "reader", ""},
        // The user goes out as written, the password decoded ("+" stays "+").
        {"mqtt://us%41er:p%40ss+w@broker", "us%41er", "p@ss+w"},
        {"mqtt://:secret@broker", std::nullopt, ""},
        // A password that does not decode to UTF-8 is taken as empty.
        {"mqtt://u:%FF%FE@broker", "u", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto options = options_of(c.uri);
        EXPECT_EQ(options.mqtt.user, c.user);
        EXPECT_EQ(options.mqtt.password, c.password);
    }
}

TEST(RedirectUri, UnusableUrisAreErrors) {
    const struct {
        const char* uri;
        const char* error;
    } cases[] = {
        {"mqtt://", "Invalid host"},
        {"mqtt:///topic", "Invalid host"},
        {"mqtt://:1883", "Invalid host"},
        {"mqtt://broker:99999", "invalid port number"},
        {"mqtt://bro ker", "invalid domain character"},
        {"mqtt://bro%25ker", "invalid domain character"},
        {"mqtt://broker:12ab", "invalid port number"},
        {"mqtt://[::1", "need more"},  // the URL parser's own words
        // A broker keeps the session of a named client only.
        {"mqtt://broker?client_id=", "Empty client_id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        auto options = redirector_mqtt_options(c.uri);
        ASSERT_FALSE(options);
        EXPECT_EQ(options.error().message, c.error);
    }
    EXPECT_EQ(debug_broker_address(options_of("mqtt://broker:1884").mqtt), "(\"broker\", 1884)");
}

TEST(RedirectMessage, OneRecordInAListUnderDataKeysSortedPrettyPrinted) {
    PositionData pd;
    pd.mac = 7;
    pd.ts = 1000;
    pd.located_by = 0;
    pd.reliability = 1;
    pd.battery = 50;
    pd.area = 2;
    pd.fence = 3;
    pd.latitude = 22.5;
    pd.longitude = 113.0;
    pd.height = std::nanf("");
    pd.speed = 0.0f;
    PositionData widened = pd;
    widened.height = 1.1f;
    widened.custom_data = {0.3f, -2.0f};
    const RawBinData raw{
        std::chrono::system_clock::time_point(std::chrono::microseconds(123456)), "UDP 1", {0x7E, 0x00, 0xFF}};
    const struct {
        const char* what;
        std::string message;
        const char* expected;
    } cases[] = {
        {"height value", redirect_message("height_datums", to_tree(std::vector{HeightDatumValue{42, 500, 1.5f}})),
         R"({
  "data": [
    {
      "height": 1.5,
      "mac": 42,
      "ts": 500
    }
  ],
  "type": "height_datums"
})"},
        {"position", redirect_message("position", to_tree(std::vector{pd})), R"({
  "data": [
    {
      "area": 2,
      "battery": 50,
      "custom_data": [],
      "fence": 3,
      "height": null,
      "latitude": 22.5,
      "located_by": 0,
      "longitude": 113.0,
      "mac": 7,
      "reliability": 1,
      "sos": 0,
      "speed": 0.0,
      "ts": 1000
    }
  ],
  "type": "position"
})"},
        {"32-bit floats widened", redirect_message("position", to_tree(std::vector{widened})), R"({
  "data": [
    {
      "area": 2,
      "battery": 50,
      "custom_data": [
        0.30000001192092896,
        -2.0
      ],
      "fence": 3,
      "height": 1.100000023841858,
      "latitude": 22.5,
      "located_by": 0,
      "longitude": 113.0,
      "mac": 7,
      "reliability": 1,
      "sos": 0,
      "speed": 0.0,
      "ts": 1000
    }
  ],
  "type": "position"
})"},
        {"raw frame: data at two levels", redirect_message("raw_data", to_tree(std::vector{raw})), R"({
  "data": [
    {
      "data": [
        126,
        0,
        255
      ],
      "dt": 123,
      "tag": "UDP 1"
    }
  ],
  "type": "raw_data"
})"},
        {"raw frame without bytes", redirect_message("raw_data", to_tree(std::vector{RawBinData{{}, "", {}}})), R"({
  "data": [
    {
      "data": [],
      "dt": 0,
      "tag": ""
    }
  ],
  "type": "raw_data"
})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.message, c.expected);
    }
}

void send(Redirector& redirector, std::string text) {
    auto sent = test::run_async(redirector.send(std::move(text)));
    ASSERT_TRUE(sent) << sent.error().message;
}

std::vector<std::string> numbered(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back("message " + std::to_string(i));
    return out;
}

TEST(Redirector, PublishesInOrderAndComesBackAfterABrokerRestart) {
    test::MosquittoBroker broker;
    test::TopicRecorder recorder(broker.port(), "site/history");
    test::LogLines log({"quorvex::db::mqtt"});
    Redirector redirector(
        test::test_io().get_executor(),
        options_of("mqtt://127.0.0.1:" + std::to_string(broker.port()) + "?topic=site/history&client_id=restart-test"));
    for (const auto& text : numbered(0, 5)) send(redirector, text);
    ASSERT_TRUE(recorder.wait_for(5, 10s));
    EXPECT_THAT(recorder.messages(), ElementsAreArray(numbered(0, 5)));
    EXPECT_THAT(log.lines(), ElementsAre("info quorvex::db::mqtt: Redirector connected to MQTT broker"));

    broker.stop();
    ASSERT_TRUE(log.wait_for("MQTT connection error: ", 1, 10s));
    // Messages of the outage wait in the queue.
    for (const auto& text : numbered(5, 8)) send(redirector, text);
    // The next attempt comes 5 seconds after the failed one, after the recorder is back.
    broker.start();
    ASSERT_TRUE(recorder.wait_subscribed(4s));
    ASSERT_TRUE(log.wait_for("Redirector connected to MQTT broker", 2, 15s));
    for (const auto& text : numbered(8, 10)) send(redirector, text);
    ASSERT_TRUE(recorder.wait_for(10, 10s)) << recorder.messages().size();
    EXPECT_THAT(recorder.messages(), ElementsAreArray(numbered(0, 10)));
    const auto lines = log.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[1], "error quorvex::db::mqtt: MQTT connection error: Io(connection closed by peer)");
    EXPECT_EQ(lines.back(), "info quorvex::db::mqtt: Redirector connected to MQTT broker");
}

TEST(Redirector, AnUnreachableBrokerHoldsTheSendersOnceTheQueuesAreFull) {
    // Held for the seconds until the broker starts, so no other test's service takes it.
    test::HeldPort held_port;
    const std::uint16_t port = held_port.port();
    test::LogLines log({"quorvex::db::mqtt"});
    Redirector redirector(test::test_io().get_executor(),
                          options_of("mqtt://127.0.0.1:" + std::to_string(port) + "?topic=held&client_id=held-test"));
    constexpr int total = 1100;
    std::atomic<int> sent{0};
    auto sender = boost::asio::co_spawn(
        test::test_io(),
        [&]() -> boost::asio::awaitable<void> {
            for (const auto& text : numbered(0, total)) {
                if (!co_await redirector.send(text)) co_return;
                ++sent;
            }
        },
        boost::asio::use_future);

    ASSERT_TRUE(log.wait_for("MQTT connection error: Io(Connection refused (os error 111))", 1, 10s));
    // 1024 in the channel, 10 in the client's request queue, one in the publisher's hands.
    constexpr int held = 1024 + 10 + 1;
    EXPECT_TRUE(test::wait_until([&] { return sent.load() >= held; })) << sent.load();
    EXPECT_EQ(sender.wait_for(0s), std::future_status::timeout);

    // A broker appears during the 5-second pause that follows a failed attempt.
    ASSERT_TRUE(log.wait_for("MQTT connection error: ", 2, 10s));
    // Seconds later, the senders are still held where they were.
    EXPECT_EQ(sent.load(), held);
    held_port.release();
    test::MosquittoBroker broker({.port = port, .account = std::nullopt});
    test::TopicRecorder recorder(port, "held");
    ASSERT_EQ(sender.wait_for(20s), std::future_status::ready);
    ASSERT_TRUE(recorder.wait_for(total, 20s)) << recorder.messages().size();
    EXPECT_THAT(recorder.messages(), ElementsAreArray(numbered(0, total)));
}

TEST(Redirector, CredentialsAsTheUriWritesThem) {
    test::MosquittoBroker broker({.account = test::MqttAccount{"us%41er", "p@ss"}});
    test::TopicRecorder recorder(broker.port(), "private", test::MqttAccount{"us%41er", "p@ss"});
    const std::string address = "127.0.0.1:" + std::to_string(broker.port());
    test::LogLines log({"quorvex::db::mqtt"});
    {
        // A password without a user is not sent: the broker refuses the anonymous client.
        Redirector anonymous(test::test_io().get_executor(),
                             options_of("mqtt://:p%40ss@" + address + "?topic=private&client_id=anonymous"));
        ASSERT_TRUE(log.wait_for("Could not connect to mqtt broker: ", 1, 10s));
    }
    EXPECT_THAT(log.lines(), ElementsAre("error quorvex::db::mqtt: Could not connect to mqtt broker: NotAuthorized"));

    Redirector named(test::test_io().get_executor(),
                     options_of("mqtt://us%41er:p%40ss@" + address + "?topic=private&client_id=named"));
    send(named, "hello");
    ASSERT_TRUE(recorder.wait_for(1, 10s));
    EXPECT_THAT(recorder.messages(), ElementsAre("hello"));
}

TEST(Redirector, ATopicTheClientRefusesLosesEveryMessageSilently) {
    test::MosquittoBroker broker;
    test::TopicRecorder recorder(broker.port(), "#");
    const std::string address = "mqtt://127.0.0.1:" + std::to_string(broker.port());
    test::LogLines log({"quorvex::db::mqtt"});
    Redirector refused(test::test_io().get_executor(), options_of(address + "?topic=a%2Bb&client_id=refused"));
    Redirector blank(test::test_io().get_executor(), options_of(address + "?topic=a+b&client_id=blank"));
    ASSERT_TRUE(log.wait_for("Redirector connected to MQTT broker", 2, 10s));
    send(refused, "never");
    send(blank, "to a b");
    ASSERT_TRUE(recorder.wait_for(1, 10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_THAT(recorder.messages(), ElementsAre("to a b"));
    EXPECT_THAT(log.matching("error"), IsEmpty());
}

}  // namespace
}  // namespace quorvex::db
