/*
 * Keeps four rolling traffic histories as JSON lists in Redis and folds the per-second byte
 * counters into them. run_traffic_counter wakes about once a second, swaps both atomic counters to
 * zero and hands the counts, with one clock reading, to fold_traffic_tick, which reads, folds and
 * writes each history key in turn. fold_traffic buckets the counts by the history's entry time
 * (the sample itself, the UTC hour, the local day or the local month), drops entries older than
 * the history's window, and then adds to a matching bucket or appends a new one. day_start and
 * month_start shift by a fixed whole-hour offset so that local boundaries map back to UTC
 * milliseconds.
 */
#include "counter/traffic.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "counter/traffic_bytes.hpp"
#include "json/codec.hpp"

namespace quorvex::counter {

namespace asio = boost::asio;

namespace {

constexpr std::int64_t kSecondMs = 1000;
constexpr std::int64_t kHourMs = 3600 * kSecondMs;
constexpr std::int64_t kDayMs = 24 * kHourMs;

struct HistoryRule {
    std::string_view kind;
    // An entry stays while its time plus this is at least the reference time.
    std::int64_t window_ms;
};

// Each history's name and how far back its entries reach; 372 days is twelve 31-day months.
constexpr HistoryRule rule_of(TrafficHistory history) {
    switch (history) {
    case TrafficHistory::last_60_seconds: return {"last_60_seconds", 60 * kSecondMs};
    case TrafficHistory::last_24_hours: return {"last_24_hours", kDayMs};
    case TrafficHistory::last_30_days: return {"last_30_days", 30 * kDayMs};
    case TrafficHistory::last_12_months: return {"last_12_months", 372 * kDayMs};
    }
    // Reached only for a value outside the enum: an empty kind and a zero window.
    return {"", 0};
}

// Rounds toward negative infinity where / truncates toward zero: for a = -1, b = 1000, q is 0, the
// remainder is -1 and the signs differ, so the result is -1. Times before the epoch therefore fall
// into the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t offset_ms(std::int32_t offset_hours) { return static_cast<std::int64_t>(offset_hours) * kHourMs; }

// The start of the bucket that `now_ms` falls in. The hour is taken in UTC with no offset:
// 7,250,000 ms gives 7,200,000.
std::int64_t entry_time(TrafficHistory history, std::int64_t now_ms, std::int32_t offset_hours) {
    switch (history) {
    case TrafficHistory::last_60_seconds: return now_ms;
    case TrafficHistory::last_24_hours: return now_ms / kHourMs * kHourMs;
    case TrafficHistory::last_30_days: return day_start(now_ms, offset_hours);
    case TrafficHistory::last_12_months: return month_start(now_ms, offset_hours);
    }
    return now_ms;
}

// Wall-clock milliseconds since the Unix epoch, the same scale as the stored `ts` values.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string_view traffic_kind(TrafficHistory history) { return rule_of(history).kind; }

std::optional<TrafficHistory> traffic_history_of(std::string_view kind) {
    for (const auto history : kTrafficHistories) {
        if (traffic_kind(history) == kind) return history;
    }
    return std::nullopt;
}

std::string traffic_key(TrafficHistory history) { return "pkt_" + std::string(traffic_kind(history)); }

// With offset_hours 8 and now 0, offset is 28,800,000 and floor_div(28,800,000, 86,400,000) is 0,
// so the result is -28,800,000: local midnight, which is 16:00 UTC on the day before.
std::int64_t day_start(std::int64_t now, std::int32_t offset_hours) {
    const std::int64_t offset = offset_ms(offset_hours);
    return floor_div(now + offset, kDayMs) * kDayMs - offset;
}

std::int64_t month_start(std::int64_t now, std::int32_t offset_hours) {
    using namespace std::chrono;
    const std::int64_t offset = offset_ms(offset_hours);
    // Whole local days since the epoch, which chrono turns into a civil date.
    const sys_days local_day{days{floor_div(now + offset, kDayMs)}};
    const year_month_day date{local_day};
    // The first of that month, turned back into milliseconds before the offset is removed again.
    const sys_days first{date.year() / date.month() / day{1}};
    return static_cast<std::int64_t>(first.time_since_epoch().count()) * kDayMs - offset;
}

std::vector<DataTraffic> read_traffic_history(const std::optional<std::string>& stored) {
    if (!stored) return {};
    auto entries = json::from_json<std::vector<DataTraffic>>(*stored);
    // Text that does not parse counts as empty, so the next fold writes a fresh list over it.
    if (!entries) return {};
    return std::move(*entries);
}

std::string fold_traffic(TrafficHistory history, const std::optional<std::string>& stored, std::uint64_t tcp_bytes,
                         std::uint64_t mqtt_bytes, std::int64_t now, std::int32_t offset_hours) {
    std::vector<DataTraffic> entries = read_traffic_history(stored);
    const std::int64_t at = entry_time(history, now, offset_hours);
    // The per-second history trims against the sample time, the others against
    // their period's start; both are the entry time. Compared as a difference,
    // so that a hand-edited time near the range's end cannot overflow.
    const std::int64_t oldest = at - rule_of(history).window_ms;
    // An entry is kept while ts >= at - window. For the per-second history with at 100,000,
    // entries before 40,000 are dropped and 40,000 itself stays.
    std::erase_if(entries, [&](const DataTraffic& entry) { return entry.ts < oldest; });

    DataTraffic* current = nullptr;
    // Per-second samples are never merged, so each tick appends one entry; the other histories add
    // to the first entry whose ts equals the bucket start.
    if (history != TrafficHistory::last_60_seconds) {
        for (auto& entry : entries) {
            if (entry.ts == at) {
                current = &entry;
                break;
            }
        }
    }
    if (current) {
        current->tcp_size += tcp_bytes;
        current->mqtt_size += mqtt_bytes;
    } else {
        entries.push_back(DataTraffic{tcp_bytes, mqtt_bytes, at});
    }
    // The whole list is serialised and stored back, even when no entry was dropped.
    return json::to_json(entries);
}

asio::awaitable<void> fold_traffic_tick(redis::Store store, std::uint64_t tcp_bytes, std::uint64_t mqtt_bytes,
                                        std::int64_t now, std::int32_t offset_hours) {
    for (const auto history : kTrafficHistories) {
        std::string key = traffic_key(history);
        auto read = redis::redis_get(store, key);
        auto stored = co_await std::move(read);
        // A failed read starts the history afresh, as an absent key does.
        const std::optional<std::string> text = stored ? std::move(*stored) : std::nullopt;
        std::string next = fold_traffic(history, text, tcp_bytes, mqtt_bytes, now, offset_hours);
        auto write = redis::redis_set(store, std::move(key), std::move(next));
        // The counts of a store that failed are not kept for later.
        auto written = co_await std::move(write);
        (void)written;
    }
}

asio::awaitable<void> run_traffic_counter(redis::Store store, std::int32_t offset_hours) {
    // The timer runs on the coroutine's own executor.
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        // A second after the work ends: ticks drift by the work's time, and missed time is not caught up.
        timer.expires_after(std::chrono::seconds(1));
        co_await timer.async_wait(asio::use_awaitable);
        // exchange takes the count and zeroes it in one step, so bytes added while the fold runs
        // go to the next tick. Relaxed order is enough because only the count itself is read.
        const std::uint64_t tcp_bytes = tcp_traffic_bytes.exchange(0, std::memory_order_relaxed);
        const std::uint64_t mqtt_bytes = mqtt_traffic_bytes.exchange(0, std::memory_order_relaxed);
        // The clock is read once per tick, so all four histories bucket the same instant.
        auto tick = fold_traffic_tick(store, tcp_bytes, mqtt_bytes, now_ms(), offset_hours);
        co_await std::move(tick);
    }
}

}  // namespace quorvex::counter
