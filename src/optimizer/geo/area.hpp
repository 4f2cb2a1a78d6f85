#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/coords.hpp"
#include "json/record.hpp"
#include "util/result.hpp"

// The record of the setting `areas`: surfaces of a site as triangles.
namespace quorvex::optimizer::geo {

struct Area {
    std::uint16_t id = 0;                // written to a position's `area`; 0 stands for none
    std::vector<db::Triangle3d> data;    // the surface triangles
    bool free_height = false;            // assign the area but leave the height as reported
    nlohmann::json extra = nlohmann::json::object();  // unknown keys, written after the own ones in byte order
    bool operator==(const Area&) const = default;
};

// One whole JSON array of areas, white space around it only.
util::Result<std::vector<Area>> read_areas(std::string_view text);
// The compact array: `free_height` always present, then the kept keys.
std::string write_areas(const std::vector<Area>& areas);

}  // namespace quorvex::optimizer::geo

namespace quorvex::json {

template <>
struct Describe<optimizer::geo::Area> {
    static constexpr std::string_view name = "Area";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"id", &optimizer::geo::Area::id},
        Field{"data", &optimizer::geo::Area::data},
        Field{"free_height", &optimizer::geo::Area::free_height, defaulted},
    };
    static constexpr auto extra = &optimizer::geo::Area::extra;
};

}  // namespace quorvex::json
