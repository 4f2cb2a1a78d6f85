/*
 * Wraps the JSON codec's parse and drops its error detail, since callers only need to know whether
 * parsing succeeded.
 */
#include "db/custom_data.hpp"

#include "json/codec.hpp"

namespace quorvex::db {

std::optional<std::vector<float>> read_custom_data(std::string_view text) {
    auto list = json::from_json<std::vector<float>>(text);
    if (!list) return std::nullopt;
    return std::move(*list);
}

}  // namespace quorvex::db
