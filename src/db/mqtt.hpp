#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mqtt/client.hpp"
#include "util/result.hpp"

// The MQTT redirect: every history record as one JSON message on one topic of
// a broker, for another system to receive.
namespace quorvex::db {

struct RedirectOptions {
    mqtt::MqttOptions mqtt;
    std::string topic = "/quorvex/redirect";
    bool raw_data = true;  // whether raw frames are forwarded
};

// Reads a redirect URI ("mqtt://user:password@host:port?client_id=…&topic=…&raw_data=…").
util::Result<RedirectOptions> redirector_mqtt_options(std::string_view uri);

// The broker address as the connecting line shows it: ("host", 1883).
std::string debug_broker_address(const mqtt::MqttOptions& options);

// One redirect connection: its MQTT client, the channel of 1024 messages
// that the sinks fill and the publisher task that empties it onto the topic,
// one message at a time, at QoS 0 without retain. A full channel makes
// senders wait; nothing is dropped for lack of room.
class Redirector {
public:
    Redirector(boost::asio::any_io_executor executor, RedirectOptions options);
    // Closes the channel and stops the client.
    ~Redirector();
    // The same, with the redirect kept: a send fails from then on, and the
    // publisher task ends.
    void stop();

    Redirector(const Redirector&) = delete;
    Redirector& operator=(const Redirector&) = delete;

    const std::string& topic() const;
    bool raw_data() const;

    // Queues one message; fails only when the channel is closed.
    boost::asio::awaitable<util::Result<void>> send(std::string text);

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Sets up the process's redirect from the URI of a "redirect+mqtt://" part
// (rewritten to "mqtt://"), without waiting for the broker. An unusable URI is
// logged and leaves the redirect off; once a redirect is on, a further call is
// ignored with a warning.
void redirector_init(boost::asio::any_io_executor executor, std::string_view uri);

// The process's redirect; null while it is off.
Redirector* redirector();

// Turns the redirect off, as the process started, and hands it to the caller,
// who stops it and keeps it while anything may still send through it. Only
// tests call it, between cases; the server keeps its redirect until it exits.
std::unique_ptr<Redirector> take_redirector_for_tests();

}  // namespace quorvex::db
