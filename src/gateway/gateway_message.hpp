#pragma once

#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "redis/ops.hpp"

// What one message of the gateway broker becomes: its raw record, then either
// the positions of the device reports it carries, with their devices recorded
// as seen over MQTT at the topic, or an engine position for the cache.
namespace quorvex::gateway {

struct GatewayMessageContext {
    redis::Store store;
    boost::asio::any_io_executor executor;  // where the message's side tasks run
    bool sse_position = true;
    // The message's place in the uplink backlog: every task the message
    // starts keeps a copy, so the place is given back only when all are done.
    std::shared_ptr<const void> hold = nullptr;
};

// Writes no log line of its own; every failure ends the message quietly.
boost::asio::awaitable<void> handle_gateway_message(GatewayMessageContext context, std::string topic,
                                                    std::string payload);

}  // namespace quorvex::gateway
