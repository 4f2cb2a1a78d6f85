/*
 * Keeps the process's height datum table in a snapshot that readers load without a lock, while
 * each writer (the start-up load, a whole replacement, a delta update) builds a new map and swaps
 * it in under one mutex. The list of datums and their deltas sit under two Redis keys. Loading
 * lays each readable hash field over the listed datum, and a replacement carries over the
 * in-memory delta of every datum it already knows. A datum's report sets its delta in both table
 * and hash, and apply_height_datum subtracts the delta of the datum nearest a position.
 */
#include "height_datum/height_datum.hpp"

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>

#include <GeographicLib/Geodesic.hpp>

#include "db/sinks.hpp"
#include "json/codec.hpp"

namespace quorvex::height_datum {

namespace asio = boost::asio;

util::Snapshot<HeightDatumMap> HEIGHT_DATUM_TABLE;

namespace {

// Relaxed ordering is enough: the flag guards no other data and only switches the correction on or
// off.
std::atomic<bool> correction{false};

// Serialises the writers' read-modify-swap, so that a delta update landing
// during a replacement is neither lost nor resurrected.
std::mutex& writers() {
    // Built on first call, so a writer running during static initialisation of another file still
    // finds it constructed.
    static std::mutex mutex;
    return mutex;
}

// Wall-clock milliseconds since the Unix epoch, the stamp stored with each delta.
std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Metres on the WGS84 ellipsoid. If the result is NaN, it compares false against `best` in
// apply_height_datum, so that datum is never picked.
double geodesic_distance(double lat1, double lon1, double lat2, double lon2) {
    double s = std::numeric_limits<double>::quiet_NaN();
    GeographicLib::Geodesic::WGS84().Inverse(lat1, lon1, lat2, lon2, s);
    return s;
}

}  // namespace

void set_height_datum_correction(bool on) { correction.store(on, std::memory_order_relaxed); }
bool height_datum_correction() { return correction.load(std::memory_order_relaxed); }

HeightDatumMap index_height_datums(const std::vector<HeightDatum>& datums) {
    HeightDatumMap table;
    // Example: two records with mac 7 and deltas 1 then 2 leave one entry with delta 2.
    for (const HeightDatum& datum : datums) table.insert_or_assign(datum.mac, datum);
    return table;
}

std::vector<HeightDatum> list_height_datums(const HeightDatumMap& table) {
    std::vector<HeightDatum> list;
    list.reserve(table.size());
    for (const auto& [mac, datum] : table) list.push_back(datum);
    return list;
}

std::vector<HeightDatum> list_height_datums() { return list_height_datums(*HEIGHT_DATUM_TABLE.load()); }

void install_height_datums(HeightDatumMap table) {
    // Taken so that a whole install cannot interleave with the read-modify-swap in
    // replace_height_datums or update_height_datum_delta.
    std::lock_guard lock(writers());
    HEIGHT_DATUM_TABLE.store(std::move(table));
}

asio::awaitable<void> load_height_datums(redis::Store store) {
    std::string key(kHeightDatumsKey);
    auto text = co_await redis::redis_get(store, std::move(key));
    if (!text || !*text) co_return;
    auto datums = json::from_json<std::vector<HeightDatum>>(**text);
    if (!datums) co_return;
    std::vector<std::uint64_t> macs;
    macs.reserve(datums->size());
    for (const HeightDatum& datum : *datums) macs.push_back(datum.mac);
    std::string delta_key(kHeightDatumDeltaKey);
    // HMGET answers one entry per requested field in the same order, so entry i belongs to datum
    // i.
    auto deltas = co_await redis::redis_hmget(store, std::move(delta_key), std::move(macs));
    // A count mismatch would pair deltas with the wrong datums, so the whole load is dropped
    // instead.
    if (!deltas || deltas->size() != datums->size()) co_return;
    for (std::size_t i = 0; i < datums->size(); ++i) {
        const auto& field = (*deltas)[i];
        if (!field) continue;
        // One unreadable delta (a null written for a non-finite value, say)
        // costs that datum its update, not the whole table.
        auto delta = json::from_json<HeightDatumDelta>(*field);
        if (!delta || !std::isfinite(delta->delta)) continue;
        (*datums)[i].delta = delta->delta;
        (*datums)[i].timestamp = delta->timestamp;
    }
    // Duplicated macs in the stored list resolve to the last record, with its overlaid delta.
    install_height_datums(index_height_datums(*datums));
}

asio::awaitable<util::Result<void>> replace_height_datums(redis::Store store, std::vector<HeightDatum> datums) {
    {
        std::lock_guard lock(writers());
        // Read under the lock: a delta update either lands first and is carried over here, or
        // lands after and changes the new table.
        auto current = HEIGHT_DATUM_TABLE.load();
        for (HeightDatum& datum : datums) {
            auto known = current->find(datum.mac);
            if (known == current->end()) continue;
            datum.delta = known->second.delta;
            datum.timestamp = known->second.timestamp;
        }
        // Only the table drops repeats. The list written below is this same vector, so repeats and
        // order reach Redis.
        HEIGHT_DATUM_TABLE.store(index_height_datums(datums));
    }
    // Written outside the lock. A failed write is returned, but the table above is already
    // replaced.
    std::string key(kHeightDatumsKey);
    std::string text = json::to_json(datums);
    co_return co_await redis::redis_set(store, std::move(key), std::move(text));
}

std::optional<float> apply_height_datum(const db::PositionData& position, float height) {
    if (!height_datum_correction()) return std::nullopt;
    if (std::isnan(position.height)) return std::nullopt;
    auto table = HEIGHT_DATUM_TABLE.load();
    if (table->empty()) return std::nullopt;
    // With one datum its delta applies whatever the distance, even when the position's coordinates
    // are not numbers.
    if (table->size() == 1) return height - table->begin()->second.delta;
    const HeightDatum* nearest = nullptr;
    double best = std::numeric_limits<double>::infinity();
    // The walk runs in ascending mac order, and the strict `<` keeps the first of equally distant
    // datums. Two at 100 m give the lower mac.
    for (const auto& [mac, datum] : *table) {
        double distance = geodesic_distance(datum.position.latitude, datum.position.longitude, position.latitude,
                                            position.longitude);
        if (distance < best) {
            best = distance;
            nearest = &datum;
        }
    }
    // Reached when every distance was NaN or infinite.
    if (!nearest) return std::nullopt;
    // Example: height 52.0 with a nearest delta of 1.5 gives 50.5.
    return height - nearest->delta;
}

asio::awaitable<util::Result<void>> update_height_datum_delta(redis::Store store, std::uint64_t mac, float delta) {
    if (!std::isfinite(delta)) co_return util::make_error("the delta is not a finite number");
    // Taken once so that the table and the hash get the same stamp.
    const std::int64_t now = now_ms();
    {
        std::lock_guard lock(writers());
        auto current = HEIGHT_DATUM_TABLE.load();
        if (current->contains(mac)) {
            // Copy, change one entry, then swap, so a reader holding the old snapshot never sees a
            // half-updated datum.
            HeightDatumMap next = *current;
            HeightDatum& datum = next.at(mac);
            datum.delta = delta;
            datum.timestamp = now;
            HEIGHT_DATUM_TABLE.store(std::move(next));
        }
    }
    std::string key(kHeightDatumDeltaKey);
    std::string text = json::to_json(HeightDatumDelta{delta, now});
    // The hash field is keyed by the device number, the same field load_height_datums asks for.
    co_return co_await redis::redis_hset(store, std::move(key), redis::HashField(mac), std::move(text));
}

asio::awaitable<bool> handle_datum_station(redis::Store store, std::uint64_t mac, std::int64_t ts, float height) {
    float delta = 0;
    {
        // The block ends before the first suspension, so no snapshot is held across the awaits
        // below.
        auto table = HEIGHT_DATUM_TABLE.load();
        auto datum = table->find(mac);
        if (datum == table->end()) co_return false;
        // Example: recorded height 120.0 and reported 121.3 give a delta of 1.3.
        delta = height - static_cast<float>(datum->second.position.height);
    }
    db::HeightDatumValue row{mac, ts, height};
    // Sent before the delta check, so a report with a non-finite height still leaves a row.
    co_await db::send_height_datums_value(row);
    // A height that is no number would turn every corrected height into none
    // and make the stored delta unreadable at the next start.
    if (std::isfinite(delta)) (void)co_await update_height_datum_delta(store, mac, delta);
    co_return true;
}

}  // namespace quorvex::height_datum
