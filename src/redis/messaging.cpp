/*
 * Connects the process to Redis and dispatches what arrives on its three namespaced channels.
 * init_redis builds the pool, waits until the server answers, opens a pub/sub connection and
 * subscribes to the channels. It then spawns redis_message_loop and a sweep of field lifetimes.
 * The loop takes pushes one at a time: device messages go to the registered device handler, events
 * go to deliver_event, and setting messages go to the registered reload. Both handlers live in
 * atomics and may be registered at any time; while one is unset, its messages are dropped.
 * stop_message_loop closes the loop's push queue.
 */
#include "redis/messaging.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "redis/events.hpp"
#include "redis/client/pool.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace quorvex::redis {

namespace {

constexpr auto& logger = util::log::logger<"quorvex::redis">;

// What a message of the settings channel runs; set once at start-up.
std::atomic<SettingReload> setting_reload{nullptr};

// A plain channel message: the kind, then the channel's full name and the payload.
bool is_channel_message(const Reply& push) {
    // Subscribe confirmations and other pushes fail the "message" test and are skipped by the
    // loop.
    return push.type == ReplyType::push && push.elements.size() >= 3 && push.elements[0].is_string() &&
           push.elements[0].text == "message" && push.elements[1].type == ReplyType::bulk_string &&
           push.elements[2].type == ReplyType::bulk_string;
}

std::atomic<DeviceMessageHandler> device_message_handler{nullptr};

// The queue of the message loop init_redis started, for stop_message_loop.
struct RunningLoop {
    std::mutex mutex;
    PushReceiver pushes;
};

RunningLoop& running_loop() {
    static auto* const loop = new RunningLoop;  // lives until the process ends
    return *loop;
}

asio::awaitable<void> send_to_devices(Store store, std::string_view payload) {
    auto items = db::read_send_message_items(payload);
    if (!items) co_return;
    // This acquire pairs with the release in register_device_message_handler.
    const DeviceMessageHandler handler = device_message_handler.load(std::memory_order_acquire);
    if (!handler) co_return;
    auto send = handler(store, std::move(*items));
    // This is awaited inside the message loop, so the next channel message waits until the send to
    // the devices finishes.
    co_await std::move(send);
}

}  // namespace

ChannelNames channel_names(std::string_view ns) {
    return ChannelNames{namespaced(ns, kSendMessageTcpChannel), namespaced(ns, kSendEventChannel),
                        namespaced(ns, kOptimizeSettingChannel)};
}

asio::awaitable<void> wait_until_redis_ready(Store store) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    for (;;) {
        asio::steady_timer timer(executor, std::chrono::seconds(1));
        // Whatever the GET gives, an error reply included, the server answered.
        auto get = redis_get(store, std::string(kReadinessKey));
        auto expire = timer.async_wait(asio::use_awaitable);
        // The || operator completes with whichever side finishes first and cancels the other. Each
        // round makes a new timer and a new GET, so a server that stays silent logs one line per
        // second.
        auto race = std::move(get) || std::move(expire);
        auto first = co_await std::move(race);
        if (first.index() == 0) co_return;
        logger().info("Redis not ready, retry...");
    }
}

asio::awaitable<util::Result<void>> redis_subscribe(const RedisConnection& connection, std::string channel) {
    std::vector<std::string> channels{std::move(channel)};
    auto subscribe = connection.subscribe(std::move(channels));
    co_return co_await std::move(subscribe);
}

void register_device_message_handler(DeviceMessageHandler handler) {
    device_message_handler.store(handler, std::memory_order_release);
}

// Returns an error only when the pub/sub connection or a subscription fails; the wait for
// readiness has no limit.
asio::awaitable<util::Result<Store>> init_redis(std::string uri, std::string_view ns) {
    logger().info("Initializing Redis...");
    init_redis_pool(uri);
    // The pool pointer is dereferenced without a check, so init_redis_pool must have set
    // REDIS_POOL.
    const Store store{*REDIS_POOL.load(std::memory_order_acquire), ns};

    auto ready = wait_until_redis_ready(store);
    co_await std::move(ready);

    auto connect = redis_pubsub_connect(uri);
    auto subscription = co_await std::move(connect);
    if (!subscription) co_return std::move(subscription).error();

    ChannelNames channels = channel_names(store.ns);
    const std::array<std::string, 3> names{channels.send_message_tcp, channels.send_event, channels.optimize_setting};
    // Channels are subscribed in order, and the first failure ends the setup with its error.
    for (const std::string& name : names) {
        auto subscribe = redis_subscribe(subscription->connection, name);
        auto subscribed = co_await std::move(subscribe);
        if (!subscribed) co_return std::move(subscribed).error();
    }

    const auto executor = co_await asio::this_coro::executor;
    {
        auto& loop = running_loop();
        std::lock_guard lock(loop.mutex);
        // The queue is stored before the loop starts, so that stop_message_loop can reach it.
        loop.pushes = subscription->pushes;
    }
    asio::co_spawn(executor, redis_message_loop(std::move(*subscription), std::move(channels), store), asio::detached);
    // The two caches written with a lifetime: where the server has no per-field
    // expiry, their due entries are removed by this process's sweep.
    asio::co_spawn(executor, sweep_field_lifetimes(store, {"position_cache", "tarnwisp_cache"}), asio::detached);
    logger().info("Redis initialized");
    co_return store;
}

// The queue is taken out under the lock and closed after it is released; a second call finds an
// empty receiver.
void stop_message_loop() {
    PushReceiver pushes;
    {
        auto& loop = running_loop();
        std::lock_guard lock(loop.mutex);
        pushes = std::exchange(loop.pushes, PushReceiver{});
    }
    pushes.close();
}

asio::awaitable<void> redis_message_loop(PubSubConnection subscription, ChannelNames channels, Store store) {
    for (;;) {
        auto receive = subscription.pushes.receive();
        auto push = co_await std::move(receive);
        // A queue closed for good brings nothing more: end rather than spin.
        if (!push) co_return;
        if (!is_channel_message(*push)) continue;
        const std::string& channel = push->elements[1].text;
        const std::string& payload = push->elements[2].text;
        // Matching uses the full namespaced names; a message on any other channel falls through
        // and is ignored.
        if (channel == channels.send_message_tcp) {
            auto send = send_to_devices(store, payload);
            co_await std::move(send);
        } else if (channel == channels.send_event) {
            deliver_event(payload);
        } else if (channel == channels.optimize_setting) {
            auto reload = reload_setting(store, payload);
            co_await std::move(reload);
        }
    }
}

asio::awaitable<void> reload_setting(Store store, std::string_view payload) {
    // A payload that is not valid UTF-8 is logged and dropped before any reload runs.
    if (!util::valid_utf8(payload)) {
        logger().error("Failed to parse optimize setting message");
        co_return;
    }
    const SettingReload reload = setting_reload.load(std::memory_order_acquire);
    if (!reload) co_return;
    auto run = reload(store, payload);
    co_await std::move(run);
}

void register_setting_reload(SettingReload reload) { setting_reload.store(reload, std::memory_order_release); }

}  // namespace quorvex::redis
