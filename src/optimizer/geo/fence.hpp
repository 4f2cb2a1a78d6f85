#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/coords.hpp"
#include "json/record.hpp"
#include "util/result.hpp"

// The record of the settings `fences`, `boundaries` and `gps_limiters`: an
// outline on the map, optionally limited to a band of heights.
namespace quorvex::optimizer::geo {

struct Fence {
    std::uint16_t id = 0;                 // written to a position's `fence`; 0 stands for none
    std::vector<db::Position2d> points;   // the outline; repeating the first point at the end is optional
    std::optional<std::pair<float, float>> heights;  // [min, max] in metres; none: every height
    nlohmann::json extra = nlohmann::json::object();  // unknown keys, written after the own ones in byte order
    bool operator==(const Fence&) const = default;
};

// One whole JSON array of fences, white space around it only.
util::Result<std::vector<Fence>> read_fences(std::string_view text);
// The compact array: `heights` written as null when absent, then the kept keys.
std::string write_fences(const std::vector<Fence>& fences);

}  // namespace quorvex::optimizer::geo

namespace quorvex::json {

template <>
struct Describe<optimizer::geo::Fence> {
    static constexpr std::string_view name = "Fence";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"id", &optimizer::geo::Fence::id},
        Field{"points", &optimizer::geo::Fence::points},
        Field{"heights", &optimizer::geo::Fence::heights},
    };
    static constexpr auto extra = &optimizer::geo::Fence::extra;
};

}  // namespace quorvex::json
