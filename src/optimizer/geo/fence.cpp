/*
 * Reads and writes fence lists as JSON through the codec, driven by the Fence field description.
 */
#include "optimizer/geo/fence.hpp"

#include "json/codec.hpp"

namespace quorvex::optimizer::geo {

util::Result<std::vector<Fence>> read_fences(std::string_view text) {
    return json::from_json<std::vector<Fence>>(text);
}

std::string write_fences(const std::vector<Fence>& fences) { return json::to_json(fences); }

}  // namespace quorvex::optimizer::geo
