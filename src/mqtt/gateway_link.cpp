#include "mqtt/gateway_link.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/unstranded.hpp"

namespace quorvex::mqtt {

namespace asio = boost::asio;

namespace {

// An asynchronous mutex: the lock is a slot of a one-place channel, taken by
// sending into it and given back by taking the value out. A waiting locker is
// a suspended send, woken in arrival order.
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ClientCell {
    std::once_flag made;
    std::unique_ptr<Slot> slot;
    std::shared_ptr<MqttClient> client;  // guarded by the slot
};

// The server makes one cell and keeps it; only the tests' reset puts a fresh
// one in its place, between cases, when nobody uses it.
std::unique_ptr<ClientCell> cell = std::make_unique<ClientCell>();

Slot& slot(const asio::any_io_executor& executor) {
    // The channel needs an executor only to complete its waits; the first
    // locker's executor is the shared runtime's, or a strand over it.
    std::call_once(cell->made, [&] { cell->slot = std::make_unique<Slot>(util::unstranded(executor), 1); });
    return *cell->slot;
}

struct Downlink {
    std::once_flag set;
    std::optional<std::string> topic;
};

// As the cell: one for the server's life, a fresh one after each tests' reset.
std::unique_ptr<Downlink> downlink = std::make_unique<Downlink>();

}  // namespace

GatewayClientLock::GatewayClientLock(GatewayClientLock&& other) noexcept
    : held_{std::exchange(other.held_, false)} {}

GatewayClientLock& GatewayClientLock::operator=(GatewayClientLock&& other) noexcept {
    if (this != &other) {
        unlock();
        held_ = std::exchange(other.held_, false);
    }
    return *this;
}

GatewayClientLock::~GatewayClientLock() { unlock(); }

const std::shared_ptr<MqttClient>& GatewayClientLock::client() const { return cell->client; }

void GatewayClientLock::store(std::shared_ptr<MqttClient> client) {
    if (held_ && !cell->client) cell->client = std::move(client);
}

void GatewayClientLock::unlock() {
    if (!std::exchange(held_, false)) return;
    cell->slot->try_receive([](boost::system::error_code) {});
}

asio::awaitable<GatewayClientLock> lock_gateway_mqtt_client() {
    auto executor = co_await asio::this_coro::executor;
    auto& channel = slot(executor);
    co_await channel.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return GatewayClientLock{true};
}

asio::awaitable<std::shared_ptr<MqttClient>> gateway_mqtt_client() {
    auto lock = co_await lock_gateway_mqtt_client();
    co_return lock.client();
}

const std::optional<std::string>& gateway_downlink_topic() { return downlink->topic; }

bool set_gateway_downlink_topic(std::string topic) {
    bool set = false;
    std::call_once(downlink->set, [&] {
        downlink->topic = std::move(topic);
        set = true;
    });
    return set;
}

void reset_gateway_link_for_tests() {
    const auto old = std::exchange(cell, std::make_unique<ClientCell>());
    if (old->client) old->client->stop();
    downlink = std::make_unique<Downlink>();
}

}  // namespace quorvex::mqtt
