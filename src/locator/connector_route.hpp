#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

#include "locator/constraint_graph.hpp"

// Which connector a device used between a region and a stair, and the one-line
// text of a route.
namespace quorvex::locator {

// Of the routes stored under `key` (region id, stair id), the one whose region
// end (its first point) lies nearest to (point, z) in 3-D; of equal distances
// the earlier route. A copy, valid after the table is replaced.
std::optional<Route> find_connector_route(const RouteTable& stair_routes, LocalPoint point, float z, RouteKey key);
// The same over the stair routes of the installed graph.
std::optional<Route> find_connector_route(LocalPoint point, float z, RouteKey key);

// Route { length: 12.5, points: [(POINT(1.0 2.0), 0.0), (POINT(1.0 7.5), 3.0)] }
void append_debug_route(std::string& out, const Route& route);
std::string debug_route(const Route& route);

}  // namespace quorvex::locator

// Formats a route as its debug text ("stair route found: {}").
template <>
struct fmt::formatter<quorvex::locator::Route> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const quorvex::locator::Route& route, Context& ctx) const {
        return fmt::formatter<std::string_view>::format(quorvex::locator::debug_route(route), ctx);
    }
};
