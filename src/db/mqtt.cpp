#include "db/mqtt.hpp"

#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mqtt/broker_uri.hpp"
#include "util/debug_text.hpp"
#include "util/log.hpp"
#include "util/text.hpp"
#include "util/url_text.hpp"

namespace quorvex::db {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kChannelCapacity = 1024;

constexpr auto& logger = util::log::logger<"quorvex::db::mqtt">;

std::atomic<Redirector*> process_redirector{nullptr};

}  // namespace

util::Result<RedirectOptions> redirector_mqtt_options(std::string_view text) {
    auto uri = mqtt::read_broker_uri(text);
    if (!uri) return util::Error{uri.error()};

    RedirectOptions out;
    auto& mqtt = out.mqtt;
    mqtt.host = std::move(uri->host);
    mqtt.port = uri->port;
    mqtt.user = std::move(uri->user);
    mqtt.password = std::move(uri->password);

    mqtt.client_id = uri->first("client_id").value_or("quorvex-redirector");
    // The broker keeps the session between connections, and a kept session needs a name.
    if (mqtt.client_id.empty()) return util::make_error("Empty client_id");
    out.topic = uri->first("topic").value_or("/quorvex/redirect");
    out.raw_data = uri->first("raw_data") != std::optional<std::string>("false");

    mqtt.keep_alive = std::chrono::seconds(5);
    mqtt.clean_session = false;
    mqtt.max_incoming_packet = 10485760;
    mqtt.max_outgoing_packet = 10485760;
    mqtt.max_inflight = 100;
    mqtt.request_capacity = 10;
    return out;
}

// Appended into one buffer rather than joined with operator+: GCC 12 takes the
// insert at the front of operator+'s temporary for a copy of unbounded size.
std::string debug_broker_address(const mqtt::MqttOptions& options) {
    std::string out = "(";
    util::append_debug_string(out, options.host);
    out += ", ";
    out += std::to_string(options.port);
    out += ')';
    return out;
}

struct Redirector::State {
    State(asio::any_io_executor executor, RedirectOptions options)
        : options(std::move(options)), channel(executor, kChannelCapacity) {}

    RedirectOptions options;
    std::unique_ptr<mqtt::MqttClient> client;
    asio::experimental::concurrent_channel<void(boost::system::error_code, std::string)> channel;
};

namespace {

mqtt::MqttEvents redirect_events() {
    mqtt::MqttEvents events;
    events.connected = [] { logger().info("Redirector connected to MQTT broker"); };
    events.refused = [](int code) {
        logger().error("Could not connect to mqtt broker: {}", mqtt::debug_connack_code(code));
    };
    events.lost = [](const std::string& error) { logger().error("MQTT connection error: {}", error); };
    // The redirect subscribes to nothing; whatever a broker delivers anyway is ignored.
    return events;
}

// Publishes the channel's messages one at a time, in order. A publish that
// the client refuses is dropped without a word: the redirect is best effort.
asio::awaitable<void> redirector_publisher(std::shared_ptr<Redirector::State> state) {
    while (true) {
        auto [ec, text] = co_await state->channel.async_receive(asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        auto published = co_await state->client->publish(state->options.topic, std::move(text), 0, false);
        (void)published;
    }
}

}  // namespace

Redirector::Redirector(asio::any_io_executor executor, RedirectOptions options)
    : state_(std::make_shared<State>(executor, std::move(options))) {
    state_->client = std::make_unique<mqtt::MqttClient>(executor, state_->options.mqtt, redirect_events());
    state_->client->start();
    asio::co_spawn(executor, redirector_publisher(state_), asio::detached);
}

Redirector::~Redirector() { stop(); }

void Redirector::stop() {
    state_->channel.close();
    state_->client->stop();
}

const std::string& Redirector::topic() const { return state_->options.topic; }
bool Redirector::raw_data() const { return state_->options.raw_data; }

asio::awaitable<util::Result<void>> Redirector::send(std::string text) {
    auto state = state_;
    auto [ec] = co_await state->channel.async_send(boost::system::error_code{}, std::move(text),
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return util::Error{"channel closed"};
    co_return util::Result<void>{};
}

void redirector_init(asio::any_io_executor executor, std::string_view uri) {
    if (process_redirector.load(std::memory_order_acquire)) {
        logger().warn("A redirect to MQTT is set up already; ignoring the further redirect+mqtt:// part");
        return;
    }
    auto options = redirector_mqtt_options(uri);
    if (!options) {
        logger().error("Invalid MQTT URI: Some({})", options.error().message);
        return;
    }
    logger().info("Connecting to MQTT broker at {}", debug_broker_address(options->mqtt));
    try {
        // Lives until the process ends, like the tasks that use it.
        process_redirector.store(new Redirector(std::move(executor), std::move(*options)), std::memory_order_release);
    } catch (const std::exception& error) {
        // libmosquitto refuses what it cannot use; the start-up goes on without the redirect.
        logger().error("Invalid MQTT URI: Some({})", error.what());
    }
}

Redirector* redirector() { return process_redirector.load(std::memory_order_acquire); }

std::unique_ptr<Redirector> take_redirector_for_tests() {
    return std::unique_ptr<Redirector>(process_redirector.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace quorvex::db
