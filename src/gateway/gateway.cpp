#include "gateway/gateway.hpp"

#include <mosquitto.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <spdlog/logger.h>

#include "counter/traffic_bytes.hpp"
#include "db/mqtt.hpp"
#include "gateway/gateway_message.hpp"
#include "kqnb/command.hpp"
#include "mqtt/broker_uri.hpp"
#include "mqtt/gateway_link.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"
#include "util/text.hpp"

namespace quorvex::gateway {

namespace asio = boost::asio;

namespace {

constexpr auto& logger = util::log::logger<"quorvex::mqtt">;

constexpr std::chrono::seconds kFirstQuery{5};
constexpr std::chrono::seconds kQueryPeriod{30};
constexpr std::chrono::seconds kSensorQueryPeriod{10};

struct ProcessIdPart {
    std::array<std::uint8_t, 5> random{};
    std::atomic<std::uint32_t> counter{0};
    ProcessIdPart() {
        std::random_device device;
        std::mt19937_64 generator((std::uint64_t{device()} << 32) ^ device());
        for (auto& byte : random) byte = static_cast<std::uint8_t>(generator());
        counter = static_cast<std::uint32_t>(generator()) & 0xFFFFFF;
    }
};

ProcessIdPart& process_id_part() {
    static ProcessIdPart part;
    return part;
}

// The client one start makes, once it runs. The tests' stop ends it before it
// waits for the messages the client took, and a start task that the stop
// could not end finds it stopped and never starts its client.
struct StartedClient {
    std::mutex mutex;
    std::shared_ptr<mqtt::MqttClient> client;  // started
    bool stopped = false;
};

// What the start left running, kept for the tests' stop only: the server runs
// it until the process exits.
struct Started {
    util::TaskGroup tasks;
    std::mutex mutex;
    std::vector<std::shared_ptr<StartedClient>> clients;
    std::vector<std::weak_ptr<UplinkBacklog>> backlogs;
    bool link_filled = false;  // the downlink topic set, the client stored
};

Started& started() {
    static auto* const instance = new Started;  // outlives every task
    return *instance;
}

mqtt::MqttEvents gateway_events(GatewayMessageContext context, std::shared_ptr<UplinkBacklog> backlog) {
    mqtt::MqttEvents events;
    events.connected = [] { logger().info("Connected to MQTT broker"); };
    events.refused = [](int code) {
        logger().error("Could not connect to mqtt broker: {}", mqtt::debug_connack_code(code));
    };
    events.lost = [](const std::string& error) { logger().error("MQTT connection error: {}", error); };
    events.oversized = [](const std::string& topic, std::size_t size) {
        logger().warn("MQTT message of {} bytes on {} dropped: larger than {} bytes", size, topic,
                      kGatewayPacketLimit);
    };
    // Counted on the client's thread, before the hand-off: a flood that
    // outruns the pipeline then waits nowhere unbounded. A full backlog
    // refuses the message instead, and tells the count.
    events.admit = [backlog = std::move(backlog)](std::size_t payload_bytes) {
        counter::mqtt_traffic_bytes.fetch_add(payload_bytes, std::memory_order_relaxed);
        return take_place(backlog);
    };
    events.message = [context](mqtt::MqttMessage message) {
        GatewayMessageContext own = context;
        own.hold = std::move(message.hold);
        // Never waited for: a slow pipeline must not hold up the connection.
        asio::co_spawn(context.executor,
                       handle_gateway_message(std::move(own), std::move(message.topic), std::move(message.payload)),
                       asio::detached);
    };
    return events;
}

asio::awaitable<void> run_mqtt_gateway(GatewayMqttOptions options, GatewayMessageContext context,
                                       std::shared_ptr<UplinkBacklog> backlog, std::shared_ptr<StartedClient> own) {
    const std::string topic = options.topic;
    // The client makes the subscription on every acknowledged connection, so a
    // broker that restarts without the session still delivers.
    options.mqtt.subscriptions = {mqtt::MqttSubscription{topic, 0}};
    std::shared_ptr<mqtt::MqttClient> client;
    try {
        client = std::make_shared<mqtt::MqttClient>(context.executor, options.mqtt,
                                                    gateway_events(context, std::move(backlog)));
    } catch (const std::exception& error) {
        logger().error("Invalid MQTT URI: {}", error.what());
        co_return;
    }
    auto lock = co_await mqtt::lock_gateway_mqtt_client();
    // A start that the tests' stop could not end may get the lock of the link
    // a later case fills: stopped, it stores nothing there and starts nothing.
    std::lock_guard guard(own->mutex);
    if (own->stopped) co_return;
    lock.store(client);
    if (mosquitto_sub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS ||
        !util::valid_utf8(topic)) {
        logger().error("Failed to subscribe mqtt topic");
        // Publishes through the stored handle now fail at once instead of waiting in the queue.
        client->stop();
        co_return;
    }
    logger().info("MQTT subscribe: {}", topic);
    own->client = client;
    client->start();
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::array<std::uint8_t, 12> make_object_id() {
    auto& part = process_id_part();
    std::array<std::uint8_t, 12> id{};
    const auto seconds = static_cast<std::uint32_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (int i = 0; i < 4; ++i) id[i] = static_cast<std::uint8_t>(seconds >> (24 - 8 * i));
    for (int i = 0; i < 5; ++i) id[4 + i] = part.random[i];
    const std::uint32_t count = part.counter.fetch_add(1, std::memory_order_relaxed) & 0xFFFFFF;
    for (int i = 0; i < 3; ++i) id[9 + i] = static_cast<std::uint8_t>(count >> (16 - 8 * i));
    return id;
}

std::string default_gateway_client_id() {
    std::string out = "quorvex-collector-";
    for (const std::uint8_t byte : make_object_id()) util::append_hex_byte(out, byte);
    return out;
}

util::Result<GatewayMqttOptions> gateway_mqtt_options(std::string_view text) {
    auto uri = mqtt::read_broker_uri(text);
    if (!uri) return util::Error{uri.error()};
    GatewayMqttOptions out;
    mqtt::MqttOptions& mqtt = out.mqtt;
    mqtt.host = std::move(uri->host);
    mqtt.port = uri->port;
    mqtt.user = std::move(uri->user);
    mqtt.password = std::move(uri->password);
    auto client_id = uri->first("client_id");
    // The broker keeps the session between connections, and a kept session needs a name.
    if (client_id && client_id->empty()) return util::make_error("Empty client_id");
    mqtt.client_id = client_id ? std::move(*client_id) : default_gateway_client_id();
    out.topic = uri->first("topic").value_or(std::string(kDefaultUplinkTopic));
    out.pub_topic = uri->first("pub_topic").value_or(std::string(kDefaultDownlinkTopic));

    mqtt.keep_alive = std::chrono::seconds(5);
    mqtt.clean_session = false;
    mqtt.max_incoming_packet = kGatewayPacketLimit;
    mqtt.max_outgoing_packet = kGatewayPacketLimit;
    mqtt.max_inflight = 100;
    mqtt.request_capacity = 10;
    return out;
}

void start_mqtt_gateway(const asio::any_io_executor& executor, redis::Store store, const MqttGatewayConfig& config) {
    if (!config.mqtt_uri || config.mqtt_uri->empty()) return;
    auto options = gateway_mqtt_options(*config.mqtt_uri);
    if (!options) {
        logger().error("Invalid MQTT URI: {}", options.error().message);
        return;
    }
    mqtt::set_gateway_downlink_topic(options->pub_topic);
    logger().info("Connecting to MQTT broker at {}", db::debug_broker_address(options->mqtt));
    const GatewayMessageContext context{store, executor, config.sse_position};
    auto backlog = config.backlog ? config.backlog : std::make_shared<UplinkBacklog>();
    auto& running = started();
    auto own = std::make_shared<StartedClient>();
    {
        std::lock_guard lock(running.mutex);
        running.clients.push_back(own);
        running.backlogs.push_back(backlog);
        running.link_filled = true;
    }
    running.tasks.spawn(executor, run_mqtt_gateway(std::move(*options), context, std::move(backlog), std::move(own)));
    running.tasks.spawn(executor, gateway_query_loop(config.nb_cmd_query_old));
    running.tasks.spawn(executor, gateway_sensor_query_loop());
}

bool stop_mqtt_gateway_for_tests(std::chrono::milliseconds limit) {
    auto& running = started();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool stopped = running.tasks.stop(limit);
    std::vector<std::shared_ptr<StartedClient>> clients;
    std::vector<std::weak_ptr<UplinkBacklog>> backlogs;
    bool link_filled = false;
    {
        std::lock_guard lock(running.mutex);
        clients.swap(running.clients);
        backlogs.swap(running.backlogs);
        link_filled = std::exchange(running.link_filled, false);
    }
    // The clients first: once a client's thread has ended it admits no
    // message. Those taken before keep their places until their last task
    // has ended (the handlers' hand-offs still queued carry theirs), and read
    // the store and the downlink topic until then: the wait for the places
    // comes next, and the link is replaced after it.
    for (const auto& own : clients) {
        std::shared_ptr<mqtt::MqttClient> client;
        {
            std::lock_guard lock(own->mutex);
            own->stopped = true;
            client = std::move(own->client);
        }
        if (client) client->stop();
    }
    for (const auto& weak : backlogs) {
        while (const auto backlog = weak.lock()) {
            if (backlog->in_flight() == 0) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                stopped = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!link_filled) return stopped;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return mqtt::reset_gateway_link_for_tests(std::max(left, std::chrono::milliseconds(0))) && stopped;
}

asio::awaitable<void> gateway_query_loop(bool query_old) {
    co_await sleep_for(kFirstQuery);
    while (true) {
        co_await kqnb::send_gateway_queries(query_old);
        co_await sleep_for(kQueryPeriod);
    }
}

asio::awaitable<void> gateway_sensor_query_loop() {
    co_await sleep_for(kFirstQuery);
    while (true) {
        co_await kqnb::send_sensor_query();
        co_await sleep_for(kSensorQueryPeriod);
    }
}

}  // namespace quorvex::gateway
