#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "db/structs.hpp"
#include "json/record.hpp"

// The per-device state the locator carries from one report to the next, kept
// in the hash `position_cache` under the device number.
namespace quorvex::db {

struct PositionCache {
    std::uint8_t located_by = 0;  // the kind of input that last took over the position
    PositionData position;        // the last chosen position
    std::int64_t count = 1;       // how firmly the cached kind holds: 1, 2 or 3
    std::uint16_t stair_id = 0;   // 0: none
    std::uint16_t region_id = 0;  // 0: none
    std::optional<std::uint8_t> nops;
    std::optional<std::uint8_t> hdop;
    std::int64_t static_start_ts = 0;  // ms; 0 while the device moves
};

}  // namespace quorvex::db

namespace quorvex::json {

template <>
struct Describe<db::PositionCache> {
    static constexpr std::string_view name = "PositionCache";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"located_by", &db::PositionCache::located_by},
        Field{"position", &db::PositionCache::position},
        Field{"count", &db::PositionCache::count},
        Field{"stair_id", &db::PositionCache::stair_id},
        Field{"region_id", &db::PositionCache::region_id},
        Field{"nops", &db::PositionCache::nops},
        Field{"hdop", &db::PositionCache::hdop},
        Field{"static_start_ts", &db::PositionCache::static_start_ts, defaulted},
    };
};

}  // namespace quorvex::json
