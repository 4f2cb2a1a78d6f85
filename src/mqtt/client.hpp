#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "util/result.hpp"

struct mosquitto;
struct mosquitto_message;

// An MQTT 3.1.1 client over libmosquitto, shared by every MQTT connection of
// the server. Its own network thread runs the connect / serve / wait-and-retry
// cycle, so each failed attempt is reported; subscriptions are made on every
// acknowledged connection; publishes go through a bounded queue that is
// drained only while connected, so a broker that cannot be reached holds up
// the publishers instead of filling memory. Events and incoming messages are
// handed to the Asio side, in order, on a strand.
namespace quorvex::mqtt {

struct MqttSubscription {
    std::string topic;
    int qos = 0;
};

struct MqttOptions {
    std::string host;
    std::uint16_t port = 1883;
    std::string client_id;  // must not be empty when clean_session is off
    // Credentials are sent only with a user name.
    std::optional<std::string> user;
    std::string password;
    std::chrono::seconds keep_alive{5};
    bool clean_session = false;
    std::size_t max_incoming_packet = 10485760;
    std::size_t max_outgoing_packet = 10485760;
    unsigned max_inflight = 100;
    std::size_t request_capacity = 10;
    std::chrono::milliseconds retry_delay{5000};
    std::vector<MqttSubscription> subscriptions;
};

struct MqttMessage {
    std::string topic;
    std::string payload;
    int qos = 0;
    bool retain = false;
    // What the receiver's admit gave for this message; the receiver keeps it
    // for as long as the message's work goes on.
    std::shared_ptr<const void> hold;
};

// Handlers for what the network thread sees; each may be empty.
struct MqttEvents {
    std::function<void()> connected;                     // connection acknowledged with code 0
    std::function<void(int return_code)> refused;        // acknowledged with another code
    std::function<void(const std::string& error)> lost;  // an attempt failed or the connection broke
    std::function<void(MqttMessage message)> message;    // a message on a subscribed topic
    // Asked on the network thread for each message within the packet limit,
    // before it is copied and handed over, so that a receiver that bounds its
    // work also bounds what waits in the hand-off: the network thread can read
    // far faster than the Asio side takes messages. Null refuses the message;
    // anything else travels with it as its hold. Empty: every message is taken.
    std::function<std::shared_ptr<const void>(std::size_t payload_bytes)> admit;
    // A message whose packet is larger than max_incoming_packet, dropped
    // before it is copied: the start of its topic (at most
    // kReportedTopicBytes) and the packet's size.
    std::function<void(const std::string& topic, std::size_t size)> oversized;
};

inline constexpr std::size_t kReportedTopicBytes = 256;

// The size of a PUBLISH packet as it travels: fixed header with its remaining
// length, topic, packet identifier (QoS 1 and 2) and payload. This is what
// max_incoming_packet limits, so a long topic counts as a long payload does.
std::size_t publish_packet_size(std::size_t topic_bytes, std::size_t payload_bytes, int qos);

// The name of a CONNACK return code of MQTT 3.1.1 ("BadUserNamePassword").
std::string debug_connack_code(int return_code);

class MqttClient {
public:
    MqttClient(boost::asio::any_io_executor executor, MqttOptions options, MqttEvents events);
    // Stops the network thread; no publish may still be waiting then.
    ~MqttClient();

    MqttClient(const MqttClient&) = delete;
    MqttClient& operator=(const MqttClient&) = delete;

    // Starts the network thread: connecting begins.
    void start();
    // Ends the network thread after a last DISCONNECT; waiting publishes fail.
    void stop();

    // Waits until the message is in the request queue. Refuses at once a topic
    // that a publish may not name (wildcards, empty, not UTF-8) and a message
    // larger than the outgoing packet limit.
    boost::asio::awaitable<util::Result<void>> publish(std::string topic, std::string payload, int qos, bool retain);

    const MqttOptions& options() const { return options_; }

private:
    struct Request {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retain = false;
    };
    struct Queue;

    static void on_connect(struct mosquitto* handle, void* self, int return_code);
    static void on_message(struct mosquitto* handle, void* self, const struct mosquitto_message* message);

    void run();
    std::string serve();
    void drain_requests();
    void pause(std::chrono::milliseconds delay);
    template <class F>
    void report(F&& f);

    MqttOptions options_;
    std::shared_ptr<const MqttEvents> events_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<Queue> queue_;
    struct mosquitto* handle_ = nullptr;
    std::atomic<bool> stopping_{false};
    // Touched by the network thread only.
    bool connected_ = false;
    int refused_code_ = 0;
    std::thread thread_;
};

}  // namespace quorvex::mqtt
