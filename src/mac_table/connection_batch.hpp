#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "redis/ops.hpp"
#include "util/result.hpp"

// The connection records of one unit of input at once, and the end of a
// connection that must not undo a newer one.
namespace quorvex::mac_table {

// Records every device of `macs` as seen on `protocol` at `addr`, in order and
// repeats kept (the last one stays), in one pipelined batch: one round trip
// whatever the count. An empty list sends nothing.
boost::asio::awaitable<util::Result<void>> save_mac_connections(redis::Store store, std::vector<std::uint64_t> macs,
                                                                std::uint8_t protocol, std::string addr);

// Deletes the device's record only while it still names `protocol` and `addr`,
// in one atomic step, so that an old connection ending never removes the record
// of the device's new one. True when a record was deleted.
boost::asio::awaitable<util::Result<bool>> delete_mac_connection_if_still(redis::Store store, std::uint64_t mac,
                                                                          std::uint8_t protocol, std::string addr);

}  // namespace quorvex::mac_table
