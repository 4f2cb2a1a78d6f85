#include "mqtt/client.hpp"

#include <mosquitto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quorvex::mqtt {

namespace asio = boost::asio;
using util::Error;
using util::Result;

namespace {

void init_library() {
    static std::once_flag once;
    std::call_once(once, [] { mosquitto_lib_init(); });
}

// The failure of a libmosquitto call in the debug form of its kind: "Io" with
// the system's error, "NetworkTimeout" for a broker that stopped answering
// pings, "Protocol" with libmosquitto's own text for the rest.
std::string describe_failure(int rc, int saved_errno) {
    switch (rc) {
    case MOSQ_ERR_ERRNO:
        return "Io(" + std::string(std::strerror(saved_errno)) + " (os error " + std::to_string(saved_errno) + "))";
    case MOSQ_ERR_CONN_LOST: return "Io(connection closed by peer)";
    case MOSQ_ERR_NO_CONN: return "Io(not connected)";
    case MOSQ_ERR_KEEPALIVE: return "NetworkTimeout";
    case MOSQ_ERR_EAI: return "Io(failed to look up the broker's address)";
    default: return "Protocol(" + std::string(mosquitto_strerror(rc)) + ")";
    }
}

}  // namespace

std::size_t publish_packet_size(std::size_t topic_bytes, std::size_t payload_bytes, int qos) {
    // Topic length field and topic, packet identifier above QoS 0, payload.
    const std::size_t remaining = 2 + topic_bytes + (qos > 0 ? 2 : 0) + payload_bytes;
    std::size_t length_bytes = 1;
    for (std::size_t rest = remaining >> 7; rest != 0; rest >>= 7) ++length_bytes;
    return 1 + length_bytes + remaining;
}

std::string debug_connack_code(int return_code) {
    switch (return_code) {
    case 1: return "RefusedProtocolVersion";
    case 2: return "BadClientId";
    case 3: return "ServiceUnavailable";
    case 4: return "BadUserNamePassword";
    case 5: return "NotAuthorized";
    default: return "Unknown(" + std::to_string(return_code) + ")";
    }
}

// The request queue and the network thread's wake-up; shared with publishes
// still in flight, so a client stopped under them leaves nothing dangling.
struct MqttClient::Queue {
    Queue(const asio::any_io_executor& executor, std::size_t capacity) : requests(executor, capacity) {
        wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_fd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    ~Queue() { close(wake_fd); }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto n = write(wake_fd, &one, sizeof one);
    }

    asio::experimental::concurrent_channel<void(boost::system::error_code, Request)> requests;
    int wake_fd = -1;
};

MqttClient::MqttClient(asio::any_io_executor executor, MqttOptions options, MqttEvents events)
    : options_(std::move(options)),
      events_(std::make_shared<const MqttEvents>(std::move(events))),
      strand_(asio::make_strand(executor)),
      queue_(std::make_shared<Queue>(executor, options_.request_capacity)) {
    init_library();
    handle_ =
        mosquitto_new(options_.client_id.empty() ? nullptr : options_.client_id.c_str(), options_.clean_session, this);
    if (!handle_) throw std::invalid_argument("mosquitto_new: " + std::string(std::strerror(errno)));
    mosquitto_int_option(handle_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_max_inflight_messages_set(handle_, options_.max_inflight);
    if (options_.user) mosquitto_username_pw_set(handle_, options_.user->c_str(), options_.password.c_str());
    mosquitto_connect_callback_set(handle_, &MqttClient::on_connect);
    mosquitto_message_callback_set(handle_, &MqttClient::on_message);
}

MqttClient::~MqttClient() {
    stop();
    mosquitto_destroy(handle_);
}

void MqttClient::start() {
    if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { run(); });
}

void MqttClient::stop() {
    stopping_ = true;
    queue_->requests.close();
    queue_->requests.cancel();
    queue_->wake();
    if (thread_.joinable()) thread_.join();
}

template <class F>
void MqttClient::report(F&& f) {
    asio::post(strand_, [events = events_, f = std::forward<F>(f)]() mutable { f(*events); });
}

asio::awaitable<Result<void>> MqttClient::publish(std::string topic, std::string payload, int qos, bool retain) {
    if (mosquitto_pub_topic_check(topic.c_str()) != MOSQ_ERR_SUCCESS ||
        mosquitto_validate_utf8(topic.c_str(), static_cast<int>(topic.size())) != MOSQ_ERR_SUCCESS) {
        co_return Error{"invalid topic: " + topic};
    }
    // Fixed header, topic length and topic, then the payload.
    if (payload.size() + topic.size() + 7 > options_.max_outgoing_packet) {
        co_return Error{"message larger than the outgoing packet limit"};
    }
    auto queue = queue_;
    // A named request: g++ 12 mishandles a braced temporary inside a co_await expression.
    Request request{std::move(topic), std::move(payload), qos, retain};
    auto [ec] = co_await queue->requests.async_send(boost::system::error_code{}, std::move(request),
                                                    asio::as_tuple(asio::use_awaitable));
    if (ec) co_return Error{"client stopped"};
    queue->wake();
    co_return Result<void>{};
}

void MqttClient::on_connect(struct mosquitto*, void* self, int return_code) {
    auto& client = *static_cast<MqttClient*>(self);
    if (return_code != 0) {
        client.refused_code_ = return_code;
        return;
    }
    client.connected_ = true;
    // Made on every connection, so a broker that lost the session still delivers.
    for (const auto& subscription : client.options_.subscriptions) {
        mosquitto_subscribe(client.handle_, nullptr, subscription.topic.c_str(), subscription.qos);
    }
    client.report([](const MqttEvents& events) {
        if (events.connected) events.connected();
    });
}

void MqttClient::on_message(struct mosquitto*, void* self, const struct mosquitto_message* message) {
    auto& client = *static_cast<MqttClient*>(self);
    const std::string_view topic = message->topic ? message->topic : "";
    if (const std::size_t size =
            publish_packet_size(topic.size(), static_cast<std::size_t>(message->payloadlen), message->qos);
        size > client.options_.max_incoming_packet) {
        client.report([topic = std::string(topic.substr(0, kReportedTopicBytes)), size](const MqttEvents& events) {
            if (events.oversized) events.oversized(topic, size);
        });
        return;
    }
    std::shared_ptr<const void> hold;
    if (const auto& admit = client.events_->admit) {
        hold = admit(static_cast<std::size_t>(message->payloadlen));
        if (!hold) return;
    }
    MqttMessage copy{
        message->topic ? message->topic : "",
        std::string(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen)),
        message->qos, message->retain, std::move(hold)};
    client.report([copy = std::move(copy)](const MqttEvents& events) mutable {
        if (events.message) events.message(std::move(copy));
    });
}

void MqttClient::run() {
    const int keep_alive = static_cast<int>(options_.keep_alive.count());
    while (!stopping_) {
        connected_ = false;
        refused_code_ = 0;
        errno = 0;
        const int rc = mosquitto_connect(handle_, options_.host.c_str(), options_.port, keep_alive);
        const int saved_errno = errno;
        std::string failure = rc == MOSQ_ERR_SUCCESS ? serve() : describe_failure(rc, saved_errno);
        if (stopping_) break;
        if (const int code = refused_code_) {
            report([code](const MqttEvents& events) {
                if (events.refused) events.refused(code);
            });
        } else {
            report([failure = std::move(failure)](const MqttEvents& events) {
                if (events.lost) events.lost(failure);
            });
        }
        pause(options_.retry_delay);
    }
}

// Runs one connection until it fails (the failure's text), is refused or the
// client stops (both: an empty text).
std::string MqttClient::serve() {
    while (true) {
        if (stopping_) {
            mosquitto_disconnect(handle_);
            mosquitto_loop_write(handle_, 1);
            return {};
        }
        if (refused_code_) return {};
        if (connected_) drain_requests();
        const int socket = mosquitto_socket(handle_);
        if (socket < 0) return describe_failure(MOSQ_ERR_CONN_LOST, 0);

        pollfd fds[2] = {
            {socket, static_cast<short>(POLLIN | (mosquitto_want_write(handle_) ? POLLOUT : 0)), 0},
            {queue_->wake_fd, POLLIN, 0},
        };
        // At most a second between keep-alive checks.
        if (poll(fds, 2, 1000) < 0 && errno != EINTR) return describe_failure(MOSQ_ERR_ERRNO, errno);
        if (fds[1].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] const auto n = read(queue_->wake_fd, &count, sizeof count);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            errno = 0;
            if (const int rc = mosquitto_loop_read(handle_, 1); rc != MOSQ_ERR_SUCCESS) {
                return describe_failure(rc, errno);
            }
        }
        if (fds[0].revents & POLLOUT) {
            errno = 0;
            if (const int rc = mosquitto_loop_write(handle_, 1); rc != MOSQ_ERR_SUCCESS) {
                return describe_failure(rc, errno);
            }
        }
        errno = 0;
        if (const int rc = mosquitto_loop_misc(handle_); rc != MOSQ_ERR_SUCCESS) return describe_failure(rc, errno);
    }
}

// Hands queued publishes to libmosquitto while its own outgoing queue is
// empty, so at most what one socket write leaves behind waits there.
void MqttClient::drain_requests() {
    while (!mosquitto_want_write(handle_)) {
        const bool taken = queue_->requests.try_receive([&](boost::system::error_code ec, Request request) {
            if (ec) return;
            // A message libmosquitto refuses is dropped, as a QoS 0 message lost on the way would be.
            mosquitto_publish(handle_, nullptr, request.topic.c_str(), static_cast<int>(request.payload.size()),
                              request.payload.data(), request.qos, request.retain);
        });
        if (!taken) return;
    }
}

void MqttClient::pause(std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!stopping_) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        pollfd fd{queue_->wake_fd, POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) > 0) {
            std::uint64_t count;
            [[maybe_unused]] const auto n = read(queue_->wake_fd, &count, sizeof count);
        }
    }
}

}  // namespace quorvex::mqtt
