#include "locator/rssi_stair.hpp"

#include <algorithm>

#include "json/codec.hpp"

namespace quorvex::locator {

util::Snapshot<std::vector<RssiStair>> RSSI_STAIRS;

std::vector<RssiStair> get_rssi_stairs() { return *RSSI_STAIRS.load(); }

std::optional<RssiStair> get_rssi_stair(std::uint16_t id) {
    auto stairs = RSSI_STAIRS.load();
    for (const RssiStair& stair : *stairs) {
        if (stair.id == id) return stair;
    }
    return std::nullopt;
}

void normalise_rssi_stairs(std::vector<RssiStair>& stairs) {
    for (RssiStair& stair : stairs) {
        if (stair.route.size() >= 2 && stair.route.front().height > stair.route.back().height) {
            std::reverse(stair.route.begin(), stair.route.end());
        }
    }
}

std::optional<std::vector<RssiStair>> rssi_stairs_from_stored(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    auto stairs = json::from_json<std::vector<RssiStair>>(*text);
    if (!stairs) return std::nullopt;
    return std::move(stairs).value();
}

void install_rssi_stairs(std::vector<RssiStair> stairs) { RSSI_STAIRS.store(std::move(stairs)); }

}  // namespace quorvex::locator
