#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "redis/client/connection.hpp"
#include "redis/client/resp.hpp"
#include "util/result.hpp"

// Several commands in one round trip. A single server takes them as one
// pipeline; a cluster node serves one slot per pipeline, so the commands are
// grouped by slot and the groups travel side by side, still one round trip of
// waiting for the caller.
namespace quorvex::redis {

// The replies in command order. A command whose group could not be sent or
// answered carries that group's error; an error reply of the server is a reply.
// Keyless commands travel with the first group.
boost::asio::awaitable<std::vector<util::Result<Reply>>> execute_pipeline(RedisConnection connection,
                                                                          std::vector<Command> commands);

}  // namespace quorvex::redis
