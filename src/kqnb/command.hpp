#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mqtt/client.hpp"

// The queries the server publishes to the NB-IoT gateways on the downlink
// topic, asking for their report blocks.
namespace quorvex::kqnb {

// The report query of the current gateway firmware (cmd 11).
std::string report_query_text();
// The query of one block (cmd 3): "base", "mqtt", "net_if", "freq", "power" or "sensor".
std::string state_query_text(std::string_view block);

// The cmd 11 query, or with `query_old` the five block queries base, mqtt,
// net_if, freq and power in this order; never both. Each is published at QoS
// 0 without retain after the previous one is queued; a failed publish is
// dropped and the next one follows. Without a client or a topic nothing is sent.
boost::asio::awaitable<void> send_gateway_queries(std::shared_ptr<mqtt::MqttClient> client,
                                                  std::optional<std::string> topic, bool query_old);
// The "sensor" block query, in the same way.
boost::asio::awaitable<void> send_sensor_query(std::shared_ptr<mqtt::MqttClient> client,
                                               std::optional<std::string> topic);

// The same through the process's gateway client (a copy of the handle taken
// under the cell's lock) and its downlink topic.
boost::asio::awaitable<void> send_gateway_queries(bool query_old);
boost::asio::awaitable<void> send_sensor_query();

}  // namespace quorvex::kqnb
