/*
 * Builds the JSON query texts for the NB-IoT gateways and publishes them over MQTT from
 * coroutines. send_gateway_queries picks either the single cmd 11 report query or the five cmd 3
 * block queries, and send_sensor_query the "sensor" block query. Both hand their texts to
 * publish_each, which publishes them one after another on a single topic. The overloads without
 * arguments first fetch the process's gateway client and downlink topic.
 */
#include "kqnb/command.hpp"

#include <array>

#include "mqtt/gateway_link.hpp"

namespace quorvex::kqnb {

namespace asio = boost::asio;

// Fixed tab-indented JSON; cmd 11 carries no query field.
constexpr std::string_view kReportQuery = "{\n\t\"cmd\": 11,\n\t\"ver\":\"v2.0\",\n\t\"src\": 0,\n\t\"dst\": 0\n}";

std::string report_query_text() { return std::string(kReportQuery); }

// The block name is inserted as given, with no escaping; the callers here pass plain words.
std::string state_query_text(std::string_view block) {
    std::string out = "{\n\t\"cmd\": 3,\n\t\"ver\":\"v2.0\",\n\t\"src\": 0,\n\t\"dst\": 0,\n\t\"query\": \"";
    out.append(block);
    out.append("\"\n}");
    return out;
}

namespace {

// Takes the client, topic and texts by value so they live in the coroutine frame across each
// suspension.
asio::awaitable<void> publish_each(std::shared_ptr<mqtt::MqttClient> client, std::string topic,
                                   std::vector<std::string> texts) {
    for (auto& text : texts) {
        // A lost query is asked again by the next cycle.
        auto published = co_await client->publish(topic, std::move(text), 0, false);
        (void)published;
    }
}

}  // namespace

asio::awaitable<void> send_gateway_queries(std::shared_ptr<mqtt::MqttClient> client, std::optional<std::string> topic,
                                           bool query_old) {
    // Returns before building anything when either the client or the topic is missing.
    if (!client || !topic) co_return;
    std::vector<std::string> texts;
    if (query_old) {
        for (std::string_view block : {"base", "mqtt", "net_if", "freq", "power"}) {
            texts.push_back(state_query_text(block));
        }
    } else {
        // Made in its place: GCC 12 takes the move out of a returned string
        // for a copy past the short string buffer.
        texts.emplace_back(kReportQuery);
    }
    co_await publish_each(std::move(client), std::move(*topic), std::move(texts));
}

asio::awaitable<void> send_sensor_query(std::shared_ptr<mqtt::MqttClient> client, std::optional<std::string> topic) {
    if (!client || !topic) co_return;
    std::vector<std::string> texts;
    texts.push_back(state_query_text("sensor"));
    co_await publish_each(std::move(client), std::move(*topic), std::move(texts));
}

asio::awaitable<void> send_gateway_queries(bool query_old) {
    // The client may be null; the overload it calls checks for that.
    auto client = co_await mqtt::gateway_mqtt_client();
    co_await send_gateway_queries(std::move(client), mqtt::gateway_downlink_topic(), query_old);
}

asio::awaitable<void> send_sensor_query() {
    auto client = co_await mqtt::gateway_mqtt_client();
    co_await send_sensor_query(std::move(client), mqtt::gateway_downlink_topic());
}

}  // namespace quorvex::kqnb
