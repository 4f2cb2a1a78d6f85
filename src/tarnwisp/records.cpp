/*
 * Reads an engine message's JSON into a device number and the cache entry kept for it, and writes
 * that entry back as JSON. tarnwisp_entry stops at the first failed step and returns none. The
 * failed steps are decoding, a short pos, a map with no rotation and a non-decimal device name.
 * Otherwise it places x and y through the map's rotation and grades the radius with noise_value.
 */
#include "tarnwisp/records.hpp"

#include <cmath>

#include "json/codec.hpp"
#include "kqnb/message.hpp"

namespace quorvex::tarnwisp {

std::uint8_t noise_value(float noise_radius) {
    const float v = noise_radius * 100.0f;
    // A radius of 0.5 gives 50, and 3.0 gives 300, which the next check clamps to 255. Zero,
    // negative and NaN radii give 0.
    if (std::isnan(v) || v <= 0.0f) return 0;
    if (v >= 255.0f) return 255;
    return static_cast<std::uint8_t>(v);
}

std::optional<std::pair<std::uint64_t, db::TarnWispCache>> tarnwisp_entry(std::string_view payload,
                                                                          const optimizer::VqTables* tables) {
    auto message = json::from_json<TarnWispData>(payload);
    if (!message) return std::nullopt;
    const TarnWispDataInner& fix = message->data;
    if (fix.pos.size() < 3) return std::nullopt;
    // The map's rotation also gives the entry its height. The message's own third coordinate is
    // never read.
    const auto rotation = optimizer::get_vq_rotate(tables, fix.mapId);
    if (!rotation) return std::nullopt;
    const auto mac = kqnb::parse_decimal_u64(message->deviceName);
    if (!mac) return std::nullopt;

    db::TarnWispCache entry;
    entry.map_id = fix.mapId;
    entry.x = fix.pos[0];
    entry.y = fix.pos[1];
    entry.z = rotation->height;
    const auto [latitude, longitude] = optimizer::vq_rotate_xy(*rotation, entry.x, entry.y);
    entry.longitude = longitude;
    entry.latitude = latitude;
    entry.reliability = optimizer::vq_reliability(tables, fix.mapId, noise_value(fix.noiseRadius));
    entry.ts = fix.time;
    return std::pair{*mac, entry};
}

std::string write_tarnwisp_cache(const db::TarnWispCache& entry) { return json::to_json(entry); }

}  // namespace quorvex::tarnwisp
