#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/structs.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// The per-device hash of the latest position results. Nothing here logs or
// retries; the callers decide what a failure means.
namespace quorvex::redis {

namespace asio = boost::asio;

inline constexpr std::string_view kPositionDataKey = "position_data";

// Stores the position result under the device's number and, when
// `sse_position` is set, sends the very same JSON text as a position event
// (id 0) to this process's event broadcast first.
asio::awaitable<util::Result<void>> save_position(Store store, bool sse_position, std::uint64_t mac,
                                                  db::PositionData position, std::vector<db::PositionPath> via,
                                                  std::int64_t updated_at);

// save_position for a caller that sends the store's write in a pipeline of its
// own: the event is sent here, the HSET is handed back.
Command position_save_command(std::string_view ns, bool sse_position, std::uint64_t mac, db::PositionData position,
                              std::vector<db::PositionPath> via, std::int64_t updated_at);

}  // namespace quorvex::redis
