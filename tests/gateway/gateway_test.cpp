// The gateway broker connection: reading its URI, and the whole road through
// a real mosquitto and a real redis-server (uplink reports, engine positions,
// the query timers, reconnection, credentials). What the start leaves running
// for the life of the server (the client in the gateway link, the query
// loops) ends with each test, before the broker and the store it uses.
#include "gateway/gateway.hpp"

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <regex>
#include <stdexcept>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "counter/traffic_bytes.hpp"
#include "gateway/uplink_backlog.hpp"
#include "kqnb/command.hpp"
#include "kqnb/nb_frames.hpp"
#include "locator/site_fixture.hpp"
#include "mac_table/mac_connection.hpp"
#include "mqtt/gateway_link.hpp"
#include "redis/client/connection.hpp"
#include "support/async_run.hpp"
#include "support/log_lines.hpp"
#include "support/mosquitto_broker.hpp"
#include "support/redis_server.hpp"
#include "support/server_parts.hpp"
#include "support/wait_until.hpp"

namespace quorvex::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(GatewayMqttOptions, DefaultsAndConnectionSettings) {
    const auto options = gateway_mqtt_options("mqtt://127.0.0.1");
    ASSERT_TRUE(options);
    EXPECT_EQ(options->mqtt.host, "127.0.0.1");
    EXPECT_EQ(options->mqtt.port, 1883);
    EXPECT_FALSE(options->mqtt.user);
    EXPECT_TRUE(std::regex_match(options->mqtt.client_id, std::regex("quorvex-collector-[0-9a-f]{24}")))
        << options->mqtt.client_id;
    EXPECT_EQ(options->topic, "kq/up/sgw/#");
    EXPECT_EQ(options->pub_topic, "kq/down/sgw");
    EXPECT_EQ(options->mqtt.keep_alive, 5s);
    EXPECT_FALSE(options->mqtt.clean_session);
    EXPECT_EQ(options->mqtt.max_incoming_packet, 10240u);
    EXPECT_EQ(options->mqtt.max_outgoing_packet, 10240u);
    EXPECT_EQ(options->mqtt.max_inflight, 100u);
    EXPECT_EQ(options->mqtt.request_capacity, 10u);
}

TEST(GatewayMqttOptions, UriCases) {
    struct Case {
        std::string uri;
        std::uint16_t port;
        std::optional<std::string> user;
        std::string password;
        std::string client_id, topic, pub_topic;
    };
    const Case cases[] = {
        {"mqtt://u%40x:p%40ss@h:1884/any/path?client_id=c1&topic=a%2Fb&topic=second&pub_topic=", 1884,
         std::string("u%40x"), "p@ss", "c1", "a/b", ""},
        {"tcp://:secret@h?client_id=c", 1883, std::nullopt, "", "c", "kq/up/sgw/#", "kq/down/sgw"},
        {"x://user@h?client_id=c&pub_topic=down+1&other=3", 1883, std::string("user"), "", "c", "kq/up/sgw/#",
         "down 1"},
        {"mqtt://user:%FF@h?client_id=c&topic=", 1883, std::string("user"), "", "c", "", "kq/down/sgw"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri);
        const auto options = gateway_mqtt_options(c.uri);
        ASSERT_TRUE(options) << options.error().message;
        EXPECT_EQ(options->mqtt.host, "h");
        EXPECT_EQ(options->mqtt.port, c.port);
        EXPECT_EQ(options->mqtt.user, c.user);
        EXPECT_EQ(options->mqtt.password, c.password);
        EXPECT_EQ(options->mqtt.client_id, c.client_id);
        EXPECT_EQ(options->topic, c.topic);
        EXPECT_EQ(options->pub_topic, c.pub_topic);
    }
    const auto no_host = gateway_mqtt_options("mqtt:///path");
    ASSERT_FALSE(no_host);
    EXPECT_EQ(no_host.error().message, "Invalid host");
    EXPECT_FALSE(gateway_mqtt_options("mqtt://h?client_id=")) << "a kept session needs a name";
    EXPECT_FALSE(gateway_mqtt_options("no uri at all"));
    EXPECT_FALSE(gateway_mqtt_options("mqtt://h:70000"));
}

TEST(GatewayMqttOptions, ObjectIdsShareTheProcessPartAndCount) {
    const auto a = make_object_id();
    const auto b = make_object_id();
    EXPECT_TRUE(std::equal(a.begin() + 4, a.begin() + 9, b.begin() + 4));
    const auto count = [](const std::array<std::uint8_t, 12>& id) { return id[9] << 16 | id[10] << 8 | id[11]; };
    EXPECT_EQ(count(b), (count(a) + 1) & 0xFFFFFF);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const std::int64_t seconds = std::int64_t{a[0]} << 24 | a[1] << 16 | a[2] << 8 | a[3];
    EXPECT_LE(std::abs(seconds - now), 2);
    EXPECT_NE(default_gateway_client_id(), default_gateway_client_id());
}

TEST(MqttGatewayStart, NothingWithoutAUriAndNothingButOneLineForABadOne) {
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 1};
    redis::Store store{pool, "gw"};
    test::MqttGatewayStop gateway_stop;
    test::LogLines logs({"quorvex::mqtt"});
    start_mqtt_gateway(test::test_io().get_executor(), store, {std::nullopt});
    start_mqtt_gateway(test::test_io().get_executor(), store, {std::string()});
    EXPECT_FALSE(mqtt::gateway_downlink_topic());
    start_mqtt_gateway(test::test_io().get_executor(), store, {std::string("mqtt:///x")});
    start_mqtt_gateway(test::test_io().get_executor(), store, {std::string("mqtt://h?client_id=")});
    EXPECT_FALSE(mqtt::gateway_downlink_topic());
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(test::run_async(mqtt::gateway_mqtt_client()), nullptr);
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "error quorvex::mqtt: Invalid MQTT URI: Invalid host");
    EXPECT_THAT(lines[1], ::testing::StartsWith("error quorvex::mqtt: Invalid MQTT URI: "));
}

// A plain client of the broker that publishes as a gateway would.
std::shared_ptr<mqtt::MqttClient> publisher(std::uint16_t port) {
    mqtt::MqttOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.client_id = "test-gateway";
    options.clean_session = true;
    options.retry_delay = 200ms;
    auto client = std::make_shared<mqtt::MqttClient>(test::test_io().get_executor(), options, mqtt::MqttEvents{});
    client->start();
    return client;
}

void publish(const std::shared_ptr<mqtt::MqttClient>& client, const std::string& topic, const std::string& payload) {
    ASSERT_TRUE(test::run_async(client->publish(topic, payload, 0, false)));
}

std::string report(std::uint8_t second) {
    auto data = kqnb::frames::mode3(22500000, 113900000, 2, 0);
    data[5] = second;
    return R"([{"cmd":100,"data":")" + kqnb::frames::hex(kqnb::frames::frame(3, data)) + R"("}])";
}

class GatewayRoad : public ::testing::Test {
protected:
    std::string hget(const std::string& key, std::uint64_t field) {
        return server.cli({"HGET", "gw:" + key, std::to_string(field)});
    }
    std::string uri(const std::string& query = "client_id=gateway-road") const {
        return "mqtt://127.0.0.1:" + std::to_string(broker.port()) + "?" + query;
    }

    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 2};
    redis::Store store{pool, "gw"};
    test::MosquittoBroker broker;
    locator::site::Installed site{{locator::site::region(1, locator::site::box(-500, -500, 500, 500), 9)}};
    test::MqttGatewayStop gateway_stop;
};

TEST_F(GatewayRoad, UplinkReportsEnginePositionsQueriesAndAReturningBroker) {
    test::LogLines logs({"quorvex::mqtt"});
    test::TopicRecorder downlink(broker.port(), "kq/down/sgw");
    const auto started = std::chrono::steady_clock::now();
    start_mqtt_gateway(test::test_io().get_executor(), store, {uri(), false, false});
    ASSERT_EQ(mqtt::gateway_downlink_topic(), std::optional<std::string>("kq/down/sgw"));
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 1, 10s));
    EXPECT_THAT(logs.lines(),
                ElementsAre("info quorvex::mqtt: Connecting to MQTT broker at (\"127.0.0.1\", " +
                                std::to_string(broker.port()) + ")",
                            "info quorvex::mqtt: MQTT subscribe: kq/up/sgw/#", "info quorvex::mqtt: Connected to MQTT broker"));
    // The line above is told on the connection's acknowledgement, before the
    // subscription is in place: a report published earlier would be dropped.
    ASSERT_TRUE(broker.wait_for_subscriptions("gateway-road")) << broker.log();

    // A device report: located, stored, and its device recorded as seen at the topic.
    auto gateway = publisher(broker.port());
    const std::string topic = "kq/up/sgw/G1/data";
    const std::string first = report(0x45);
    publish(gateway, topic, first);
    ASSERT_TRUE(test::wait_until([&] { return !hget("mac_connections", 258).empty(); }));
    EXPECT_THAT(hget("position_data", 258), ::testing::HasSubstr(R"("located_by":2)"));
    const auto record = mac_table::read_mac_connection(hget("mac_connections", 258));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->protocol, mac_table::kProtocolMqtt);
    EXPECT_EQ(record->addr, topic);
    EXPECT_EQ(counter::mqtt_traffic_bytes.load(), first.size());

    // An engine position (map 1 of the runner's engine maps) goes to the cache only.
    const std::string engine =
        R"({"name":"e","deviceName":"77","data":{"mapId":1,"noiseRadius":0.3,"pos":[0,0,0],"vel":[],"time":5}})";
    publish(gateway, "kq/up/sgw/engine", engine);
    ASSERT_TRUE(test::wait_until([&] { return !hget("tarnwisp_cache", 77).empty(); }));
    EXPECT_EQ(hget("mac_connections", 77), "");
    EXPECT_EQ(hget("position_data", 77), "");

    // Too large: dropped with one warning, not counted; the connection stays.
    publish(gateway, topic, std::string(10241, ' '));
    ASSERT_TRUE(logs.wait_for("dropped", 1, 10s));
    EXPECT_EQ(counter::mqtt_traffic_bytes.load(), first.size() + engine.size());

    // Both query timers fire 5 s after the start.
    ASSERT_TRUE(downlink.wait_for(2, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_THAT(downlink.messages(),
                UnorderedElementsAre(kqnb::report_query_text(), kqnb::state_query_text("sensor")));

    // The broker comes back without the session: the subscription is made again.
    broker.stop();
    broker.start();
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 2, 20s));
    ASSERT_TRUE(broker.wait_for_subscriptions("gateway-road", 2, 20s)) << broker.log();
    EXPECT_FALSE(logs.matching("MQTT connection error: ").empty());
    ASSERT_TRUE(test::wait_until([&] { return test::run_async(gateway->publish(topic, report(0x50), 0, false)).has_value() &&
                                              hget("position_data", 258).find(R"("ts":1749961850000)") != std::string::npos; },
                                 20s));
    EXPECT_EQ(logs.matching("MQTT subscribe: ").size(), 1u);
    gateway->stop();
}

TEST_F(GatewayRoad, ARefusedSubscriptionStopsTheClient) {
    test::LogLines logs({"quorvex::mqtt"});
    start_mqtt_gateway(test::test_io().get_executor(), store, {uri("client_id=c&topic=a/%23/b")});
    ASSERT_TRUE(logs.wait_for("Failed to subscribe mqtt topic", 1, 5s));
    auto client = test::run_async(mqtt::gateway_mqtt_client());
    ASSERT_TRUE(client);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) EXPECT_FALSE(test::run_async(client->publish("t", "x", 0, false)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "publishes fail at once, not when the queue is full";
    EXPECT_TRUE(logs.matching("Connected to MQTT broker").empty());
}

// The largest packet is the whole PUBLISH as it travels, topic included: one
// of exactly 10240 bytes is handled, one byte more is dropped with a warning and
// not counted, and a long topic cannot carry a message past the limit.
TEST_F(GatewayRoad, ThePacketLimitCountsTheTopic) {
    test::LogLines logs({"quorvex::mqtt"});
    start_mqtt_gateway(test::test_io().get_executor(), store, {uri(), false, false});
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 1, 10s));
    ASSERT_TRUE(broker.wait_for_subscriptions("gateway-road")) << broker.log();
    auto gateway = publisher(broker.port());
    const std::string topic = "kq/up/sgw/limit";
    // Fixed header (1 byte and a 2-byte remaining length), topic length and topic.
    const std::size_t headers = 1 + 2 + 2 + topic.size();
    const auto counted = [] { return counter::mqtt_traffic_bytes.load(); };

    const auto before = counted();
    publish(gateway, topic, std::string(10240 - headers + 1, 'x'));
    publish(gateway, "kq/up/sgw/" + std::string(10300, 't'), "x");
    ASSERT_TRUE(logs.wait_for("dropped", 2, 10s));
    publish(gateway, topic, std::string(10240 - headers, 'x'));
    ASSERT_TRUE(test::wait_until([&] { return counted() == before + 10240 - headers; }));

    const auto dropped = logs.matching("dropped");
    ASSERT_EQ(dropped.size(), 2u);
    EXPECT_EQ(dropped[0],
              "warning quorvex::mqtt: MQTT message of 10241 bytes on kq/up/sgw/limit dropped: "
              "larger than 10240 bytes");
    EXPECT_THAT(dropped[1],
                ::testing::StartsWith("warning quorvex::mqtt: MQTT message of 10316 bytes on kq/up/sgw/tt"));
    EXPECT_LT(dropped[1].size(), 400u) << "the log line quotes only the start of a long topic";
    EXPECT_TRUE(logs.matching("MQTT connection error").empty());
    gateway->stop();
}

// Stops a redis-server with SIGSTOP, as a stalled store would: its connections
// stay open and nothing answers. Lets it go on when the guard goes.
class FrozenRedis {
public:
    explicit FrozenRedis(const test::RedisServer& server) {
        const std::string info = server.cli({"INFO", "server"});
        const auto at = info.find("process_id:");
        if (at == std::string::npos) throw std::runtime_error("no process_id in INFO");
        pid_ = static_cast<pid_t>(std::stol(info.substr(at + 11)));
        ::kill(pid_, SIGSTOP);
    }
    ~FrozenRedis() { thaw(); }
    FrozenRedis(const FrozenRedis&) = delete;
    FrozenRedis& operator=(const FrozenRedis&) = delete;
    void thaw() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

// A store that stops answering fills the backlog up to its limit and no
// further: the rest is not taken, told in one warning with its count once the
// backlog has drained, and what was taken is stored after the store returns.
TEST_F(GatewayRoad, AStalledStoreHoldsTheBacklogAtItsLimit) {
    // Commands without a deadline, so that the taken messages wait for the store
    // however long the test takes, instead of failing after a few seconds.
    redis::RedisPool patient_pool{redis::RedisManager{server.url("/?protocol=resp3"), redis::Millis{0}}, 2};
    const redis::Store patient{patient_pool, "gw"};
    constexpr std::size_t limit = 50;
    constexpr int sent = 120;
    auto backlog = std::make_shared<UplinkBacklog>(limit);
    test::LogLines logs({"quorvex::mqtt"});
    start_mqtt_gateway(test::test_io().get_executor(), patient, {uri(), false, false, backlog});
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 1, 10s));
    ASSERT_TRUE(broker.wait_for_subscriptions("gateway-road")) << broker.log();
    auto gateway = publisher(broker.port());

    FrozenRedis frozen(server);
    const auto before = counter::mqtt_traffic_bytes.load();
    std::size_t bytes = 0;
    for (int i = 0; i < sent; ++i) {
        auto data = kqnb::frames::mode3(22500000, 113900000, 2, 0);
        const std::string payload =
            R"([{"cmd":100,"data":")" +
            kqnb::frames::hex(kqnb::frames::frame(3, data, 5000 + static_cast<std::uint32_t>(i))) + R"("}])";
        bytes += payload.size();
        publish(gateway, "kq/up/sgw/G2/data", payload);
    }
    // Every message has been received (and counted) once the bytes are.
    ASSERT_TRUE(test::wait_until([&] { return counter::mqtt_traffic_bytes.load() == before + bytes; }));
    EXPECT_EQ(backlog->in_flight(), limit);
    EXPECT_TRUE(logs.matching("backlog").empty()) << "told when the episode ends";

    frozen.thaw();
    ASSERT_TRUE(logs.wait_for("backlog", 1, 20s));
    ASSERT_TRUE(test::wait_until([&] { return backlog->in_flight() == 0; }, 20s));
    EXPECT_THAT(logs.matching("backlog"),
                ElementsAre("warning quorvex::mqtt: MQTT uplink backlog full: 70 messages not taken while 50 were "
                            "being handled"));
    ASSERT_TRUE(test::wait_until(
        [&] {
            return server.cli({"HLEN", "gw:position_data"}) == "50";
        },
        20s))
        << server.cli({"HLEN", "gw:position_data"});
    EXPECT_TRUE(logs.matching("MQTT connection error").empty());
    gateway->stop();
}

// Gateway notices leave in tasks of their own that publish events; while the
// store does not answer those tasks wait, and the message that started them
// keeps its place until they end: the backlog fills at its limit, the rest is
// not taken and told, and only the notices taken become events.
TEST_F(GatewayRoad, NoticesKeepTheirPlaceUntilTheirEventsArePublished) {
    redis::RedisPool patient_pool{redis::RedisManager{server.url("/?protocol=resp3"), redis::Millis{0}}, 2};
    const redis::Store patient{patient_pool, "gw"};
    constexpr std::size_t limit = 50;
    constexpr int sent = 120;
    auto subscriber = test::run_async(redis::redis_pubsub_connect(server.url("/?protocol=resp3")));
    ASSERT_TRUE(subscriber) << subscriber.error().message;
    ASSERT_TRUE(test::run_async(subscriber->connection.subscribe({"gw:quorvex_send_evnt"})));
    ASSERT_TRUE(test::run_async(subscriber->pushes.receive(), 5s));
    auto backlog = std::make_shared<UplinkBacklog>(limit);
    test::LogLines logs({"quorvex::mqtt"});
    start_mqtt_gateway(test::test_io().get_executor(), patient, {uri(), false, false, backlog});
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 1, 10s));
    ASSERT_TRUE(broker.wait_for_subscriptions("gateway-road")) << broker.log();
    auto gateway = publisher(broker.port());

    FrozenRedis frozen(server);
    const auto before = counter::mqtt_traffic_bytes.load();
    std::size_t bytes = 0;
    for (int i = 0; i < sent; ++i) {
        const std::string payload = R"([{"cmd":2,"type":1,"status":)" + std::to_string(i) + "}]";
        bytes += payload.size();
        publish(gateway, "kq/up/sgw/G3/note", payload);
    }
    ASSERT_TRUE(test::wait_until([&] { return counter::mqtt_traffic_bytes.load() == before + bytes; }));
    // Each message's own task has long ended; its event has not.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(backlog->in_flight(), limit);

    frozen.thaw();
    ASSERT_TRUE(test::wait_until([&] { return backlog->in_flight() == 0; }, 20s));
    std::vector<std::string> events;
    for (std::size_t i = 0; i < limit; ++i) {
        auto event = test::run_async(subscriber->pushes.receive(), 10s);
        ASSERT_TRUE(event);
        ASSERT_EQ(event->elements.size(), 3u);
        events.push_back(event->elements[2].text);
    }
    EXPECT_THROW(test::run_async(subscriber->pushes.receive(), 500ms), test::TimedOut) << "only the notices taken";
    EXPECT_THAT(events[0], ::testing::StartsWith(R"({"id":)" + std::to_string(db::event_id("kq2-nb")) + ","));
    EXPECT_THAT(logs.matching("backlog"),
                ElementsAre("warning quorvex::mqtt: MQTT uplink backlog full: 70 messages not taken while 50 were "
                            "being handled"));
    gateway->stop();
}

// The stop ends the client before it waits for the messages the client took:
// a gateway that goes on publishing meanwhile gets no message handled after
// the stop has returned (the handler would reach the test's store and pool,
// which the test frees next). The store stalls, so that the messages taken
// are still being handled when the stop begins, and fails each command after
// a second, so that they end.
TEST_F(GatewayRoad, NoMessageIsTakenOrHandledAfterTheStopHasReturned) {
    redis::RedisPool quick_pool{redis::RedisManager{server.url("/?protocol=resp3"), redis::Millis{1000}}, 2};
    const redis::Store quick{quick_pool, "gw"};
    constexpr std::size_t limit = 20;
    auto backlog = std::make_shared<UplinkBacklog>(limit);
    // Before the pool goes, on every path out of the test.
    test::MqttGatewayStop stop_before_the_pool;
    test::LogLines logs({"quorvex::mqtt"});
    start_mqtt_gateway(test::test_io().get_executor(), quick, {uri(), false, false, backlog});
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 1, 10s));
    ASSERT_TRUE(broker.wait_for_subscriptions("gateway-road")) << broker.log();

    FrozenRedis frozen(server);
    auto gateway = publisher(broker.port());
    std::atomic<int> sent{0};
    std::jthread flood([&](std::stop_token stop) {
        const std::string payload = R"([{"cmd":11,"base":{"hw_ver":"h","sw_ver":"s"}}])";
        const auto give_up = std::chrono::steady_clock::now() + 60s;
        while (!stop.stop_requested() && std::chrono::steady_clock::now() < give_up) {
            const std::string topic = "kq/up/sgw/G" + std::to_string(sent % 50) + "/ack";
            if (test::run_async(gateway->publish(topic, payload, 0, false))) ++sent;
        }
    });
    ASSERT_TRUE(test::wait_until([&] { return backlog->in_flight() == limit; }));

    // Room for the stalled commands to fail, one deadline after another.
    EXPECT_TRUE(stop_mqtt_gateway_for_tests(30s));
    const auto counted = counter::mqtt_traffic_bytes.load();
    EXPECT_EQ(backlog->in_flight(), 0u) << "a message is still being handled after the stop returned";

    // The gateway goes on publishing after the stop: a subscriber made now receives it.
    test::TopicRecorder after(broker.port(), "kq/up/sgw/#");
    const int sent_at_stop = sent;
    ASSERT_TRUE(after.wait_for(10, 10s));
    EXPECT_GT(sent.load(), sent_at_stop);
    flood.request_stop();
    flood.join();
    gateway->stop();
    EXPECT_EQ(counter::mqtt_traffic_bytes.load(), counted) << "a message was taken after the stop returned";
    EXPECT_EQ(backlog->in_flight(), 0u);
}

// A runtime of one thread that a test can hold up and let go on. The gateway
// started on it ends with it, on it: its tasks end only on their own
// runtime, so the runtime runs until they have.
class HeldRuntime {
public:
    HeldRuntime() { go_on(); }
    ~HeldRuntime() {
        if (!runner_.joinable()) go_on();
        EXPECT_TRUE(stop_mqtt_gateway_for_tests());
        hold();
    }
    HeldRuntime(const HeldRuntime&) = delete;
    HeldRuntime& operator=(const HeldRuntime&) = delete;

    asio::any_io_executor executor() const { return io_->get_executor(); }
    void hold() {
        io_->stop();
        runner_.join();
    }
    void go_on() {
        io_->restart();
        runner_ = std::jthread([io = io_] { io->run(); });
    }

private:
    // Never destroyed: handlers the client's thread posted before it stopped may still wait in it.
    asio::io_context* io_ = new asio::io_context;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_->get_executor()};
    std::jthread runner_;
};

// The client's thread counts each message before it hands it over: with the
// Asio side held up, messages cannot pile up between the two, and the backlog
// refuses what is past its limit at once.
TEST_F(GatewayRoad, TheHandOffIsCountedBeforeItIsPosted) {
    constexpr std::size_t limit = 30;
    constexpr int sent = 100;
    HeldRuntime held;
    auto backlog = std::make_shared<UplinkBacklog>(limit);
    test::LogLines logs({"quorvex::mqtt"});
    start_mqtt_gateway(held.executor(), store, {uri(), false, false, backlog});
    ASSERT_TRUE(logs.wait_for("Connected to MQTT broker", 1, 10s));
    ASSERT_TRUE(broker.wait_for_subscriptions("gateway-road")) << broker.log();

    held.hold();
    auto gateway = publisher(broker.port());
    const auto before = counter::mqtt_traffic_bytes.load();
    std::size_t bytes = 0;
    for (int i = 0; i < sent; ++i) {
        const std::string payload = R"([{"cmd":11,"base":{"hw_ver":"h","sw_ver":"s"}}])";
        bytes += payload.size();
        publish(gateway, "kq/up/sgw/G" + std::to_string(i) + "/ack", payload);
    }
    ASSERT_TRUE(test::wait_until([&] { return counter::mqtt_traffic_bytes.load() == before + bytes; }))
        << "every message is counted as it arrives, before the hand-off";
    EXPECT_EQ(backlog->in_flight(), limit);

    held.go_on();
    ASSERT_TRUE(test::wait_until([&] { return backlog->in_flight() == 0; }, 20s));
    EXPECT_EQ(server.cli({"HLEN", "gw:nb_gateways"}), std::to_string(limit));
    EXPECT_THAT(logs.matching("backlog"),
                ElementsAre("warning quorvex::mqtt: MQTT uplink backlog full: 70 messages not taken while 30 were "
                            "being handled"));
    gateway->stop();
}

class GatewayAccount : public ::testing::Test {
protected:
    test::RedisServer server;
    redis::RedisPool pool{redis::RedisManager{server.url("/?protocol=resp3")}, 1};
    redis::Store store{pool, "gw"};
    test::MosquittoBroker broker{test::MosquittoOptions{0, test::MqttAccount{"gwuser", "p@ss:1"}}};
    test::MqttGatewayStop gateway_stop;
};

TEST_F(GatewayAccount, DecodedPasswordIsAccepted) {
    test::LogLines logs({"quorvex::mqtt"});
    start_mqtt_gateway(test::test_io().get_executor(), store,
                       {"mqtt://gwuser:p%40ss%3A1@127.0.0.1:" + std::to_string(broker.port()) + "?client_id=acc"});
    EXPECT_TRUE(logs.wait_for("Connected to MQTT broker", 1, 10s)) << broker.log();
}

TEST_F(GatewayAccount, RefusedCredentialsAreRetriedEveryFiveSeconds) {
    test::LogLines logs({"quorvex::mqtt"});
    start_mqtt_gateway(test::test_io().get_executor(), store,
                       {"mqtt://gwuser:wrong@127.0.0.1:" + std::to_string(broker.port()) + "?client_id=acc"});
    ASSERT_TRUE(logs.wait_for("Could not connect to mqtt broker: ", 1, 10s));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(logs.wait_for("Could not connect to mqtt broker: ", 2, 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - first, 4500ms);
    EXPECT_TRUE(logs.matching("Connected to MQTT broker").empty());
}

}  // namespace
}  // namespace quorvex::gateway
