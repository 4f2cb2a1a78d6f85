#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "gateway/uplink_backlog.hpp"
#include "mqtt/client.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// The server as one more client of the gateway broker: the NB-IoT gateways'
// and the positioning engines' messages come in on the uplink filter, one
// task each, up to a limit; the gateway queries go out on the downlink topic
// on two timers.
namespace quorvex::gateway {

inline constexpr std::string_view kDefaultUplinkTopic = "kq/up/sgw/#";
inline constexpr std::string_view kDefaultDownlinkTopic = "kq/down/sgw";
inline constexpr std::size_t kGatewayPacketLimit = 10240;

struct GatewayMqttOptions {
    mqtt::MqttOptions mqtt;  // host, port, client id, credentials and the connection's limits
    std::string topic;       // uplink filter
    std::string pub_topic;   // downlink topic
};

// 12 bytes: creation seconds (4, big-endian), 5 random bytes drawn once per
// process, a counter (3, big-endian) advanced for every identifier.
std::array<std::uint8_t, 12> make_object_id();
// "quorvex-collector-" and a fresh object id in 24 lowercase hexadecimal digits.
std::string default_gateway_client_id();

// Reads QXD_MQTT_URI: query keys client_id, topic and pub_topic (the first
// pair of each wins; an empty value stays empty); an empty client id is refused,
// as the broker keeps the session of the client by that name.
util::Result<GatewayMqttOptions> gateway_mqtt_options(std::string_view uri);

struct MqttGatewayConfig {
    std::optional<std::string> mqtt_uri;
    bool nb_cmd_query_old = false;
    bool sse_position = true;
    // The messages handled at once; a backlog of the default limit when none is given.
    std::shared_ptr<UplinkBacklog> backlog = nullptr;
};

// Sets the downlink topic and starts the client, its event handling and the
// two query loops, without waiting for the broker. Nothing when no URI is set
// (or it is empty); an unusable URI is logged and starts nothing.
void start_mqtt_gateway(const boost::asio::any_io_executor& executor, redis::Store store,
                        const MqttGatewayConfig& config);

// Ends what start_mqtt_gateway started, as if the process had not started it:
// the query loops end, the client stops, the messages already taken are
// waited for, and then the gateway link is emptied once nobody holds it. True
// when all of it ended within `limit`. Only tests call it, between cases; the
// server runs the gateway until it exits.
bool stop_mqtt_gateway_for_tests(std::chrono::milliseconds limit = std::chrono::seconds(10));

// The query loops: first after 5 s, then 30 s (10 s for the sensor query)
// after the end of each cycle, for the life of the process.
boost::asio::awaitable<void> gateway_query_loop(bool query_old);
boost::asio::awaitable<void> gateway_sensor_query_loop();

}  // namespace quorvex::gateway
