#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/coords.hpp"
#include "db/rssi_beacon.hpp"
#include "db/structs.hpp"
#include "env/env.hpp"
#include "env/rssi_settings.hpp"
#include "locator/cache/distance_smooth.hpp"
#include "locator/cache/position_cache_store.hpp"
#include "locator/device_turn.hpp"
#include "optimizer/optimize.hpp"
#include "redis/client/resp.hpp"
#include "redis/ops.hpp"

// The locate pass: one report of one device becomes at most one position. The
// device's caches are read in one Redis round trip, the candidates are built,
// checked against the site and chosen between without touching Redis, and
// every write goes back in a second round trip.
namespace quorvex::locator {

// Kinds of position (`located_by`) that the pass itself gives.
inline constexpr std::uint8_t kCachedLocatedBy = 0;         // the cached position re-used
inline constexpr std::uint8_t kCachedEngineLocatedBy = 32;  // the device's latest engine record
inline constexpr std::uint8_t kEngineLocatedBy = 34;        // a positioning engine's own position

// Codes below 10 are satellite fix modes (0 included) and count as one kind;
// every code from 10 up is a kind of its own.
constexpr bool same_kind(std::uint8_t a, std::uint8_t b) { return a == b || (a < 10 && b < 10); }

// The configuration the pass works with, filled once at start-up.
struct LocateSettings {
    std::int64_t enter_static_duration_ms = 5000;
    std::uint32_t position_cache_lifetime_s = 7200;
    db::Position2d gnss_offset;  // degrees added to every satellite fix
    std::int64_t rssi_beacon_cache_lifetime_ms = 3000;
    env::RssiBeaconSettings rssi_settings = env::default_rssi_settings();
    cache::SmoothDistances smooth;
};

LocateSettings locate_settings_from(const env::Env& config);
// The process's settings: set once before the listeners start (a later call
// replaces them for the passes that start afterwards); defaults until then.
void set_locate_settings(LocateSettings settings);
const LocateSettings& locate_settings();
// Back to the defaults, as the process started. Only tests call it, between
// cases; the server sets its settings once at start-up.
void reset_locate_settings_for_tests();

// One candidate position with the way the movement check found to it.
struct LocateCandidate {
    db::PositionData position;
    std::vector<db::Position3d> route;  // from the cached position; may be empty
    db::Position3d point;               // where the check settled the candidate
    std::optional<std::uint16_t> region;
    std::optional<std::uint16_t> stair;
    float length = 0;  // metres
};

// What a pass returns: the position, its route, the cache exactly as the pass
// read it (none for a fresh one) and the update time, the position's `ts`.
using LocateResult = optimizer::LocatedPosition;

// The device's four fields that the first round trip reads, as stored texts;
// none for an absent field or a failed read.
struct LocateReads {
    std::optional<std::string> custom_data;
    std::optional<std::string> position_cache;
    std::optional<std::string> tarnwisp_cache;
    std::optional<std::string> rssi_beacon_cache;
};

// What the second round trip writes, in this order.
struct LocateWrites {
    std::optional<std::string> rssi_beacon_cache;  // none: the text read is the text to write
    std::optional<std::string> event;              // the `kq2-rb` event item to publish
    std::vector<db::RssiBeacon> rssi_beacons;      // each beacon's latest reading, at `rssi_beacons_ts`
    std::int64_t rssi_beacons_ts = 0;
    std::optional<db::PositionCache> position_cache;  // none on a late report
};

struct LocateOutcome {
    std::optional<LocateResult> result;  // none for a late report
    LocateWrites writes;
    std::optional<db::PositionData> late_history;  // a late report's first candidate, for the history
};

// The pass between the round trips, `now_ms` being the server's wall clock.
LocateOutcome locate_pass(const LocateSettings& settings, db::PositionSource source, const LocateReads& reads,
                          std::int64_t now_ms);

// The first round trip: HGET of `custom_data`, `position_cache`,
// `tarnwisp_cache` and `rssi_beacon_cache` at the device's number. Where the
// server has no HEXPIRE (`per_field` false), a due field stays until the sweep
// comes by, so the two fields written with a lifetime are read with their
// deadlines (HMGET, still one command each).
std::vector<redis::Command> locate_read_commands(std::string_view ns, std::uint64_t mac, bool per_field);

// The replies of that round trip as the pass takes them: a field whose
// deadline has come by `now_ms` (this host's wall clock, which the deadlines
// are written by) is absent, as it would be on a server with HEXPIRE.
LocateReads locate_reads(std::vector<util::Result<redis::Reply>> replies, bool per_field, std::int64_t now_ms);

// How far ahead of this server's clock a report may be dated and still be
// located: a report from further ahead (a tracker's clock jump) would make
// every genuine report after it look late.
inline constexpr std::int64_t kFutureReportLimitMs = 24 * 3600 * 1000;

// Forgets the devices told of as reporting from the future, and ends the watch
// that tells their repeats, as the process started; true when the watch ended
// within `limit`. The tally let go is kept, never freed. Only tests call it,
// between cases.
bool reset_future_reports_for_tests(std::chrono::milliseconds limit = std::chrono::seconds(10));

// The second round trip; empty when there is nothing to write. `per_field`:
// whether the server has HEXPIRE; `now_ms`: this host's wall clock, from
// which the cache's lifetime runs.
std::vector<redis::Command> locate_write_commands(std::string_view ns, std::uint64_t mac, const LocateWrites& writes,
                                                  std::uint32_t position_cache_lifetime_s, bool per_field,
                                                  std::int64_t now_ms);

// What one pass read and worked out, its writes not yet sent.
struct LocatePass {
    std::uint64_t mac = 0;
    LocateOutcome outcome;
    redis::RedisConnection connection;  // none when Redis could not be reached for the reads
    bool per_field = false;             // the server has HEXPIRE
    std::int64_t now_ms = 0;            // the wall clock the pass ran at
};

// The first round trip and the pass between the round trips. The caller holds
// the device's turn. A report dated more than kFutureReportLimitMs ahead is
// logged and passes nothing to Redis: no result, no writes.
boost::asio::awaitable<LocatePass> read_and_locate(redis::Store store, const LocateSettings& settings,
                                                   db::PositionSource source);

// The second round trip, with `extra` after the pass's own writes in the same
// pipeline (their replies are not looked at). A failed publish is logged.
boost::asio::awaitable<void> write_located(redis::Store store, const LocateSettings& settings, LocatePass& pass,
                                           std::vector<redis::Command> extra = {});

// Locates one report with the process's settings. Without `held` the pass
// takes the device's turn itself, from before its reads until its writes are
// answered; a caller that holds the turn across more work (locate_sources)
// passes it. Nothing only for a late report; Redis failures never reach the
// caller.
boost::asio::awaitable<std::optional<LocateResult>> locate(redis::Store store, db::PositionSource source,
                                                           const DeviceTurn* held = nullptr);
boost::asio::awaitable<std::optional<LocateResult>> locate(redis::Store store, const LocateSettings& settings,
                                                           db::PositionSource source, const DeviceTurn* held = nullptr);

}  // namespace quorvex::locator
