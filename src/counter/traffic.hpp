#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "json/record.hpp"
#include "redis/ops.hpp"

// The four rolling histories of device traffic kept in Redis (per second over
// the last minute, per hour over the last day, per local day over the last 30
// days, per local month over the last year) and the task that folds the byte
// counters into them once a second.
namespace quorvex::counter {

// One history entry: the bytes of a sample or of a period starting at `ts`
// (milliseconds since the Unix epoch).
struct DataTraffic {
    std::uint64_t tcp_size = 0;
    std::uint64_t mqtt_size = 0;
    std::int64_t ts = 0;
    bool operator==(const DataTraffic&) const = default;
};

enum class TrafficHistory { last_60_seconds, last_24_hours, last_30_days, last_12_months };

inline constexpr std::array<TrafficHistory, 4> kTrafficHistories{
    TrafficHistory::last_60_seconds, TrafficHistory::last_24_hours, TrafficHistory::last_30_days,
    TrafficHistory::last_12_months};

// The history's name as the route's `kind` takes it ("last_24_hours").
std::string_view traffic_kind(TrafficHistory history);
std::optional<TrafficHistory> traffic_history_of(std::string_view kind);
// Its Redis key, without the namespace: "pkt_" and the kind.
std::string traffic_key(TrafficHistory history);

// Local midnight starting the day, and the first day of the month, that
// contain `now`, with a fixed offset of whole hours east of UTC.
std::int64_t day_start(std::int64_t now_ms, std::int32_t offset_hours);
std::int64_t month_start(std::int64_t now_ms, std::int32_t offset_hours);

// A stored history text as entries: absent or unreadable text is an empty list.
std::vector<DataTraffic> read_traffic_history(const std::optional<std::string>& stored);

// One history after one tick: the stored text (absent: nothing stored), the
// counts taken this tick and the clock's one reading; returns the text to store.
std::string fold_traffic(TrafficHistory history, const std::optional<std::string>& stored, std::uint64_t tcp_bytes,
                         std::uint64_t mqtt_bytes, std::int64_t now_ms, std::int32_t offset_hours);

// One tick's work on the four keys, in order; failures are dropped silently.
boost::asio::awaitable<void> fold_traffic_tick(redis::Store store, std::uint64_t tcp_bytes, std::uint64_t mqtt_bytes,
                                               std::int64_t now_ms, std::int32_t offset_hours);

// The counter task: a second after each tick's work it takes both counters
// and folds them in. Never ends.
boost::asio::awaitable<void> run_traffic_counter(redis::Store store, std::int32_t offset_hours);

}  // namespace quorvex::counter

namespace quorvex::json {

template <>
struct Describe<counter::DataTraffic> {
    static constexpr std::string_view name = "DataTraffic";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"tcp_size", &counter::DataTraffic::tcp_size},
        Field{"mqtt_size", &counter::DataTraffic::mqtt_size},
        Field{"ts", &counter::DataTraffic::ts},
    };
};

}  // namespace quorvex::json
