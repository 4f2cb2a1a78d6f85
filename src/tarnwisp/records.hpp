#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "db/tarnwisp_cache.hpp"
#include "json/record.hpp"
#include "optimizer/vq_rotate.hpp"

// The engine messages and what the cache keeps of them, read and built
// without the network (the fuzzer drives this part alone).
namespace quorvex::tarnwisp {

inline constexpr std::uint32_t kCacheLifetimeS = 5;

struct TarnWispDataInner {
    std::uint16_t mapId = 0;
    float noiseRadius = 0;
    std::vector<double> pos;  // x, y (metres), then more that is not used
    std::vector<double> vel;
    std::int64_t time = 0;
};

struct TarnWispData {
    TarnWispDataInner data;
    std::string deviceName;  // the device number in decimal
    std::string name;
};

// The noise radius as the 0…255 value the map's thresholds grade: the radius
// times 100 in 32-bit floats, the fraction dropped, clamped, NaN as 0.
std::uint8_t noise_value(float noise_radius);

// The device number and its cache entry; none for a message that is not an
// engine position (bad JSON, a short `pos`, a map without a rotation entry,
// a device name that is no decimal number).
std::optional<std::pair<std::uint64_t, db::TarnWispCache>> tarnwisp_entry(std::string_view payload,
                                                                          const optimizer::VqTables* tables);

// The cache entry's JSON; a coordinate that is not finite is written as null.
std::string write_tarnwisp_cache(const db::TarnWispCache& entry);

}  // namespace quorvex::tarnwisp

namespace quorvex::json {

template <>
struct Describe<tarnwisp::TarnWispDataInner> {
    static constexpr std::string_view name = "TarnWispDataInner";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"mapId", &tarnwisp::TarnWispDataInner::mapId},
        Field{"noiseRadius", &tarnwisp::TarnWispDataInner::noiseRadius},
        Field{"pos", &tarnwisp::TarnWispDataInner::pos},
        Field{"vel", &tarnwisp::TarnWispDataInner::vel},
        Field{"time", &tarnwisp::TarnWispDataInner::time},
    };
};

template <>
struct Describe<tarnwisp::TarnWispData> {
    static constexpr std::string_view name = "TarnWispData";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"data", &tarnwisp::TarnWispData::data},
        Field{"deviceName", &tarnwisp::TarnWispData::deviceName},
        Field{"name", &tarnwisp::TarnWispData::name},
    };
};

}  // namespace quorvex::json
