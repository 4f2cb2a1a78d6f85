/*
 * Reads the stored JSON text of outlines and connectors into lists through one shared template.
 */
#include "locator/constraint.hpp"

#include "json/codec.hpp"

namespace quorvex::locator {
namespace {

template <class T>
std::vector<T> list_from_stored(const std::optional<std::string>& text) {
    // An absent key and a text that does not parse both give an empty list, so a caller cannot
    // tell the two apart.
    if (!text) return {};
    auto list = json::from_json<std::vector<T>>(*text);
    if (!list) return {};
    return std::move(list).value();
}

}  // namespace

std::vector<Constraint> constraints_from_stored(const std::optional<std::string>& text) {
    return list_from_stored<Constraint>(text);
}

std::vector<ConstraintConnector> constraint_connectors_from_stored(const std::optional<std::string>& text) {
    return list_from_stored<ConstraintConnector>(text);
}

}  // namespace quorvex::locator
