/*
 * Turns a broker URI into client options, connects an MQTT client subscribed to the time topic and
 * the ephemeris filter, and routes each received message into the stored assistance data.
 * start_agps parses the options, refuses filters the library rejects, wires the event handlers,
 * parks the client in a process-wide slot and spawns the periodic broadcast. stop_agps_for_tests
 * stops the broadcast, then the client, then empties the stored data.
 */
#include "agps/agps_client.hpp"

#include <mosquitto.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "agps/agps_data.hpp"
#include "agps/broadcast.hpp"
#include "db/mqtt.hpp"
#include "mqtt/broker_uri.hpp"
#include "util/log.hpp"
#include "util/task_group.hpp"
#include "util/text.hpp"

namespace quorvex::agps {

namespace asio = boost::asio;

namespace {

constexpr auto& logger = util::log::logger<"quorvex::agps">;

// Used when itv is absent or malformed.
constexpr std::uint64_t kDefaultItv = 30;
// Caps both incoming and outgoing packets at this many bytes.
constexpr std::size_t kPacketLimit = 10240;

std::int32_t saturating_i32(double value) {
    if (std::isnan(value)) return 0;
    if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);  // toward zero
}

// One engine per thread, seeded once from random_device, so concurrent callers need no lock.
std::uint64_t random_u64() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine();
}

// True only for a valid subscription filter that is also valid UTF-8; start_agps starts nothing
// otherwise.
bool subscribable(const std::string& filter) {
    return mosquitto_sub_topic_check(filter.c_str()) == MOSQ_ERR_SUCCESS &&
           mosquitto_validate_utf8(filter.c_str(), static_cast<int>(filter.size())) == MOSQ_ERR_SUCCESS;
}

// The one client of the process, kept for its life.
std::shared_ptr<mqtt::MqttClient>& process_client() {
    // Allocated once and never deleted, so the slot is not destroyed at exit.
    static auto* const cell = new std::shared_ptr<mqtt::MqttClient>;
    return *cell;
}

// The broadcast, kept for the tests' stop only: the server runs it until it exits.
util::TaskGroup& broadcasts() {
    static auto* const group = new util::TaskGroup;  // outlives every task
    return *group;
}

}  // namespace

std::string default_eph_topic(db::Position2d map_center) {
    // In 64 bits: the saturated extremes would overflow 32-bit arithmetic.
    const std::int64_t latitude = saturating_i32(map_center.latitude);
    const std::int64_t longitude = saturating_i32(map_center.longitude);
    // Integer division truncates toward zero. For a centre at 22.5, 113.9, the values become 22
    // and 113, giving (80-22)/5 = 11 and (113+180)/5 = 58, so "/EPH/11_58/BDS/#".
    return "/EPH/" + std::to_string((80 - latitude) / 5) + "_" + std::to_string((longitude + 180) / 5) + "/BDS/#";
}

std::uint64_t read_itv(const std::optional<std::string>& value) {
    if (!value) return kDefaultItv;
    std::string_view digits = *value;
    // Only one leading plus is dropped; a second sign or any other non-digit then falls back to
    // the default.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return kDefaultItv;
    std::uint64_t out = 0;
    // The digit check leaves overflow as the only failure here; twenty nines exceed 64 bits and
    // yield the default.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), out);
    if (ec != std::errc() || end != digits.data() + digits.size()) return kDefaultItv;
    return out;
}

std::string ephemeris_prefix(std::string_view eph_topic) {
    std::string prefix;
    prefix.reserve(eph_topic.size());
    // Removes every '#', not just a trailing one, so "/EPH/11_58/BDS/#" becomes "/EPH/11_58/BDS/".
    // A '+' stays and is then matched literally by starts_with.
    for (const char c : eph_topic) {
        if (c != '#') prefix.push_back(c);
    }
    return prefix;
}

util::Result<AgpsOptions> agps_mqtt_options(std::string_view uri, db::Position2d map_center) {
    auto parsed = mqtt::read_broker_uri(uri);
    // The URI reader's error is passed on unchanged.
    if (!parsed) return std::move(parsed).error();

    AgpsOptions out;
    auto& mqtt = out.mqtt;
    mqtt.host = parsed->host;
    mqtt.port = parsed->port;
    // Unlike the other brokers' URIs, both go out exactly as written, escapes and all.
    if (parsed->user) {
        mqtt.user = parsed->user;
        mqtt.password = parsed->written_password;
    }

    auto client_id = parsed->first("client_id");
    // An explicit but empty client_id passes through here and is refused just below.
    mqtt.client_id = client_id ? std::move(*client_id) : "quorvex-agps-" + std::to_string(random_u64());
    // The broker keeps the session between connections, and a kept session needs a name.
    if (mqtt.client_id.empty()) return util::make_error("Empty client_id");
    out.timep_topic = parsed->first("timep_topic").value_or("/TIMEP");
    auto eph_topic = parsed->first("eph_topic");
    out.eph_topic = eph_topic ? std::move(*eph_topic) : default_eph_topic(map_center);
    out.itv = read_itv(parsed->first("itv"));

    mqtt.keep_alive = std::chrono::seconds(5);
    mqtt.clean_session = false;
    mqtt.max_incoming_packet = kPacketLimit;
    mqtt.max_outgoing_packet = kPacketLimit;
    mqtt.max_inflight = 100;
    mqtt.request_capacity = 10;
    return out;
}

void store_agps_message(std::string_view topic, std::string_view payload, std::string_view timep_topic,
                        std::string_view prefix) {
    // An empty payload changes neither the time block nor the ephemeris list.
    if (payload.empty()) return;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    // Exact equality is tested first, so a time topic that also starts with the prefix still
    // replaces the time block.
    if (topic == timep_topic) {
        replace_agps_time_data(bytes);
    } else if (topic.starts_with(prefix)) {
        append_agps_ephemeris(bytes);
    }
}

std::shared_ptr<mqtt::MqttClient> start_agps(asio::any_io_executor executor, const std::optional<std::string>& uri,
                                             db::Position2d map_center) {
    // With no URI or an empty one nothing starts, and the caller gets null.
    if (!uri || uri->empty()) return nullptr;
    auto options = agps_mqtt_options(*uri, map_center);
    if (!options) {
        // The error's text only: the URI may carry a password.
        logger().error("Invalid MQTT URI: {}", options.error().message);
        return nullptr;
    }
    std::string prefix = ephemeris_prefix(options->eph_topic);
    logger().info("Connecting to AGPS MQTT broker at {}", db::debug_broker_address(options->mqtt));

    // Checked before the client is built, so a bad filter starts neither the connection nor the
    // broadcast.
    if (!subscribable(options->timep_topic) || !subscribable(options->eph_topic)) {
        logger().error("Failed to subscribe mqtt topic");
        return nullptr;
    }
    // Both subscriptions are at QoS 0.
    options->mqtt.subscriptions = {{options->timep_topic, 0}, {options->eph_topic, 0}};

    mqtt::MqttEvents events;
    events.connected = [] { logger().info("Connected to AGPS MQTT broker"); };
    events.refused = [](int code) {
        logger().error("Could not connect to mqtt broker: {}", mqtt::debug_connack_code(code));
    };
    events.lost = [](const std::string& error) { logger().error("MQTT connection error: {}", error); };
    // Assistance data is not device traffic: nothing is counted here.
    events.message = [timep = options->timep_topic, prefix](mqtt::MqttMessage message) {
        store_agps_message(message.topic, message.payload, timep, prefix);
    };

    auto client = std::make_shared<mqtt::MqttClient>(executor, options->mqtt, std::move(events));
    // Stored before starting so stop_agps_for_tests can reach it; any client already in the slot
    // is replaced.
    process_client() = client;
    client->start();
    logger().info("AGPS MQTT subscribe: {} {}", options->timep_topic, options->eph_topic);
    // The broadcast reads the stored snapshot on its own timer and does not use this client.
    broadcasts().spawn(executor, publish_agps_to_gateways(options->itv));
    return client;
}

bool stop_agps_for_tests(std::chrono::milliseconds limit) {
    // The return value comes only from the broadcast stop; the client stop and data reset run
    // either way.
    const bool ended = broadcasts().stop(limit);
    // exchange empties the slot before stopping, so a second call finds nothing to stop.
    if (auto client = std::exchange(process_client(), nullptr)) client->stop();
    reset_agps_data_for_tests();
    return ended;
}

}  // namespace quorvex::agps
