/*
 * Locates one device report. It takes the device's turn, reads four stored fields in one Redis
 * pipeline, and runs a pass without I/O that gathers candidate positions from satellite, engine,
 * cached engine, stair and beacon steps and weighs them against the position cache. It then writes
 * the cache, the beacon list and an event in a second pipeline. Reports dated too far ahead are
 * counted in a periodic tally instead, with a coroutine logging repeats each minute. Settings are
 * process-wide behind an atomic pointer, and Pass carries the working position, the cache and the
 * candidates from step to step in a fixed order.
 */
#include "locator/locate.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "db/custom_data.hpp"
#include "db/sinks.hpp"
#include "db/tarnwisp_cache.hpp"
#include "json/codec.hpp"
#include "locator/constraint_result.hpp"
#include "locator/fast_switch.hpp"
#include "locator/gnss_reliability.hpp"
#include "locator/region_check.hpp"
#include "locator/rssi.hpp"
#include "locator/rssi_stair.hpp"
#include "optimizer/vq_rotate.hpp"
#include "redis/client/timeouts.hpp"
#include "redis/events.hpp"
#include "redis/pipeline.hpp"
#include "util/keep_until_exit.hpp"
#include "util/log.hpp"
#include "util/periodic_tally.hpp"
#include "util/task_group.hpp"

namespace quorvex::locator {

namespace {

constexpr auto& logger = util::log::logger<"quorvex::locator::locate">;
// The event's publishing failure is reported where send_event reports it.
constexpr auto& event_logger = util::log::logger<"quorvex::redis">;

// Event id stamped on the published merged beacon list; it is a constexpr value.
constexpr std::uint64_t kBeaconEventId = db::event_id("kq2-rb");

// Null until set_locate_settings runs, and locate_settings then falls back to defaults. The
// release store and the acquire loads make a published object fully visible to readers.
std::atomic<const LocateSettings*> process_settings{nullptr};

// The bounds are strict: a latitude of exactly 90 or a longitude of exactly 180 is rejected, while
// 0,0 passes.
bool valid_coordinates(double latitude, double longitude) {
    return std::fabs(latitude) < 90.0 && std::fabs(longitude) < 180.0;
}

// Clamps instead of overflowing. With a = INT64_MIN + 5 and b = 10, the difference underflows and
// b is positive, so the result is INT64_MIN; a negative b that overflows upward gives INT64_MAX.
// The static-duration check in run uses this on arbitrary report timestamps.
std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_sub_overflow(a, b, &out)) {
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    }
    return out;
}

// Milliseconds since the Unix epoch from the system clock, the scale that report timestamps are
// compared on.
std::int64_t wall_clock_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Height is narrowed to 32 bits; the timestamp, reliability and other fields of position are left
// as they were.
void take_point(db::PositionData& position, const db::Position3d& point) {
    position.latitude = point.latitude;
    position.longitude = point.longitude;
    position.height = static_cast<float>(point.height);
}

LocateCandidate make_candidate(const db::PositionData& position, ConstraintResult result) {
    // Moves the route out of result, so result's route is empty afterwards.
    return LocateCandidate{position,         std::move(result.route), result.position,
                           result.region_id, result.stair_id,         result.distance};
}

// The cache follows a candidate: its position, region and stair.
void cache_takes(db::PositionCache& cache, const LocateCandidate& candidate) {
    // An absent region or stair is stored as 0, the value stair_information treats as no stair.
    cache.position = candidate.position;
    cache.region_id = candidate.region.value_or(0);
    cache.stair_id = candidate.stair.value_or(0);
}

// A tracker whose clock jumped sends its future reports as fast as ever: each
// device is told of once a minute, with how many more came meanwhile. The
// devices followed at once are bounded; beyond them the reports share a count.
constexpr std::size_t kFutureReportDevices = 65536;

util::PeriodicTally* new_future_tally() {
    // Each call builds a new tally; only the first use of future_tally and the tests' reset call
    // it.
    return new util::PeriodicTally(std::chrono::minutes(1), kFutureReportDevices);
}

// Never destroyed: the server keeps one tally for its life; only the tests' reset replaces it.
std::atomic<util::PeriodicTally*>& future_tally() {
    // Atomic so that the tests' reset can swap in a fresh tally while passes load it.
    static std::atomic<util::PeriodicTally*> cell{new_future_tally()};
    return cell;
}

// The acquire load pairs with the reset's acq_rel exchange, so a pass sees a fully built tally.
util::PeriodicTally& future_reports() { return *future_tally().load(std::memory_order_acquire); }

// The watch of the tally, kept for the tests' reset only.
util::TaskGroup& future_watches() {
    static auto* const group = new util::TaskGroup;  // outlives every task
    return *group;
}

// Watches the tally that started it, to its end.
boost::asio::awaitable<void> tell_future_repeats(util::PeriodicTally& tally) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    for (;;) {
        // take_due hands back the devices whose minute has run out, with their repeat counts, plus
        // the next deadline if any entries remain.
        const auto taken = tally.take_due(util::PeriodicTally::Clock::now());
        for (const auto& due : taken.due) {
            if (due.others) {
                logger().warn(
                    "{} more reports of other devices dated more than a day ahead of this server's clock "
                    "in the last minute: not located",
                    due.repeats);
            } else {
                logger().warn(
                    "{} more reports of {} dated more than a day ahead of this server's clock in the last "
                    "minute: not located",
                    due.repeats, due.key);
            }
        }
        // With nothing pending the watch ends; a later note that returns start_watch spawns a new
        // one.
        if (!taken.next) co_return;
        timer.expires_at(*taken.next);
        // The wait's error is discarded, so any wake-up, early or on time, just reads the tally
        // again.
        auto [ignored] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        (void)ignored;
    }
}

// The state of one pass, as the steps hand it on.
struct Pass {
    // Held by reference: the caller's settings object must outlive the pass.
    const LocateSettings& settings;
    db::PositionSource source;
    // Copy of the report's position that the steps overwrite in turn; each candidate is a snapshot
    // of it taken when pushed.
    db::PositionData working;
    // The report's own height, kept apart because take_point and stair_step overwrite
    // working.height.
    float report_height = 0;
    db::PositionCache cache;
    // True only when a cache entry was read and parsed; with a fresh cache it stays false, and
    // check_movement and stair_locate receive it.
    bool cache_found = false;
    // The cache as read, before this pass changed it; every LocateResult carries it.
    std::optional<db::PositionCache> previous;
    std::optional<StairPosition> stair;
    std::vector<LocateCandidate> candidates;
    // Set in run just before stair_step; when present it overrides the choice by reliability.
    std::optional<FastSwitch> fast_switch;
    LocateOutcome outcome;

    Pass(const LocateSettings& given, db::PositionSource report)
        : settings(given), source(std::move(report)), working(source.pd), report_height(source.pd.height) {}

    LocateResult result(db::PositionData position, std::vector<db::Position3d> route) {
        // Read before the move, since position is moved into the result.
        const std::int64_t ts = position.ts;
        return LocateResult{std::move(position), std::move(route), previous, ts};
    }

    // Copies the cache as it stands now. Each saving path calls this after its last change to the
    // cache; a pass that never calls it writes no position cache.
    void save() { outcome.writes.position_cache = cache; }

    // C1 to C3 for a candidate whose region check passed: the movement check,
    // the working position on the point found, and the candidate.
    std::optional<ConstraintResult> check_movement(const RegionMatch& match, std::int64_t ts) {
        return get_constraint_result(match.region, cache, match.point, ts, stair, match.height, cache_found);
    }

    void stair_information() {
        if (!cache_found || cache.stair_id == 0) return;
        // The stored stair id is looked up again, and the index is the route point that
        // route_point_at_height gives for the cached height.
        auto found = get_rssi_stair(cache.stair_id);
        // A stair without points gives no place on it.
        if (!found || found->route.empty()) return;
        const auto index = route_point_at_height(*found, static_cast<double>(cache.position.height)).second;
        stair = StairPosition{std::move(*found), index};
    }

    void satellite_step() {
        // The GNSS offset is added only to valid coordinates and before the reliability test, so a
        // report with reliability 0 still leaves the shifted point in working.
        if (!valid_coordinates(working.latitude, working.longitude)) return;
        working.longitude += settings.gnss_offset.longitude;
        working.latitude += settings.gnss_offset.latitude;
        if (working.reliability == 0) return;
        auto match = constraint_rssi(working, report_height, 0.0f, ConstraintKind::gnss);
        if (!match) return;
        auto checked = check_movement(*match, working.ts);
        if (!checked) return;
        take_point(working, checked->position);
        if (source.nops && source.hdop) {
            // When the cache holds no satellite count, the report's own count stands in and is
            // compared with itself.
            const std::uint8_t old_nops = cache.nops ? *cache.nops : *source.nops;
            logger().debug("{} old_nops: {}, nops: {}, hdop: {}", working.mac, old_nops, *source.nops, *source.hdop);
            // Reliabilities of 4 and above are kept; lower ones are rescored from the old and new
            // satellite counts and the hdop.
            if (working.reliability < 4) {
                working.reliability = gnss_reliability_score(old_nops, *source.nops, *source.hdop);
            }
        }
        candidates.push_back(make_candidate(working, std::move(*checked)));
    }

    void engine_step() {
        if (!source.vq_pds) return;
        // Each engine result is tried in turn, and each that passes the region and movement checks
        // adds its own candidate; a failure skips to the next entry.
        for (const db::VqPositionData& vq : *source.vq_pds) {
            if (!valid_coordinates(vq.latitude, vq.longitude)) {
                logger().debug("VQ no cartographic coordinates");
                continue;
            }
            working.longitude = vq.longitude;
            working.latitude = vq.latitude;
            working.located_by = vq.located_by;
            working.reliability = vq.reliability;
            // The ratio and rotation for the entry's map move the engine coordinates onto the site
            // map before the region check.
            optimizer::apply_vq_ratio(vq.map_id, working);
            if (!optimizer::vq_rotate_apply(vq.map_id, working)) {
                logger().debug("VQ rotate failed");
                continue;
            }
            auto match = constraint_vq(working, report_height, vq.map_id);
            if (!match) {
                logger().debug("VQ constraint_vq failed");
                continue;
            }
            auto checked = check_movement(*match, working.ts);
            if (!checked) {
                logger().debug("VQ get_constraint_result failed");
                continue;
            }
            take_point(working, checked->position);
            candidates.push_back(make_candidate(working, std::move(*checked)));
        }
    }

    void cached_engine_step(const std::optional<std::string>& stored) {
        if (!stored) return;
        // A stored entry that does not parse adds no candidate and leaves working unchanged.
        auto record = json::from_json<db::TarnWispCache>(*stored);
        if (!record) return;
        // The writer already placed the engine's coordinates on the map's
        // origin: a second ratio and rotation would move them twice.
        working.latitude = record->latitude;
        working.longitude = record->longitude;
        working.located_by = kCachedEngineLocatedBy;
        working.reliability = record->reliability;
        // The map's rotation is only checked for presence here, not applied; a map without one
        // gives no candidate.
        if (!optimizer::get_vq_rotate(record->map_id)) return;
        auto match = constraint_vq(working, report_height, record->map_id);
        if (!match) return;
        auto checked = check_movement(*match, working.ts);
        if (!checked) return;
        take_point(working, checked->position);
        candidates.push_back(make_candidate(working, std::move(*checked)));
    }

    void stair_step() {
        if (!source.rssi_beacons || source.rssi_beacons->empty()) return;
        // A found position replaces working as a whole, so the beacon steps after it start from
        // the stair's point.
        auto found = stair_locate(*source.rssi_beacons, report_height, cache, cache_found, working);
        if (!found) return;
        working = found->position;
        candidates.push_back(make_candidate(working, std::move(found->result)));
    }

    // The merged beacon list; its writes go to the second round trip.
    std::vector<db::RssiBeacon> beacon_cache_step(const std::optional<std::string>& stored, std::int64_t now) {
        std::span<const db::RssiBeacon> reported;
        if (source.rssi_beacons) reported = *source.rssi_beacons;
        // Merges the stored list with this report's beacons, using now and the configured
        // lifetime; the cache write is recorded even when the merged list is empty.
        RssiBeaconCacheUpdate update =
            update_rssi_beacon_list(stored, reported, now, settings.rssi_beacon_cache_lifetime_ms);
        outcome.writes.rssi_beacon_cache = std::move(update.write);
        std::vector<db::RssiBeacon> merged = std::move(update.merged);
        // Only a non-empty merged list is published as an event and saved, stamped with the
        // working timestamp.
        if (!merged.empty()) {
            const std::string data = json::to_json(merged);
            db::SendEventItem item{kBeaconEventId, std::vector<std::uint8_t>(data.begin(), data.end())};
            outcome.writes.event = db::write_send_event_item(item);
            outcome.writes.rssi_beacons = merged;
            outcome.writes.rssi_beacons_ts = working.ts;
        }
        return merged;
    }

    void beacon_step(const std::vector<db::RssiBeacon>& merged) {
        // Locates from the merged list with the cached position passed in; the result is a
        // separate copy, so working is left as it was.
        auto located = rssi_locate(settings.rssi_settings, merged, working, cache.position);
        if (!located) return;
        auto match = constraint_rssi(*located, report_height, located->height, ConstraintKind::rssi);
        if (!match) {
            logger().debug("rssi_locate: constraint_rssi failed");
            return;
        }
        auto checked = check_movement(*match, located->ts);
        if (!checked) {
            logger().debug("rssi_locate: get_constraint_result failed");
            return;
        }
        take_point(*located, checked->position);
        candidates.push_back(make_candidate(*located, std::move(*checked)));
    }

    LocateResult no_candidate() {
        // Without a fast switch the answer is the cached point tagged as cached, and the cache is
        // saved with only the fields run already set.
        if (!fast_switch) {
            working.latitude = cache.position.latitude;
            working.longitude = cache.position.longitude;
            working.height = cache.position.height;
            working.located_by = kCachedLocatedBy;
            save();
            return result(working, {});
        }
        logger().info("fast switch locate mode force");
        working.latitude = fast_switch->position.latitude;
        working.longitude = fast_switch->position.longitude;
        working.height = static_cast<float>(fast_switch->position.height);
        working.located_by = fast_switch->locate_mode;
        // 3 is the ceiling final_choice uses, so reports of another kind below reliability 5 need
        // three in a row to displace the forced mode.
        cache.count = 3;
        cache.position = working;
        cache.located_by = fast_switch->locate_mode;
        cache.stair_id = 0;
        cache.region_id = 0;
        save();
        return result(working, {});
    }

    LocateResult fast_switch_choice() {
        const FastSwitch& hit = *fast_switch;
        // The first candidate in push order whose tag equals the switch's mode is answered as it
        // stands, and the cache takes its point and tag.
        auto match = std::find_if(candidates.begin(), candidates.end(), [&](const LocateCandidate& candidate) {
            return candidate.position.located_by == hit.locate_mode;
        });
        if (match != candidates.end()) {
            logger().info("fast switch locate mode: {}", db::debug_text(match->position));
            cache.count = 3;
            cache_takes(cache, *match);
            cache.located_by = match->position.located_by;
            save();
            return result(match->position, match->route);
        }
        logger().info("fast switch locate mode force");
        // No candidate has the mode, so the first one pushed keeps its route but takes the
        // switch's point and mode; candidates is non-empty here because only final_choice calls
        // this.
        LocateCandidate& head = candidates.front();
        head.position.located_by = hit.locate_mode;
        head.position.latitude = hit.position.latitude;
        head.position.longitude = hit.position.longitude;
        head.position.height = static_cast<float>(hit.position.height);
        cache.count = 3;
        cache.position = head.position;
        cache.located_by = hit.locate_mode;
        cache.stair_id = 0;
        cache.region_id = 0;
        save();
        return result(head.position, head.route);
    }

    LocateResult final_choice() {
        auto& log = logger();
        log.debug("final-pd -->");
        if (log.should_log(spdlog::level::debug)) {
            for (const LocateCandidate& candidate : candidates) {
                log.debug("final-pd: {} {}", candidate.position.located_by, candidate.position.reliability);
            }
        }
        if (fast_switch) return fast_switch_choice();

        // The sort is stable, so equal reliabilities keep push order: satellite, engine, cached
        // engine, stair, then beacon.
        std::stable_sort(candidates.begin(), candidates.end(), [](const LocateCandidate& a, const LocateCandidate& b) {
            return a.position.reliability > b.position.reliability;
        });
        LocateCandidate& first = candidates.front();
        log.debug("final-pd: first {}", first.position.located_by);

        // Example: a cache count of 1 and the same kind again gives 2; the count stops at 3.
        if (same_kind(first.position.located_by, cache.located_by)) {
            // A stored count cannot be trusted to be small.
            cache.count = cache.count >= 3 ? 3 : cache.count + 1;
            log.debug("final-pd: same_kind count {}", cache.count);
            const double previous_latitude = cache.position.latitude;
            const double previous_longitude = cache.position.longitude;
            const float previous_height = cache.position.height;
            cache_takes(cache, first);
            save();
            // The cache keeps the candidate's own point; only the answer is smoothed.
            auto smoothed = cache::distance_smooth(previous_latitude, previous_longitude, previous_height,
                                                   first.position.latitude, first.position.longitude, settings.smooth);
            // When distance_smooth gives no point, the candidate's own coordinates are answered.
            if (smoothed) {
                first.position.latitude = smoothed->latitude;
                first.position.longitude = smoothed->longitude;
            }
            return result(std::move(first.position), std::move(first.route));
        }

        const std::uint8_t r = first.position.reliability;
        // For another kind, reliability 5 or more takes over at once, 1 to 4 lowers the count by
        // one, and 0 leaves it. Example: a count of 3 and three reports of another kind at
        // reliability 2 go 2, 1, 0, and the third one takes over.
        if (r >= 5) {
            cache.count = 0;
        } else if (r >= 1) {
            cache.count = cache.count <= 0 ? 0 : cache.count - 1;
        }
        log.debug("final-pd: diff_kind count {}", cache.count);

        if (cache.count == 0) {
            cache.count = 3;
            cache_takes(cache, first);
            cache.located_by = first.position.located_by;
            save();
            return result(std::move(first.position), std::move(first.route));
        }

        const auto same = std::find_if(candidates.begin() + 1, candidates.end(), [&](const LocateCandidate& c) {
            return same_kind(c.position.located_by, cache.located_by);
        });
        // Before giving in, the first lower-ranked candidate of the cached kind is answered if its
        // reliability is at least 2, and it refreshes the cache's point while the cache keeps its
        // tag.
        if (same != candidates.end() && same->position.reliability >= 2) {
            cache_takes(cache, *same);
            save();
            return result(std::move(same->position), std::move(same->route));
        }
        // Otherwise the top candidate is answered with the cached point, tagged as cached and with
        // no route.
        first.position.latitude = cache.position.latitude;
        first.position.longitude = cache.position.longitude;
        first.position.height = cache.position.height;
        first.position.located_by = kCachedLocatedBy;
        save();
        return result(std::move(first.position), {});
    }

    void run(const LocateReads& reads, std::int64_t now) {
        // 1. The operator's custom data replaces the report's.
        if (reads.custom_data) {
            // Custom data that does not parse leaves the report's own in place.
            if (auto custom = db::read_custom_data(*reads.custom_data)) working.custom_data = std::move(*custom);
        }
        // 2. The position cache, or a fresh one.
        if (reads.position_cache) previous = read_position_cache(*reads.position_cache);
        // A missing or unparsable entry leaves previous empty and gives a fresh cache built from
        // the report.
        cache_found = previous.has_value();
        cache = cache_found ? *previous : fresh_position_cache(working);

        // 3. Moving or static.
        auto& log = logger();
        log.debug("ps.moving: {}, cache.static_start_ts: {}", source.moving, cache.static_start_ts);
        bool moving = true;
        // A moving report clears the static start, and the first still report only sets it and
        // stays moving. Later still reports count as static once enter_static_duration_ms has
        // passed. Example: a start of 1000 and a limit of 60000 make the report at 61000 static.
        if (source.moving) {
            cache.static_start_ts = 0;
        } else if (cache.static_start_ts == 0) {
            cache.static_start_ts = working.ts;
        } else if (saturating_sub(working.ts, cache.static_start_ts) >= settings.enter_static_duration_ms) {
            moving = false;
        }
        log.debug("moving: {}, cache.static_start_ts: {}, pd.ts: {}", moving, cache.static_start_ts, working.ts);

        // 4. A static device stays where its cache holds it.
        if (!moving) {
            working.latitude = cache.position.latitude;
            working.longitude = cache.position.longitude;
            working.height = cache.position.height;
            working.located_by = cache.located_by;
            save();
            outcome.result = result(working, {});
            return;
        }

        // 5 to 8. The candidates.
        stair_information();
        satellite_step();
        engine_step();
        cached_engine_step(reads.tarnwisp_cache);
        fast_switch = detect_fast_switch(working.mac, source.rssi_beacons);
        stair_step();
        const auto merged = beacon_cache_step(reads.rssi_beacon_cache, now);
        beacon_step(merged);

        // 9. A report older than the cached position changes nothing but the
        // history, which gets its first candidate.
        if (cache.position.ts > working.ts) {
            // Only the result and the cache save are skipped; the beacon writes from
            // beacon_cache_step still stand, and outcome.result stays empty.
            if (!candidates.empty()) {
                const db::PositionData& head = candidates.front().position;
                if (valid_coordinates(head.latitude, head.longitude)) outcome.late_history = head;
            }
            return;
        }

        // 10. The cache keeps this report's satellite figures.
        cache.nops = source.nops;
        // Set after the steps, so satellite_step compared the report against the previous report's
        // count.
        cache.hdop = source.hdop;

        // 11, 12.
        outcome.result = candidates.empty() ? no_candidate() : final_choice();
    }
};

}  // namespace

LocateSettings locate_settings_from(const env::Env& config) {
    LocateSettings settings;
    settings.enter_static_duration_ms = config.enter_static_duration_ms;
    // The cache lifetime is clamped by redis::clamp_lifetime_s; the other settings are copied as
    // configured.
    settings.position_cache_lifetime_s = redis::clamp_lifetime_s(config.position_cache_lifetime_s);
    settings.gnss_offset = config.gnss_offset;
    settings.rssi_beacon_cache_lifetime_ms = config.rssi_beacon_cache_lifetime_ms;
    settings.rssi_settings = config.rssi_settings;
    settings.smooth.smooth_distance = config.smooth_distance;
    settings.smooth.max_distance = config.smooth_max_distance;
    settings.smooth.limit_distance = config.smooth_limit_distance;
    return settings;
}

// Publishes new settings with a release store that pairs with the acquire in locate_settings.
void set_locate_settings(LocateSettings settings) {
    // Kept for the life of the process: a pass under way may still read the old ones.
    process_settings.store(new LocateSettings(std::move(settings)), std::memory_order_release);
}

const LocateSettings& locate_settings() {
    // Answered while nothing has been set, and again after the tests' reset.
    static const LocateSettings defaults;
    const LocateSettings* current = process_settings.load(std::memory_order_acquire);
    return current != nullptr ? *current : defaults;
}

void reset_locate_settings_for_tests() {
    // The settings let go are kept, as set_locate_settings keeps them: a pass may still read them.
    util::keep_until_exit(
        std::unique_ptr<const LocateSettings>(process_settings.exchange(nullptr, std::memory_order_acq_rel)));
}

bool reset_future_reports_for_tests(std::chrono::milliseconds limit) {
    // Reports whether the watches stopped within limit; the tally is replaced either way.
    const bool ended = future_watches().stop(limit);
    // Kept: a pass still under way may be noting a report in it.
    util::keep_until_exit(
        std::unique_ptr<util::PeriodicTally>(future_tally().exchange(new_future_tally(), std::memory_order_acq_rel)));
    return ended;
}

LocateOutcome locate_pass(const LocateSettings& settings, db::PositionSource source, const LocateReads& reads,
                          std::int64_t now_ms) {
    // Runs without I/O: all stored data arrives in reads, and every write comes back in the
    // outcome.
    Pass pass(settings, std::move(source));
    pass.run(reads, now_ms);
    return std::move(pass.outcome);
}

std::vector<redis::Command> locate_read_commands(std::string_view ns, std::uint64_t mac, bool per_field) {
    // The hash field is the MAC in decimal. Commands are pushed in the index order locate_reads
    // maps replies by: custom data, position cache, tarnwisp cache, beacon cache.
    const std::string field = std::to_string(mac);
    std::string position_cache = redis::namespaced(ns, kPositionCacheKey);
    std::string tarnwisp_cache = redis::namespaced(ns, db::kTarnWispCacheKey);
    std::vector<redis::Command> commands;
    commands.reserve(4);
    commands.push_back({"HGET", redis::namespaced(ns, db::kCustomDataKey), field});
    // per_field means the connection reports HEXPIRE support, so plain HGET is enough; otherwise
    // the two cache reads use read_with_deadline_command, and locate_reads filters them by now.
    if (per_field) {
        commands.push_back({"HGET", std::move(position_cache), field});
        commands.push_back({"HGET", std::move(tarnwisp_cache), field});
    } else {
        commands.push_back(redis::read_with_deadline_command(position_cache, field));
        commands.push_back(redis::read_with_deadline_command(tarnwisp_cache, field));
    }
    commands.push_back({"HGET", redis::namespaced(ns, kRssiBeaconCacheKey), field});
    return commands;
}

LocateReads locate_reads(std::vector<util::Result<redis::Reply>> replies, bool per_field, std::int64_t now_ms) {
    LocateReads reads;
    std::optional<std::string>* fields[] = {&reads.custom_data, &reads.position_cache, &reads.tarnwisp_cache,
                                            &reads.rssi_beacon_cache};
    // Failed replies leave their field empty, and replies past the fourth are ignored.
    for (std::size_t i = 0; i < replies.size() && i < std::size(fields); ++i) {
        if (!replies[i]) continue;
        // Without per-field expiry, indices 1 and 2 are the deadline-carrying reads and go through
        // live_field with now_ms.
        if (!per_field && (i == 1 || i == 2)) {
            *fields[i] = redis::live_field(std::move(*replies[i]), now_ms);
            continue;
        }
        auto text = redis::reply_to_optional_text(std::move(*replies[i]));
        if (text) *fields[i] = std::move(*text);
    }
    return reads;
}

std::vector<redis::Command> locate_write_commands(std::string_view ns, std::uint64_t mac, const LocateWrites& writes,
                                                  std::uint32_t position_cache_lifetime_s, bool per_field,
                                                  std::int64_t now_ms) {
    std::vector<redis::Command> commands;
    // Command order: beacon cache, event publish, saved beacons, then the position cache commands;
    // write_located later finds them by command name.
    if (writes.rssi_beacon_cache) {
        commands.push_back(
            rssi_beacon_cache_command(redis::namespaced(ns, kRssiBeaconCacheKey), mac, *writes.rssi_beacon_cache));
    }
    if (writes.event) {
        commands.push_back({"PUBLISH", redis::namespaced(ns, redis::kSendEventChannel), *writes.event});
    }
    if (auto beacons = save_rssi_beacons_command(redis::namespaced(ns, kRssiBeaconsKey), writes.rssi_beacons,
                                                 writes.rssi_beacons_ts)) {
        commands.push_back(std::move(*beacons));
    }
    if (writes.position_cache) {
        auto save =
            save_position_cache_commands(ns, *writes.position_cache, position_cache_lifetime_s, per_field, now_ms);
        for (auto& command : save) commands.push_back(std::move(command));
    }
    return commands;
}

boost::asio::awaitable<std::optional<LocateResult>> locate(redis::Store store, db::PositionSource source,
                                                           const DeviceTurn* held) {
    // The process settings are read once, when the call is made.
    auto pass = locate(store, locate_settings(), std::move(source), held);
    co_return co_await std::move(pass);
}

boost::asio::awaitable<LocatePass> read_and_locate(redis::Store store, const LocateSettings& settings,
                                                   db::PositionSource source) {
    LocatePass pass;
    pass.mac = source.pd.mac;
    // Reports dated more than the limit ahead of the wall clock are counted, not located; the
    // returned pass has no connection and a default outcome.
    if (source.pd.ts > wall_clock_ms() + kFutureReportLimitMs) {
        util::PeriodicTally& tally = future_reports();
        const auto noted = tally.note(pass.mac, util::PeriodicTally::Clock::now());
        if (noted.tell) {
            logger().warn("report of {} dated {} ms, more than a day ahead of this server's clock: not located",
                          pass.mac, source.pd.ts);
        }
        if (noted.start_watch) {
            // A watch is spawned only when note asks for one.
            auto executor = co_await boost::asio::this_coro::executor;
            future_watches().spawn(executor, tell_future_repeats(tally));
        }
        co_return pass;
    }
    LocateReads reads;
    auto shared = store.pool.shared();
    auto connection = co_await std::move(shared);
    // Without a connection the reads stay empty, and the pass runs as it would for a device with
    // no stored data.
    if (connection) {
        pass.connection = *connection;
        pass.per_field = connection->has_hexpire();
        auto read = redis::execute_pipeline(*connection, locate_read_commands(store.ns, pass.mac, pass.per_field));
        auto replies = co_await std::move(read);
        reads = locate_reads(std::move(replies), pass.per_field, wall_clock_ms());
    }
    // Taken after the reads, so the write deadlines start from when the pass ran.
    pass.now_ms = wall_clock_ms();
    pass.outcome = locate_pass(settings, std::move(source), reads, pass.now_ms);
    co_return pass;
}

boost::asio::awaitable<void> write_located(redis::Store store, const LocateSettings& settings, LocatePass& pass,
                                           std::vector<redis::Command> extra) {
    const LocateWrites& writes = pass.outcome.writes;
    std::vector<redis::Command> commands = locate_write_commands(
        store.ns, pass.mac, writes, settings.position_cache_lifetime_s, pass.per_field, pass.now_ms);
    // With nothing to write and nothing extra, no connection is sought.
    if (commands.empty() && extra.empty()) co_return;
    if (!pass.connection) {
        // Redis may be back: a fresh cache made without it still belongs there.
        auto again = store.pool.shared();
        auto connection = co_await std::move(again);
        if (!connection) co_return;
        pass.connection = *connection;
        pass.per_field = connection->has_hexpire();
        // Only the position cache commands are rebuilt, since their form depends on per_field and
        // the time, and both may have changed.
        if (writes.position_cache) {
            commands = locate_write_commands(store.ns, pass.mac, writes, settings.position_cache_lifetime_s,
                                             pass.per_field, wall_clock_ms());
        }
    }
    std::optional<std::size_t> publish, cache_write, deadline;
    const std::string cache_key = redis::namespaced(store.ns, kPositionCacheKey);
    // Indices are recorded before extra is appended, so they point into the leading replies;
    // deadline keeps the last ZADD or HEXPIRE.
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const std::string& name = commands[i].front();
        if (name == "PUBLISH") publish = i;
        if (name == "HSET" && commands[i][1] == cache_key) cache_write = i;
        if (name == "ZADD" || name == "HEXPIRE") deadline = i;
    }
    for (auto& command : extra) commands.push_back(std::move(command));
    auto write = redis::execute_pipeline(pass.connection, std::move(commands));
    auto replies = co_await std::move(write);
    if (publish && *publish < replies.size()) {
        const auto& reply = replies[*publish];
        if (!reply) {
            // Command timeouts on the publish are not logged here.
            if (!redis::is_command_timeout(reply.error())) event_logger().error("{}", reply.error().message);
        } else if (reply->is_error()) {
            event_logger().error("{}", reply->text);
        }
    }
    // The cache's own write may have gone through without its lifetime: such
    // an entry would outlive the device's absence for good.
    if (deadline && cache_write && *deadline < replies.size() && *cache_write < replies.size()) {
        const auto& refused = replies[*deadline];
        const auto& stored = replies[*cache_write];
        if (refused && refused->is_error() && stored && !stored->is_error()) {
            logger().error("position cache of {} stored without its lifetime: {}", pass.mac, refused->text);
        }
    }
}

boost::asio::awaitable<std::optional<LocateResult>> locate(redis::Store store, const LocateSettings& settings,
                                                           db::PositionSource source, const DeviceTurn* held) {
    DeviceTurn own;
    // A caller already holding this device's turn passes it in; otherwise this coroutine waits to
    // take its own.
    if (held == nullptr || !held->held()) {
        auto take = device_turns().take(source.pd.mac);
        own = co_await std::move(take);
    }
    auto read = read_and_locate(store, settings, std::move(source));
    LocatePass pass = co_await std::move(read);
    auto write = write_located(store, settings, pass);
    co_await std::move(write);
    // Released once the writes finish and before the late history is sent, so the device's next
    // report does not wait on the sink.
    own.release();

    // Set only for a report older than the cached position, in which case the result is empty.
    if (pass.outcome.late_history) {
        auto sink = db::send_position_data(std::move(*pass.outcome.late_history));
        co_await std::move(sink);
    }
    co_return std::move(pass.outcome.result);
}

}  // namespace quorvex::locator
