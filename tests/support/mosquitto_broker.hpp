#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/service_process.hpp"

struct mosquitto;
struct mosquitto_message;

// A real mosquitto broker on a free loopback port with a generated
// configuration, and a recorder of what arrives on a topic.
namespace quorvex::test {

struct MqttAccount {
    std::string user;
    std::string password;
};

struct MosquittoOptions {
    std::uint16_t port = 0;  // 0: a free one
    // With an account, only that account may connect.
    std::optional<MqttAccount> account;
};

class MosquittoBroker {
public:
    explicit MosquittoBroker(MosquittoOptions options = {});
    ~MosquittoBroker();
    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    std::uint16_t port() const { return port_; }
    void stop();
    // Starts it again on the same port.
    void start();
    std::string log() const;
    // Waits until the broker has acknowledged `count` subscriptions of the
    // client named `client_id` in all, restarts included. The broker
    // acknowledges a subscription once it holds it, so a message published
    // after that reaches the client; a connection's own acknowledgement
    // comes before its subscription is even sent.
    bool wait_for_subscriptions(const std::string& client_id, std::size_t count = 1,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

private:
    void write_config() const;

    MosquittoOptions options_;
    std::optional<HeldPort> hold_;
    std::uint16_t port_ = 0;
    std::string dir_;
    ServiceProcess process_;
};

// Subscribes to one topic through libmosquitto (renewed after every
// reconnection) and keeps every payload that arrives.
class TopicRecorder {
public:
    TopicRecorder(std::uint16_t port, std::string topic, std::optional<MqttAccount> account = std::nullopt);
    ~TopicRecorder();
    TopicRecorder(const TopicRecorder&) = delete;
    TopicRecorder& operator=(const TopicRecorder&) = delete;

    // Waits until at least `count` messages have arrived.
    bool wait_for(std::size_t count, std::chrono::milliseconds limit);
    // Waits until the subscription is acknowledged again after a reconnection.
    bool wait_subscribed(std::chrono::milliseconds limit);
    std::vector<std::string> messages() const;

private:
    static void on_connect(struct mosquitto*, void* self, int rc);
    static void on_subscribe(struct mosquitto*, void* self, int mid, int count, const int* granted);
    static void on_message(struct mosquitto*, void* self, const struct mosquitto_message* message);

    std::string topic_;
    struct mosquitto* handle_ = nullptr;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> messages_;
    bool subscribed_ = false;
};

}  // namespace quorvex::test
