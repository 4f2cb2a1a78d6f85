#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/coords.hpp"
#include "json/record.hpp"
#include "util/snapshot.hpp"

// Stairs: their beacons, their routes between floors, and the process-wide
// stair table.
namespace quorvex::locator {

struct RssiStair {
    std::uint16_t id = 0;
    std::vector<std::uint64_t> beacons;  // beacons mounted on the stair
    // Once saved, the first point is not higher than the last.
    std::vector<db::Position3d> route;
    double min_height = 0;             // metres
    std::int8_t rssi_threshold = 0;    // dBm
    std::uint8_t reliability = 0;
    nlohmann::json extra = nlohmann::json::object();  // unknown keys, written after the six own keys
    bool operator==(const RssiStair&) const = default;
};

inline constexpr std::string_view kRssiStairsKey = "rssi_stairs";

// The stair list of the process; empty until loaded.
extern util::Snapshot<std::vector<RssiStair>> RSSI_STAIRS;

// A copy of the whole list.
std::vector<RssiStair> get_rssi_stairs();

// A copy of the first stair with this id.
std::optional<RssiStair> get_rssi_stair(std::uint16_t id);

// Turns round every route of two or more points that runs downwards (first
// point higher than the last). Level routes, one-point routes and routes whose
// end heights do not compare stay as they are.
void normalise_rssi_stairs(std::vector<RssiStair>& stairs);

// The stored document: a JSON array of stairs, or nothing when the key is
// absent or the text is no such array.
std::optional<std::vector<RssiStair>> rssi_stairs_from_stored(const std::optional<std::string>& text);

// Replaces the table whole; the caller has stored the list first.
void install_rssi_stairs(std::vector<RssiStair> stairs);

}  // namespace quorvex::locator

namespace quorvex::json {

template <>
struct Describe<locator::RssiStair> {
    static constexpr std::string_view name = "RssiStair";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"id", &locator::RssiStair::id},
        Field{"beacons", &locator::RssiStair::beacons},
        Field{"route", &locator::RssiStair::route},
        Field{"min_height", &locator::RssiStair::min_height},
        Field{"rssi_threshold", &locator::RssiStair::rssi_threshold},
        Field{"reliability", &locator::RssiStair::reliability, defaulted},
    };
    static constexpr auto extra = &locator::RssiStair::extra;
};

}  // namespace quorvex::json
