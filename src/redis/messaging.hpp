#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/structs.hpp"
#include "redis/client/connection.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// Bringing Redis up for the process, and the one task that acts on every
// message of the namespace's three channels: bytes for devices, events, and
// the names of settings to reload.
namespace quorvex::redis {

namespace asio = boost::asio;

inline constexpr std::string_view kSendMessageTcpChannel = "mac_event_send_msg_tcp";
inline constexpr std::string_view kOptimizeSettingChannel = "optimize_setting";
// Only asked for to see that the server answers; it need not exist.
inline constexpr std::string_view kReadinessKey = "x";

// The full names of the three channels, in the order the loop compares them.
struct ChannelNames {
    std::string send_message_tcp;
    std::string send_event;
    std::string optimize_setting;
};
ChannelNames channel_names(std::string_view ns);

// What the loop does with the items of the device channel. The start-up
// registers the device table's sender before the loop starts; until one is
// registered the channel's messages are dropped.
using DeviceMessageHandler = asio::awaitable<void> (*)(Store store, std::vector<db::SendMessageItem> items);
void register_device_message_handler(DeviceMessageHandler handler);

// Creates REDIS_POOL, waits for the server, subscribes to the three channels
// of namespace `ns` and starts the message loop. Gives the process's store
// (REDIS_POOL under `ns`, which must outlive it). Fails only when the
// subscribing connection or a subscription fails.
asio::awaitable<util::Result<Store>> init_redis(std::string uri, std::string_view ns);

// Ends the message loop that init_redis started, if any: its queue is closed,
// and the loop ends once it has handled what was queued. For a process that
// stops, before its runtime does: the loop waits inside its own queue, which
// its subscribing connection keeps, so a runtime that stops first leaves the
// loop, the connection and the queue holding each other, never freed.
void stop_message_loop();

// Asks for the readiness key under a one-second limit until an answer of any
// kind comes, an error reply included; each miss logs "Redis not ready, retry...".
asio::awaitable<void> wait_until_redis_ready(Store store);

asio::awaitable<util::Result<void>> redis_subscribe(const RedisConnection& connection, std::string channel);

// The task body: handles the subscription's messages one at a time, in order,
// for the life of the process. It keeps the subscribing connection open, and
// ends only if its queue closes for good.
asio::awaitable<void> redis_message_loop(PubSubConnection subscription, ChannelNames channels, Store store);

// One settings message: a payload that is UTF-8 goes, unchanged, as the key
// name to the registered reload; any other is logged and dropped.
asio::awaitable<void> reload_setting(Store store, std::string_view payload);

// The reload of the settings tables by key name. Registered once at start-up,
// before the message loop starts; until then settings messages are dropped.
using SettingReload = asio::awaitable<void> (*)(Store store, std::string_view key);
void register_setting_reload(SettingReload reload);

}  // namespace quorvex::redis
