#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/position_cache.hpp"
#include "db/structs.hpp"
#include "redis/client/resp.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"

// Where the position cache lives: the hash `position_cache`, one field per
// device number, each field with its own lifetime.
namespace quorvex::locator {

inline constexpr std::string_view kPositionCacheKey = "position_cache";

// The cache of a device without a readable record: the report itself, of its
// own kind, held once.
db::PositionCache fresh_position_cache(const db::PositionData& working);

// The stored text as a record; none when it does not read (a missing required
// key, a wrong type, a key twice, trailing text). Unknown keys are skipped.
std::optional<db::PositionCache> read_position_cache(std::string_view text);

// The commands that store the record under its position's `mac` with a
// lifetime of `lifetime_s` on that one field, in the namespace `ns`;
// `per_field` whether the server has HEXPIRE and `now_ms` this host's wall
// clock (redis::hset_deadline_commands).
std::vector<redis::Command> save_position_cache_commands(std::string_view ns, const db::PositionCache& cache,
                                                         std::uint32_t lifetime_s, bool per_field, std::int64_t now_ms);

// Writes the record with its lifetime on its own round trip.
boost::asio::awaitable<util::Result<void>> save_position_cache(redis::Store store, db::PositionCache cache,
                                                               std::uint32_t lifetime_s);

}  // namespace quorvex::locator
