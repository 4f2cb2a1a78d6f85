#include "locator/fast_switch.hpp"

#include <algorithm>

#include <spdlog/spdlog.h>

#include "json/codec.hpp"
#include "util/log.hpp"

namespace quorvex::locator {

namespace {

const auto& logger() {
    static const auto log = util::log::get("quorvex::locator::fast_switch");
    return log;
}

void log_detection(std::uint64_t mac, const std::optional<std::vector<db::RssiBeacon>>& beacons) {
    const auto& log = logger();
    // The beacon list's text is built only when the line is wanted.
    if (log->should_log(spdlog::level::debug)) log->debug("detect fast_switch: {} {}", mac, json::debug_text(beacons));
}

std::optional<FastSwitch> first_hit(const std::vector<FastSwitch>& switches, const db::RssiBeacon& beacon) {
    for (const FastSwitch& rule : switches) {
        if (beacon.rssi > rule.threshold &&
            std::find(rule.beacons.begin(), rule.beacons.end(), beacon.mac) != rule.beacons.end()) {
            return rule;
        }
    }
    return std::nullopt;
}

}  // namespace

util::Snapshot<std::vector<FastSwitch>> FAST_SWITCHES;

std::shared_ptr<const std::vector<FastSwitch>> fast_switches_snapshot() { return FAST_SWITCHES.load(); }

util::Result<std::vector<FastSwitch>> read_fast_switches(std::string_view text) {
    return json::from_json<std::vector<FastSwitch>>(text);
}

std::string write_fast_switches(const std::vector<FastSwitch>& switches) { return json::to_json(switches); }

std::optional<FastSwitch> detect_fast_switch(const std::vector<FastSwitch>& switches, std::uint64_t mac,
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
    return first_hit(*FAST_SWITCHES.load(), beacons->front());
}

}  // namespace quorvex::locator
