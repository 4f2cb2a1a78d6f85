#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/coords.hpp"
#include "db/structs.hpp"
#include "json/record.hpp"
#include "redis/ops.hpp"
#include "util/result.hpp"
#include "util/snapshot.hpp"

// Height datums: devices whose true height an operator recorded. Each of their
// reports sets the datum's delta (reported minus recorded height), and the
// heights of other devices are taken relative to the nearest datum.
namespace quorvex::height_datum {

struct HeightDatum {
    std::uint64_t mac = 0;
    std::string name;         // for operators only
    db::Position3d position;  // as recorded; its height is the reference of the delta
    float delta = 0;          // last reported height minus the recorded one
    std::int64_t timestamp = 0;  // ms since the Unix epoch, when delta was last set
    bool operator==(const HeightDatum&) const = default;
};

// A datum's delta as the hash `height_datum_delta` keeps it.
struct HeightDatumDelta {
    float delta = 0;
    std::int64_t timestamp = 0;
    bool operator==(const HeightDatumDelta&) const = default;
};

// Keyed by device number; ascending numbers are the order of every walk over it.
using HeightDatumMap = std::map<std::uint64_t, HeightDatum>;

inline constexpr std::string_view kHeightDatumsKey = "height_datums";
inline constexpr std::string_view kHeightDatumDeltaKey = "height_datum_delta";

// The datums of the process. Writers (the load, a replacement, a datum's
// report) take one mutex for their read-modify-swap and never hold it across
// a store call; readers take the snapshot and no lock.
extern util::Snapshot<HeightDatumMap> HEIGHT_DATUM_TABLE;

// Whether apply_height_datum corrects heights at all (QXD_HEIGHT_DATUM); set
// at start-up. Deltas are loaded, kept and updated either way.
void set_height_datum_correction(bool on);
bool height_datum_correction();

// Keyed by `mac`; a later record replaces an earlier one with the same number.
HeightDatumMap index_height_datums(const std::vector<HeightDatum>& datums);
// Every entry, in the map's order.
std::vector<HeightDatum> list_height_datums(const HeightDatumMap& table);
std::vector<HeightDatum> list_height_datums();

// Replaces the table whole, taking the writers' mutex.
void install_height_datums(HeightDatumMap table);

// At start: the list under `height_datums` with each datum's delta from the
// hash laid over it. An absent key, a store error or a list that does not read
// leaves the table as it was; a delta field that does not read keeps that
// datum's listed delta. Logs nothing.
boost::asio::awaitable<void> load_height_datums(redis::Store store);

// Replaces the table by `datums`, where a datum already known keeps its
// current delta and time stamp, then stores the list (with those values, in
// its own order, repeats kept). The store's error is returned; the table stays
// replaced.
boost::asio::awaitable<util::Result<void>> replace_height_datums(redis::Store store, std::vector<HeightDatum> datums);

// `height` relative to the datum nearest the position (height minus its
// delta); nothing when the correction is off, the position's own height is not
// a number, there is no datum, or no datum lies at a finite distance. With one
// datum no distance is computed.
std::optional<float> apply_height_datum(const db::PositionData& position, float height);

// Sets the datum's delta and time stamp (now) in the table when it is there,
// and writes them to the hash in any case. A delta that is not a finite number
// changes nothing and is an error.
boost::asio::awaitable<util::Result<void>> update_height_datum_delta(redis::Store store, std::uint64_t mac,
                                                                     float delta);

// A report of a device: false when it is no datum. For a datum the height row
// goes to the history sinks and the delta is updated (a store error is
// dropped); a height that is not a number still sends the row but leaves the
// delta as it was. True: the report goes no further.
boost::asio::awaitable<bool> handle_datum_station(redis::Store store, std::uint64_t mac, std::int64_t ts,
                                                  float height);

}  // namespace quorvex::height_datum

namespace quorvex::json {

template <>
struct Describe<height_datum::HeightDatum> {
    static constexpr std::string_view name = "HeightDatum";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"mac", &height_datum::HeightDatum::mac},
        Field{"name", &height_datum::HeightDatum::name},
        Field{"position", &height_datum::HeightDatum::position},
        Field{"delta", &height_datum::HeightDatum::delta},
        Field{"timestamp", &height_datum::HeightDatum::timestamp},
    };
};

template <>
struct Describe<height_datum::HeightDatumDelta> {
    static constexpr std::string_view name = "HeightDatumDelta";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"delta", &height_datum::HeightDatumDelta::delta},
        Field{"timestamp", &height_datum::HeightDatumDelta::timestamp},
    };
};

}  // namespace quorvex::json
