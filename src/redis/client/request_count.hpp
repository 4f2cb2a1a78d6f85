#pragma once

#include <cstdint>

namespace quorvex::redis {

// How many times this process has called RedisConnection::execute or
// execute_all, each one round trip of waiting for its caller: a test counts a
// piece of work's round trips with it.
std::uint64_t request_count();

}  // namespace quorvex::redis
