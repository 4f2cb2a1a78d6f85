#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/coords.hpp"
#include "db/rssi_beacon.hpp"
#include "json/record.hpp"
#include "util/result.hpp"
#include "util/snapshot.hpp"

// Fast switches: an operator's rule that a strong first beacon forces a
// device's kind of position, or failing that the rule's own position.
namespace quorvex::locator {

struct FastSwitch {
    std::uint16_t id = 0;
    std::uint8_t locate_mode = 0;         // the `located_by` code demanded
    std::vector<std::uint64_t> beacons;   // beacons that trigger the switch
    std::int8_t threshold = 0;            // dBm the first beacon must exceed
    db::Position3d position;              // forced when no candidate of the kind exists
    nlohmann::json extra = nlohmann::json::object();  // unknown keys, written after the five own keys
    bool operator==(const FastSwitch&) const = default;
};

inline constexpr std::string_view kFastSwitchesKey = "fast_switches";

// The switch list in stored order (the order decides which switch wins), with
// the positions of the switches that name each beacon, so that a report whose
// beacon is named nowhere costs one hash lookup however long the list.
struct FastSwitchTable {
    std::vector<FastSwitch> list;
    std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> by_beacon;  // ascending positions

    FastSwitchTable() = default;
    explicit FastSwitchTable(std::vector<FastSwitch> switches);
};

// The switch table of the process; empty until the settings are loaded.
extern util::Snapshot<FastSwitchTable> FAST_SWITCHES;

// The list for GET /fast-switches.
std::shared_ptr<const std::vector<FastSwitch>> fast_switches_snapshot();

// A stored or posted document: one JSON array of switches.
util::Result<std::vector<FastSwitch>> read_fast_switches(std::string_view text);
// The compact stored form: own keys in order, kept keys after them sorted.
std::string write_fast_switches(const std::vector<FastSwitch>& switches);

// The first switch, in list order, that the report's first beacon hits: its
// number is listed and its signal is strictly above the threshold. Later
// beacons of the report play no part. Logs the report's beacons at debug level.
std::optional<FastSwitch> detect_fast_switch(const FastSwitchTable& switches, std::uint64_t mac,
                                             const std::optional<std::vector<db::RssiBeacon>>& beacons);
// The same against FAST_SWITCHES.
std::optional<FastSwitch> detect_fast_switch(std::uint64_t mac,
                                             const std::optional<std::vector<db::RssiBeacon>>& beacons);

}  // namespace quorvex::locator

namespace quorvex::json {

template <>
struct Describe<locator::FastSwitch> {
    static constexpr std::string_view name = "FastSwitch";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"id", &locator::FastSwitch::id},
        Field{"locate_mode", &locator::FastSwitch::locate_mode},
        Field{"beacons", &locator::FastSwitch::beacons},
        Field{"threshold", &locator::FastSwitch::threshold, defaulted},
        Field{"position", &locator::FastSwitch::position},
    };
    static constexpr auto extra = &locator::FastSwitch::extra;
};

}  // namespace quorvex::json
