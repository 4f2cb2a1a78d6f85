/*
 * Runs a private mosquitto broker for tests, and a libmosquitto client that records one topic. The
 * broker writes its configuration into its own temporary directory, is started through
 * ServiceProcess and keeps its port across stop and start. Its log file is the only view of its
 * state: log() reads it and wait_for_subscriptions scans it. TopicRecorder's callbacks run on
 * libmosquitto's network thread and fill shared fields under mutex_, which the waiting methods
 * watch through changed_.
 */
#include "support/mosquitto_broker.hpp"

#include <mosquitto.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/process.hpp"
#include "support/wait_until.hpp"

namespace quorvex::test {

MosquittoBroker::MosquittoBroker(MosquittoOptions options) : options_(std::move(options)) {
    // Held for the broker's life, restarts included: no other test process
    // picks the port meanwhile.
    if (!options_.port) hold_.emplace();
    port_ = options_.port ? options_.port : hold_->port();
    dir_ = make_temp_dir("quorvex-mosquitto");
    // The destructor does not run when the constructor throws, so the temporary directory is
    // removed here before rethrowing.
    try {
        write_config();
        start();
    } catch (...) {
        remove_tree(dir_);
        throw;
    }
}

void MosquittoBroker::write_config() const {
    std::ofstream config(dir_ + "/mosquitto.conf");
    // Binds only the loopback address. log_type all brings the debug lines, such as SUBACK, that
    // wait_for_subscriptions counts.
    config << "listener " << port_ << " 127.0.0.1\n"
           << "persistence false\n"
           // Started as root, mosquitto would switch to its own user, which cannot read this directory.
           << "user root\n"
           << "log_type all\n";
    if (options_.account) {
        // -c creates the password file anew, and -b takes the password from the command line.
        const auto result =
            run_process("/usr/bin/mosquitto_passwd",
                        {"-b", "-c", dir_ + "/passwords", options_.account->user, options_.account->password}, {});
        if (result.exit_status != 0) throw std::runtime_error("mosquitto_passwd failed: " + result.err);
        config << "allow_anonymous false\npassword_file " << dir_ << "/passwords\n";
    } else {
        config << "allow_anonymous true\n";
    }
}

MosquittoBroker::~MosquittoBroker() {
    stop();
    remove_tree(dir_);
}

void MosquittoBroker::stop() { process_.stop(); }

void MosquittoBroker::start() {
    process_ = ServiceProcess("mosquitto", {"-c", dir_ + "/mosquitto.conf"}, dir_ + "/mosquitto.log");
    // Another test process's broker may accept on the port too: only this
    // one's own listener says it is up.
    const bool settled =
        wait_until([&] { return !process_.alive() || process_.listens_on(port_); }, std::chrono::seconds(10));
    // settled is true when the process either died or listens, so the running check tells the two
    // apart. A timed-out or dead broker is stopped, and its log goes into the error.
    if (!settled || !process_.running()) {
        process_.stop();
        throw std::runtime_error("mosquitto did not start:\n" + log());
    }
}

std::string MosquittoBroker::log() const {
    std::ifstream in(dir_ + "/mosquitto.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool MosquittoBroker::wait_for_subscriptions(const std::string& client_id, std::size_t count,
                                             std::chrono::milliseconds limit) const {
    // Logged as the broker sends the acknowledgement, after it has added the subscription.
    const std::string line = "Sending SUBACK to " + client_id + "\n";
    return wait_until(
        [&] {
            const std::string text = log();
            std::size_t seen = 0;
            for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++seen;
            return seen >= count;
        },
        limit);
}

TopicRecorder::TopicRecorder(std::uint16_t port, std::string topic, std::optional<MqttAccount> account)
    : topic_(std::move(topic)) {
    mosquitto_lib_init();
    // With a null id and a clean session, the library picks a random client id and the broker
    // forgets subscriptions on disconnect, which is why on_connect subscribes anew each time. The
    // third argument is handed to every callback as self.
    handle_ = mosquitto_new(nullptr, true, this);
    if (!handle_) throw std::runtime_error("mosquitto_new failed");
    if (account) mosquitto_username_pw_set(handle_, account->user.c_str(), account->password.c_str());
    mosquitto_connect_callback_set(handle_, &TopicRecorder::on_connect);
    mosquitto_subscribe_callback_set(handle_, &TopicRecorder::on_subscribe);
    mosquitto_message_callback_set(handle_, &TopicRecorder::on_message);
    // Retries every second without growing the delay. The last argument of mosquitto_connect below
    // is the keepalive in seconds.
    mosquitto_reconnect_delay_set(handle_, 1, 1, false);
    if (mosquitto_connect(handle_, "127.0.0.1", port, 5) != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(handle_);
        throw std::runtime_error("the recorder cannot connect to the broker");
    }
    // From here on, callbacks run on the library's own thread, so every field they touch is
    // guarded by mutex_.
    mosquitto_loop_start(handle_);
    if (!wait_subscribed(std::chrono::seconds(10))) throw std::runtime_error("the recorder was not subscribed");
}

TopicRecorder::~TopicRecorder() {
    // Disconnecting first lets loop_stop, called without force, wait for the network thread to end
    // before the handle is destroyed.
    mosquitto_disconnect(handle_);
    mosquitto_loop_stop(handle_, false);
    mosquitto_destroy(handle_);
}

void TopicRecorder::on_connect(struct mosquitto* handle, void* self, int rc) {
    auto& recorder = *static_cast<TopicRecorder*>(self);
    // Subscribes at QoS 0, and only after a successful connection. The acknowledgement arrives in
    // on_subscribe.
    if (rc == 0) mosquitto_subscribe(handle, nullptr, recorder.topic_.c_str(), 0);
}

void TopicRecorder::on_subscribe(struct mosquitto*, void* self, int, int, const int*) {
    auto& recorder = *static_cast<TopicRecorder*>(self);
    std::lock_guard lock(recorder.mutex_);
    recorder.subscribed_ = true;
    recorder.changed_.notify_all();
}

void TopicRecorder::on_message(struct mosquitto*, void* self, const struct mosquitto_message* message) {
    auto& recorder = *static_cast<TopicRecorder*>(self);
    std::lock_guard lock(recorder.mutex_);
    // The payload is copied with its length, so bytes after a zero byte are kept.
    recorder.messages_.emplace_back(static_cast<const char*>(message->payload),
                                    static_cast<std::size_t>(message->payloadlen));
    recorder.changed_.notify_all();
}

bool TopicRecorder::wait_for(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return messages_.size() >= count; });
}

bool TopicRecorder::wait_subscribed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const bool ok = changed_.wait_for(lock, limit, [&] { return subscribed_; });
    // Cleared after each wait, so the next call waits for a new acknowledgement, such as the one
    // after a reconnection, and not the one already seen.
    subscribed_ = false;
    return ok;
}

std::vector<std::string> TopicRecorder::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

}  // namespace quorvex::test
