#include "optimizer/optimize.hpp"

#include <cmath>
#include <limits>

#include "db/sinks.hpp"
#include "geometry/geo_point.hpp"
#include "optimizer/fence_detector.hpp"
#include "optimizer/height_projector.hpp"
#include "redis/positions.hpp"

namespace quorvex::optimizer {

namespace {

constexpr std::int64_t kMaxMs = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinMs = std::numeric_limits<std::int64_t>::min();

// Stored times are outside input: sums and differences of them saturate
// rather than wrap.
std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (!__builtin_add_overflow(a, b, &out)) return out;
    return b > 0 ? kMaxMs : kMinMs;
}

std::int64_t saturating_sub(std::int64_t a, std::int64_t b) {
    std::int64_t out;
    if (!__builtin_sub_overflow(a, b, &out)) return out;
    return b < 0 ? kMaxMs : kMinMs;
}

db::Position3d place_of(const db::PositionData& position) {
    return {position.latitude, position.longitude, static_cast<double>(position.height)};
}

}  // namespace

std::int64_t share_ms(double share) {
    if (std::isnan(share)) return 0;
    // 2^63 is exact as a double; every double below it and above -2^63 truncates into range.
    if (share >= 9223372036854775808.0) return kMaxMs;
    if (share <= -9223372036854775808.0) return kMinMs;
    return static_cast<std::int64_t>(share);
}

OptimizedPosition optimize_located_position(LocatedPosition located) {
    OptimizedPosition out{std::move(located.position), {}};
    db::PositionData& p = out.position;
    project_area_height(p);
    detect_fence(p);
    if (located.route.empty() || !located.previous) return out;

    const db::PositionData& previous = located.previous->position;
    const std::size_t n = located.route.size();
    // The legs of the points; the last leg, from the last point to P, counts
    // in the total only.
    std::vector<double> legs(n);
    double total = 0;
    db::Position3d from = place_of(previous);
    for (std::size_t i = 0; i < n; ++i) {
        legs[i] = geometry::distance_3d(from, located.route[i]);
        total += legs[i];
        from = located.route[i];
    }
    total += geometry::distance_3d(from, place_of(p));
    // Not above zero (legs of 0 m, or NaN): no points, and P is stored as without a route.
    if (!(total > 0)) return out;

    const std::int64_t dt = saturating_sub(p.ts, previous.ts);
    std::int64_t t = previous.ts;
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t q = share_ms(static_cast<double>(dt) * (legs[i] / total));
        if (q <= 0) continue;
        t = saturating_add(t, q);
        const db::Position3d& point = located.route[i];
        out.via.push_back(db::PositionPath{point.latitude, point.longitude, static_cast<float>(point.height), t});
    }
    return out;
}

namespace {

// The history's rows of a position: each route point as a copy of the
// position at the point's place and time, then the position.
std::vector<db::PositionData> history_rows(const OptimizedPosition& optimized) {
    const db::PositionData& p = optimized.position;
    std::vector<db::PositionData> rows;
    rows.reserve(optimized.via.size() + 1);
    for (const db::PositionPath& point : optimized.via) {
        db::PositionData& row = rows.emplace_back(p);
        row.latitude = point.latitude;
        row.longitude = point.longitude;
        row.height = point.height;
        row.ts = point.ts;
    }
    rows.push_back(p);
    return rows;
}

}  // namespace

PositionSave prepare_position_save(std::string_view ns, bool sse_position, LocatedPosition located) {
    const std::int64_t updated_at = located.updated_at;
    OptimizedPosition optimized = optimize_located_position(std::move(located));
    PositionSave save{optimized.position.mac, {}, history_rows(optimized)};
    save.command = redis::position_save_command(ns, sse_position, save.mac, std::move(optimized.position),
                                                std::move(optimized.via), updated_at);
    return save;
}

boost::asio::awaitable<void> send_history(std::vector<db::PositionData> rows) {
    for (db::PositionData& row : rows) {
        auto send = db::send_position_data(std::move(row));
        co_await std::move(send);
    }
}

boost::asio::awaitable<std::uint64_t> optimize_position(redis::Store store, bool sse_position,
                                                        LocatedPosition located) {
    const std::int64_t updated_at = located.updated_at;
    OptimizedPosition optimized = optimize_located_position(std::move(located));
    std::vector<db::PositionData> rows = history_rows(optimized);
    const std::uint64_t mac = optimized.position.mac;
    auto save = redis::save_position(store, sse_position, mac, std::move(optimized.position), std::move(optimized.via),
                                     updated_at);
    [[maybe_unused]] auto saved = co_await std::move(save);
    auto history = send_history(std::move(rows));
    co_await std::move(history);
    co_return mac;
}

}  // namespace quorvex::optimizer
