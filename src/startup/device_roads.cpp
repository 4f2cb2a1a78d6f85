/*
 * Builds the two gateway callbacks, each capturing only the sse_position flag by value, so they do
 * not refer to config after this returns.
 */
#include "startup/device_roads.hpp"

#include <utility>

#include "locator/position_source.hpp"

namespace quorvex::startup {

DeviceRoads device_roads(const env::Env& config) {
    const bool sse_position = config.sse_position;
    tcp::SourcesRoad tcp = [sse_position](redis::Store store, std::vector<db::PositionSource> sources) {
        return locator::locate_sources(store, sse_position, std::move(sources));
    };
    udp::SourceRoad udp = [sse_position](redis::Store store, db::PositionSource source) {
        return locator::locate_and_optimize(store, sse_position, std::move(source));
    };
    return DeviceRoads{std::move(tcp), std::move(udp)};
}

}  // namespace quorvex::startup
