#include "startup/device_roads.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace quorvex::startup {

namespace asio = boost::asio;

namespace {

// TODO(locate): locator::locate_sources(store, sources).
asio::awaitable<std::vector<std::uint64_t>> locate_chunk_sources(redis::Store, std::vector<db::PositionSource>) {
    co_return std::vector<std::uint64_t>{};
}

// TODO(locate): locate(store, source) and optimize_position in one turn of the device.
asio::awaitable<std::optional<std::uint64_t>> locate_udp_source(redis::Store, db::PositionSource) {
    co_return std::nullopt;
}

}  // namespace

DeviceRoads device_roads(const env::Env& config) {
    (void)config;
    return DeviceRoads{locate_chunk_sources, locate_udp_source};
}

}  // namespace quorvex::startup
