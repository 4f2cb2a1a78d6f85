#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/structs.hpp"
#include "redis/ops.hpp"

// The one road from decoded position sources to stored positions, shared by
// the TCP connections, the gateway messages and POST /sources.
namespace quorvex::locator {

// One source located and optimized (saved, published, sent to the history)
// with the device's turn held across both; gives the number of the located
// device, or nothing when no position was located. No white list and no
// height-datum step: the UDP gateway's road.
boost::asio::awaitable<std::optional<std::uint64_t>> locate_and_optimize(redis::Store store, bool sse_position,
                                                                      db::PositionSource source);

// Each source at its place in the list: a height-datum station's report
// updates its datum and goes no further; a device the white list (one copy
// for the call) does not admit is dropped; the rest are located and optimized
// (saved, published, sent to the history) with the device's turn held across
// both. One device's sources go one after another in list order; the sources
// of distinct devices go side by side, except that a station's report waits
// for every source before it and is waited for by every source after it (it
// moves other devices' heights). Returns the numbers of the located devices
// in list order, a device located twice listed twice. Logs nothing; store
// failures stop nothing.
boost::asio::awaitable<std::vector<std::uint64_t>> locate_sources(redis::Store store, bool sse_position,
                                                                  std::vector<db::PositionSource> sources);

}  // namespace quorvex::locator
