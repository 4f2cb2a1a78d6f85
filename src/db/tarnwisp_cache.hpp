#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>

#include "json/record.hpp"

// The latest engine position of a device as the gateway's engine pipeline keeps
// it for a few seconds in the hash `tarnwisp_cache`; the locator turns it into a
// candidate of the device's next located report.
namespace quorvex::db {

inline constexpr std::string_view kTarnWispCacheKey = "tarnwisp_cache";

struct TarnWispCache {
    std::uint16_t map_id = 0;
    double x = 0;  // the engine's own coordinates, as received
    double y = 0;
    double z = 0;
    double longitude = 0;  // x and y already placed on the map's origin, degrees
    double latitude = 0;
    std::uint8_t reliability = 0;
    std::int64_t ts = 0;  // ms
    bool operator==(const TarnWispCache&) const = default;
};

}  // namespace quorvex::db

namespace quorvex::json {

template <>
struct Describe<db::TarnWispCache> {
    static constexpr std::string_view name = "TarnWispCache";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"map_id", &db::TarnWispCache::map_id},
        Field{"x", &db::TarnWispCache::x},
        Field{"y", &db::TarnWispCache::y},
        Field{"z", &db::TarnWispCache::z},
        Field{"longitude", &db::TarnWispCache::longitude},
        Field{"latitude", &db::TarnWispCache::latitude},
        Field{"reliability", &db::TarnWispCache::reliability},
        Field{"ts", &db::TarnWispCache::ts},
    };
};

}  // namespace quorvex::json
