/*
 * Picks, among the stair routes stored for a region and stair pair, the one whose region end lies
 * closest to a given 3-D point, and formats routes as one-line debug text. The search runs either
 * on a passed table or on the installed constraint graph. That graph is loaded once per call, so a
 * single build is searched.
 */
#include "locator/connector_route.hpp"

#include <limits>

#include "util/float_format.hpp"

namespace quorvex::locator {

std::optional<Route> find_connector_route(const RouteTable& stair_routes, LocalPoint point, float z, RouteKey key) {
    auto found = stair_routes.find(key);
    if (found == stair_routes.end()) return std::nullopt;
    const Route* best = nullptr;
    // Squared distances are compared without a root, since only their order matters. The strict
    // less-than keeps the first of equally near routes.
    float best_d2 = std::numeric_limits<float>::max();
    for (const Route& route : found->second) {
        if (route.points.empty()) continue;
        const LocalPoint3& end = route.points.front();
        float dx = end.x - point.x, dy = end.y - point.y, dz = end.z - z;
        float d2 = dx * dx + dy * dy + dz * dz;
        if (d2 < best_d2) {
            best_d2 = d2;
            best = &route;
        }
    }
    if (!best) return std::nullopt;
    return *best;
}

std::optional<Route> find_connector_route(LocalPoint point, float z, RouteKey key) {
    // The loaded snapshot is held for the whole search, so the graph cannot be replaced under it.
    auto graph = CONSTRAINT_GRAPH.load();
    return find_connector_route(graph->stair_routes, point, z, key);
}

void append_debug_route(std::string& out, const Route& route) {
    out.append("Route { length: ");
    util::append_debug_number(out, route.length);
    out.append(", points: [");
    for (std::size_t i = 0; i < route.points.size(); ++i) {
        if (i != 0) out.append(", ");
        out.append("(POINT(");
        util::append_debug_number(out, route.points[i].x);
        out.push_back(' ');
        util::append_debug_number(out, route.points[i].y);
        out.append("), ");
        util::append_debug_number(out, route.points[i].z);
        out.push_back(')');
    }
    out.append("] }");
}

std::string debug_route(const Route& route) {
    std::string out;
    append_debug_route(out, route);
    return out;
}

}  // namespace quorvex::locator
