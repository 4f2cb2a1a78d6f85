#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "util/result.hpp"

namespace quorvex::kq4g {

// The 0x8109 time reply to a device's 0x0109 request: the current time at a
// fixed UTC+8, whatever time zone the server is configured for.
util::Result<std::vector<std::uint8_t>> generate_8109(std::uint64_t mac, std::uint16_t serial);

// The same reply for the instant `now`.
util::Result<std::vector<std::uint8_t>> generate_8109_at(std::uint64_t mac, std::uint16_t serial,
                                                         std::chrono::system_clock::time_point now);

}  // namespace quorvex::kq4g
