/*
 * Reads and writes the areas setting as JSON through the codec, driven by the Area field
 * description.
 */
#include "optimizer/geo/area.hpp"

#include "json/codec.hpp"

namespace quorvex::optimizer::geo {

util::Result<std::vector<Area>> read_areas(std::string_view text) { return json::from_json<std::vector<Area>>(text); }

std::string write_areas(const std::vector<Area>& areas) { return json::to_json(areas); }

}  // namespace quorvex::optimizer::geo
