#pragma once

#include <vector>

#include <boost/asio/awaitable.hpp>

#include "locator/rssi_stair.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// The stored stair list (`rssi_stairs`) and the stair table kept in step with it.
namespace quorvex::locator {

// Normalises the routes, stores the list, and only when that worked replaces
// RSSI_STAIRS with it. A store error is returned; the table is then unchanged.
boost::asio::awaitable<util::Result<void>> set_rssi_stairs(redis::Store store, std::vector<RssiStair> stairs);

// At start: reads the stored list and saves it again through set_rssi_stairs
// (so the stored text is normalised). An absent key, a store error or a text
// that is no JSON array of stairs leaves the table as it was, silently.
boost::asio::awaitable<void> load_rssi_stairs(redis::Store store);

}  // namespace quorvex::locator
