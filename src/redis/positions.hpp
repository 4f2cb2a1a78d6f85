#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/structs.hpp"
#include "mac_table/mac_connection.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// The two per-device hashes: the latest position result and the connection on
// which each device was last seen. Nothing here logs or retries; the callers
// decide what a failure means.
namespace quorvex::redis {

namespace asio = boost::asio;

inline constexpr std::string_view kPositionDataKey = "position_data";
inline constexpr std::string_view kMacConnectionsKey = "mac_connections";

// Stores the position result under the device's number and, when
// `sse_position` is set, sends the very same JSON text as a position event
// (id 0) to this process's event broadcast first.
asio::awaitable<util::Result<void>> save_position(std::uint64_t mac, db::PositionData position,
                                                  std::vector<db::PositionPath> via, std::int64_t updated_at);
asio::awaitable<util::Result<void>> save_position(Store store, bool sse_position, std::uint64_t mac,
                                                  db::PositionData position, std::vector<db::PositionPath> via,
                                                  std::int64_t updated_at);

// Records the device's connection with the current time.
asio::awaitable<util::Result<void>> save_mac_connection(std::uint64_t mac, std::uint8_t protocol, std::string addr);
asio::awaitable<util::Result<void>> save_mac_connection(Store store, std::uint64_t mac, std::uint8_t protocol,
                                                        std::string addr);

// One HMGET for all numbers, duplicates kept. The records found, in the order
// asked; a missing or unreadable entry is left out. An empty list is still
// sent, and the server's refusal comes back as the error.
asio::awaitable<util::Result<std::vector<mac_table::MacConnection>>> get_mac_connections(
    std::vector<std::uint64_t> macs);
asio::awaitable<util::Result<std::vector<mac_table::MacConnection>>> get_mac_connections(
    Store store, std::vector<std::uint64_t> macs);

asio::awaitable<util::Result<void>> delete_mac_connection(std::uint64_t mac);
asio::awaitable<util::Result<void>> delete_mac_connection(Store store, std::uint64_t mac);

}  // namespace quorvex::redis
