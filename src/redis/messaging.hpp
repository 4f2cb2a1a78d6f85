#pragma once

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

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

// Creates REDIS_POOL, waits for the server, subscribes to the three channels
// of the configured namespace and starts the message loop. Fails only when the
// subscribing connection or a subscription fails.
asio::awaitable<util::Result<void>> init_redis(std::string uri);

// Asks for the readiness key under a one-second limit until an answer of any
// kind comes, an error reply included; each miss logs "Redis not ready, retry...".
asio::awaitable<void> wait_until_redis_ready(Store store);

asio::awaitable<util::Result<void>> redis_subscribe(const RedisConnection& connection, std::string channel);

// The task body: handles the subscription's messages one at a time, in order,
// for the life of the process. It keeps the subscribing connection open, and
// ends only if its queue closes for good.
asio::awaitable<void> redis_message_loop(PubSubConnection subscription, ChannelNames channels, Store store);

// One settings message: the payload, unchanged, names the table to reload.
asio::awaitable<void> reload_setting(Store store, std::string_view payload);

}  // namespace quorvex::redis
