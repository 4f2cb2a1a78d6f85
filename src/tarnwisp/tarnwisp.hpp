#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "redis/ops.hpp"
#include "tarnwisp/records.hpp"

// Positions that a positioning engine computed in a map's own plane and
// published on the gateway broker: placed on the map's origin, graded by their
// noise radius and kept a few seconds per device in the hash `tarnwisp_cache`,
// where the locator finds them when the device's own next report comes in.
namespace quorvex::tarnwisp {

// Stores the entry of an engine message for 5 s; anything else ends silently.
boost::asio::awaitable<void> handle_tarnwisp_data(redis::Store store, std::string payload);

}  // namespace quorvex::tarnwisp
