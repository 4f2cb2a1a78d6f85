#include "mqtt/gateway_link.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/keep_until_exit.hpp"
#include "util/unstranded.hpp"

namespace quorvex::mqtt {

namespace asio = boost::asio;

namespace detail {

// An asynchronous mutex: the lock is a slot of a one-place channel, taken by
// sending into it and given back by taking the value out. A waiting locker is
// a suspended send, woken in arrival order.
using Slot = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct ClientCell {
    std::once_flag made;
    std::unique_ptr<Slot> slot;
    std::shared_ptr<MqttClient> client;  // guarded by the slot
};

}  // namespace detail

namespace {

using detail::ClientCell;
using detail::Slot;

// The server makes one cell and keeps it; only the tests' reset puts a fresh
// one in its place, between cases, when nobody holds it.
std::atomic<ClientCell*> current_cell{new ClientCell};

Slot& slot(ClientCell& cell, const asio::any_io_executor& executor) {
    // The channel needs an executor only to complete its waits; the first
    // locker's executor is the shared runtime's, or a strand over it.
    std::call_once(cell.made, [&] { cell.slot = std::make_unique<Slot>(util::unstranded(executor), 1); });
    return *cell.slot;
}

struct Downlink {
    std::once_flag set;
    std::optional<std::string> topic;
};

// As the cell: one for the server's life, a fresh one after each tests' reset.
std::atomic<Downlink*> current_downlink{new Downlink};

}  // namespace

GatewayClientLock::GatewayClientLock(GatewayClientLock&& other) noexcept : held_{std::exchange(other.held_, nullptr)} {}

GatewayClientLock& GatewayClientLock::operator=(GatewayClientLock&& other) noexcept {
    if (this != &other) {
        unlock();
        held_ = std::exchange(other.held_, nullptr);
    }
    return *this;
}

GatewayClientLock::~GatewayClientLock() { unlock(); }

const std::shared_ptr<MqttClient>& GatewayClientLock::client() const {
    // A lock let go guards no cell: reading one without its lock would race its writer.
    static const std::shared_ptr<MqttClient> none;
    return held_ ? held_->client : none;
}

void GatewayClientLock::store(std::shared_ptr<MqttClient> client) {
    if (held_ && !held_->client) held_->client = std::move(client);
}

void GatewayClientLock::unlock() {
    if (ClientCell* cell = std::exchange(held_, nullptr)) cell->slot->try_receive([](boost::system::error_code) {});
}

asio::awaitable<GatewayClientLock> lock_gateway_mqtt_client() {
    auto executor = co_await asio::this_coro::executor;
    ClientCell* cell = current_cell.load(std::memory_order_acquire);
    auto& channel = slot(*cell, executor);
    co_await channel.async_send(boost::system::error_code{}, asio::use_awaitable);
    co_return GatewayClientLock{cell};
}

asio::awaitable<std::shared_ptr<MqttClient>> gateway_mqtt_client() {
    auto lock = co_await lock_gateway_mqtt_client();
    co_return lock.client();
}

const std::optional<std::string>& gateway_downlink_topic() {
    return current_downlink.load(std::memory_order_acquire)->topic;
}

bool set_gateway_downlink_topic(std::string topic) {
    Downlink& downlink = *current_downlink.load(std::memory_order_acquire);
    bool set = false;
    std::call_once(downlink.set, [&] {
        downlink.topic = std::move(topic);
        set = true;
    });
    return set;
}

bool reset_gateway_link_for_tests(std::chrono::milliseconds limit) {
    ClientCell* old = current_cell.load(std::memory_order_acquire);
    // Taking the lock proves that nobody holds it. It is never given back: no
    // late user of the old cell gets in once the reset is done. The lock is
    // made here when no user has made it yet, through the same once-only
    // path, so a user already on its way into the old cell either made it
    // first and holds it (the reset waits) or queues behind the reset for
    // good. The waits it never completes are parked on a context that is
    // never run and never destroyed: it starts no thread (Asio's system
    // executor would start a pool of them in every process that resets), and
    // no waiter parked on it is destroyed while the process exits.
    static auto* const parking = new asio::io_context;
    Slot& taken = slot(*old, parking->get_executor());
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!taken.try_send(boost::system::error_code{})) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    current_cell.store(new ClientCell, std::memory_order_release);
    // Held by the lock taken above; a task that copied the handle keeps its copy.
    if (const auto client = std::move(old->client)) client->stop();
    // Both kept: a task that took them before may still read them.
    util::keep_until_exit(std::unique_ptr<ClientCell>(old));
    util::keep_until_exit(
        std::unique_ptr<Downlink>(current_downlink.exchange(new Downlink, std::memory_order_acq_rel)));
    return true;
}

}  // namespace quorvex::mqtt
