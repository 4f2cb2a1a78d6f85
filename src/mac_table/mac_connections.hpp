#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "mac_table/mac_connection.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// The hash `mac_connections`: the connection on which each device was last
// seen, by device number. Nothing here logs or retries; the callers decide
// what a failure means.
namespace quorvex::mac_table {

inline constexpr std::string_view kMacConnectionsKey = "mac_connections";

// Records the device's connection with the current time.
boost::asio::awaitable<util::Result<void>> save_mac_connection(redis::Store store, std::uint64_t mac,
                                                               std::uint8_t protocol, std::string addr);

// One HMGET for all numbers, duplicates kept. The records found, in the order
// asked; a missing or unreadable entry is left out. An empty list is still
// sent, and the server's refusal comes back as the error.
boost::asio::awaitable<util::Result<std::vector<MacConnection>>> get_mac_connections(redis::Store store,
                                                                                      std::vector<std::uint64_t> macs);

boost::asio::awaitable<util::Result<void>> delete_mac_connection(redis::Store store, std::uint64_t mac);

}  // namespace quorvex::mac_table
