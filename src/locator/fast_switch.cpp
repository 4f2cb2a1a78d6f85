/*
 * Indexes the switch list by beacon and matches a report's first beacon against it, giving a copy
 * of the earliest rule whose threshold that beacon's signal exceeds. The process table is
 * published through a snapshot, and the list accessor shares ownership of the whole table.
 */
#include "locator/fast_switch.hpp"

#include <spdlog/spdlog.h>

#include "json/codec.hpp"
#include "util/log.hpp"

namespace quorvex::locator {

namespace {

constexpr auto& logger = util::log::logger<"quorvex::locator::fast_switch">;

void log_detection(std::uint64_t mac, const std::optional<std::vector<db::RssiBeacon>>& beacons) {
    auto& log = logger();
    // The beacon list's text is built only when the line is wanted.
    if (log.should_log(spdlog::level::debug)) log.debug("detect fast_switch: {} {}", mac, json::debug_text(beacons));
}

// Positions are ascending, so the earliest switch in stored order wins. Example: switches at
// positions 0 and 3 name the beacon with thresholds -60 and -80; rssi -70 fails position 0 and
// returns switch 3, while rssi -55 returns switch 0.
std::optional<FastSwitch> first_hit(const FastSwitchTable& switches, const db::RssiBeacon& beacon) {
    auto named = switches.by_beacon.find(beacon.mac);
    if (named == switches.by_beacon.end()) return std::nullopt;
    for (std::uint32_t position : named->second) {
        const FastSwitch& rule = switches.list[position];
        if (beacon.rssi > rule.threshold) return rule;
    }
    return std::nullopt;
}

}  // namespace

// Switches are visited in list order, so each beacon's positions come out ascending, and a beacon
// repeated within one switch always shows up as an equal last entry.
FastSwitchTable::FastSwitchTable(std::vector<FastSwitch> switches) : list(std::move(switches)) {
    for (std::uint32_t position = 0; position < list.size(); ++position) {
        for (std::uint64_t beacon : list[position].beacons) {
            auto& positions = by_beacon[beacon];
            // A switch that names a beacon twice is listed once.
            if (positions.empty() || positions.back() != position) positions.push_back(position);
        }
    }
}

util::Snapshot<FastSwitchTable> FAST_SWITCHES;

std::shared_ptr<const std::vector<FastSwitch>> fast_switches_snapshot() {
    auto table = FAST_SWITCHES.load();
    // The aliasing constructor points at the list but owns the whole table, so the list outlives a
    // later replacement of FAST_SWITCHES.
    return std::shared_ptr<const std::vector<FastSwitch>>(table, &table->list);
}

util::Result<std::vector<FastSwitch>> read_fast_switches(std::string_view text) {
    return json::from_json<std::vector<FastSwitch>>(text);
}

std::string write_fast_switches(const std::vector<FastSwitch>& switches) { return json::to_json(switches); }

std::optional<FastSwitch> detect_fast_switch(const FastSwitchTable& switches, std::uint64_t mac,
                                             const std::optional<std::vector<db::RssiBeacon>>& beacons) {
    log_detection(mac, beacons);
    if (!beacons || beacons->empty()) return std::nullopt;
    return first_hit(switches, beacons->front());
}

std::optional<FastSwitch> detect_fast_switch(std::uint64_t mac,
                                             const std::optional<std::vector<db::RssiBeacon>>& beacons) {
    log_detection(mac, beacons);
    // The table is not touched for a report without beacons.
    if (!beacons || beacons->empty()) return std::nullopt;
    // The loaded table is held until the matching rule has been copied out.
    return first_hit(*FAST_SWITCHES.load(), beacons->front());
}

}  // namespace quorvex::locator
