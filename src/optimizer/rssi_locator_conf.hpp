#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/coords.hpp"
#include "json/reader.hpp"
#include "util/result.hpp"
#include "util/snapshot.hpp"

// The table of where each beacon hangs: one of the optimizer's settings, which
// the locator's beacon step reads.
namespace quorvex::optimizer {

// Where each beacon hangs, by beacon number; the setting `rssi_locator_conf`.
struct RssiLocatorConf {
    std::map<std::uint64_t, db::Position3d> beacons;
    bool operator==(const RssiLocatorConf&) const = default;
};

inline constexpr std::string_view kRssiLocatorConfKey = "rssi_locator_conf";

// The table of the process; empty until loaded, replaced whole.
extern util::Snapshot<RssiLocatorConf> RSSI_LOCATOR_CONF;

// The table as it stands (shared, never changed).
std::shared_ptr<const RssiLocatorConf> rssi_locator_conf_snapshot();
void set_rssi_locator_conf(RssiLocatorConf conf);

// One whole JSON object {"beacons": {"<number>": Position3d, ...}}, white space
// around it only. Other keys are ignored; a beacon key must be a decimal
// unsigned 64-bit number (an optional '+', digits); a number given twice takes
// the later position.
util::Result<RssiLocatorConf> read_rssi_locator_conf(std::string_view text);
// The same object read at the reader's place, for a caller that reports the
// reader's error itself (the HTTP body reader); the reader's end is not checked.
bool read_rssi_locator_conf(json::Reader& r, RssiLocatorConf& conf);
// Compact, beacons in ascending number order.
std::string write_rssi_locator_conf(const RssiLocatorConf& conf);

}  // namespace quorvex::optimizer
