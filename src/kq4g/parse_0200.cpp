/*
 * Decodes tracker position reports into db::PositionSource, from JT808 0x0200 location reports and
 * from tm7e location frames. parse_location_report reads a fixed 28-byte head: alarm, status,
 * coordinates, speed, angle and BCD time. It then walks the additional items into an Items record,
 * chooses located_by and reliability by the positioning mode, and range-checks the coordinates.
 * parse_7e_location reads a fixed 21-byte layout and stamps it with the receive time. The small
 * view structs and their fmt formatters render values for debug lines, and only when a line is
 * written.
 */
#include "kq4g/parse_0200.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "util/float_format.hpp"
#include "util/big_endian.hpp"
#include "util/log.hpp"

namespace quorvex::kq4g {
namespace {

using Bytes = std::span<const std::uint8_t>;
using db::RssiBeacon;

constexpr auto& logger = util::log::logger<"quorvex::kq4g::parse_0200">;

// Every short read returns this same error text, whichever field ran out.
util::Error end_of_data() { return util::make_error("failed to fill whole buffer"); }

using util::read_be16;
using util::read_be32;
// Assembles the four bytes least significant first, then reinterprets the bits as a float,
// whatever the host byte order.
float le_float(const std::uint8_t* p) {
    const std::uint32_t bits =
        (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    return std::bit_cast<float>(bits);
}

// Both coordinates are dropped together: a position with one axis is useless.
void range_check(db::PositionData& pd) {
    // The test is a negated conjunction, so a NaN on either axis also fails it and clears both.
    // Longitude 181.0 with latitude 39.9 leaves both NaN.
    if (!(std::fabs(pd.longitude) <= 180.0 && std::fabs(pd.latitude) <= 90.0)) {
        pd.latitude = db::kNaN;
        pd.longitude = db::kNaN;
    }
}

// --- Log arguments. They are cheap views, formatted only when a line is written.

// A float as a plain number, never in exponent form: 39.9, 1, NaN, inf.
template <class F>
struct Plain {
    F value;
};

// The report time as its date text.
struct DateText {
    const std::uint8_t* bcd;
};

// Values in their one-line text form: None / Some(7), [1.0, 2.5],
// [RssiBeacon { mac: 1, battery: 2, rssi: -3 }].
struct OptionalId {
    const std::optional<std::uint16_t>& value;
};

struct FloatList {
    const std::vector<float>& value;
};

struct BeaconList {
    const std::vector<RssiBeacon>& value;
};

// Three floats as (a, b, c).
struct FloatTriple {
    const std::array<float, 3>& value;
};

}  // namespace

// Read as the text
// "20YY-MM-DD hh:mm:ss +0800" with the format "%Y-%m-%d %H:%M:%S %z". Fields are
// checked left to right, as that parse would meet them; a second of 60 is a
// leap second and lands on the next minute.
util::Result<std::int64_t> parse_device_time(const std::uint8_t* bcd) {
    // Bounds in field order: two-digit year, month, day, hour, minute, second.
    static constexpr std::array<int, 6> low{0, 1, 1, 0, 0, 0};
    static constexpr std::array<int, 6> high{99, 12, 31, 23, 59, 60};
    std::array<int, 6> v{};
    for (std::size_t i = 0; i < v.size(); ++i) {
        // Each byte holds two BCD digits: 0x59 gives 5 and 9, so 59. A nibble above 9, as in 0x5A,
        // is rejected before the range check.
        const int tens = bcd[i] >> 4;
        const int ones = bcd[i] & 0x0F;
        if (tens > 9 || ones > 9) return util::make_error("input contains invalid characters");
        v[i] = tens * 10 + ones;
        if (v[i] < low[i] || v[i] > high[i]) return util::make_error("input is out of range");
    }
    using namespace std::chrono;
    // The day bound of 31 is coarse; date.ok() rejects days the month lacks, such as 02-30, and
    // 02-29 outside leap years.
    const year_month_day date{year{2000 + v[0]}, month{static_cast<unsigned>(v[1])}, day{static_cast<unsigned>(v[2])}};
    if (!date.ok()) return util::make_error("input is out of range");
    // Adding seconds to the day, rather than building a time of day, lets a second of 60 roll
    // over: 23:59:60 becomes 00:00:00 of the following day.
    const auto local = sys_days{date} + hours{v[3]} + minutes{v[4]} + seconds{v[5]};
    // The trackers keep China Standard Time.
    return duration_cast<milliseconds>((local - hours{8}).time_since_epoch()).count();
}

}  // namespace quorvex::kq4g

template <class F>
struct fmt::formatter<quorvex::kq4g::Plain<F>> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const quorvex::kq4g::Plain<F>& p, Context& ctx) const {
        // NaN and the infinities get fixed spellings here, because to_chars would write them in
        // lowercase.
        if (std::isnan(p.value)) return fmt::formatter<std::string_view>::format("NaN", ctx);
        if (std::isinf(p.value)) return fmt::formatter<std::string_view>::format(p.value < 0 ? "-inf" : "inf", ctx);
        // Fixed notation of extreme doubles runs to a few hundred characters: about 309 integer
        // digits near the maximum, and over 300 fraction digits near the smallest subnormal. 400
        // covers both.
        char buf[400];
        const auto res = std::to_chars(buf, buf + sizeof buf, p.value, std::chars_format::fixed);
        return fmt::formatter<std::string_view>::format(std::string_view(buf, res.ptr - buf), ctx);
    }
};

template <>
struct fmt::formatter<quorvex::kq4g::DateText> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const quorvex::kq4g::DateText& d, Context& ctx) const {
        const auto* b = d.bcd;
        // The bytes are BCD, so hex printing shows their decimal digits directly: 0x24 prints as
        // 24. The digits are not checked here.
        const auto text =
            fmt::format("20{:02x}-{:02x}-{:02x} {:02x}:{:02x}:{:02x} +0800", b[0], b[1], b[2], b[3], b[4], b[5]);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

template <>
struct fmt::formatter<quorvex::kq4g::OptionalId> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const quorvex::kq4g::OptionalId& o, Context& ctx) const {
        const auto text = o.value ? fmt::format("Some({})", *o.value) : std::string("None");
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

template <>
struct fmt::formatter<quorvex::kq4g::FloatList> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const quorvex::kq4g::FloatList& l, Context& ctx) const {
        std::string text = "[";
        for (std::size_t i = 0; i < l.value.size(); ++i) {
            if (i > 0) text.append(", ");
            quorvex::util::append_debug_number(text, l.value[i]);
        }
        text.push_back(']');
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

template <>
struct fmt::formatter<quorvex::kq4g::BeaconList> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const quorvex::kq4g::BeaconList& l, Context& ctx) const {
        std::string text = "[";
        for (std::size_t i = 0; i < l.value.size(); ++i) {
            const auto& b = l.value[i];
            if (i > 0) text.append(", ");
            // The doubled braces produce literal braces around the field list.
            fmt::format_to(std::back_inserter(text), "RssiBeacon {{ mac: {}, battery: {}, rssi: {} }}", b.mac,
                           b.battery, b.rssi);
        }
        text.push_back(']');
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

template <>
struct fmt::formatter<quorvex::kq4g::FloatTriple> : fmt::formatter<std::string_view> {
    template <class Context>
    auto format(const quorvex::kq4g::FloatTriple& t, Context& ctx) const {
        std::string text = "(";
        for (std::size_t i = 0; i < t.value.size(); ++i) {
            if (i > 0) text.append(", ");
            quorvex::util::append_debug_number(text, t.value[i]);
        }
        text.push_back(')');
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};

namespace quorvex::kq4g {
namespace {

// The values that the additional items set, with the start values a report
// without items keeps.
struct Items {
    std::uint32_t miles = 0;
    // Stays NaN unless an 0x05 item sets it.
    float height = db::kNaNf;
    std::uint8_t positioning_mode = 0;
    std::uint8_t gps_status = 0;
    // 255 is the start value when no 0xFE item sets quality; satellite_fix maps it to reliability
    // 0.
    std::uint8_t quality = 255;
    std::uint8_t battery = 0;
    bool moving = true;
    // Set only by an 0xFE item; without it, an engine-mode fix yields no map position.
    std::optional<std::uint16_t> vq_map_id;
    std::array<float, 3> lat_lon_angle{0.0f, 0.0f, 0.0f};
    std::optional<std::uint16_t> ble_id;
    std::uint8_t building_id = 0;
    std::uint8_t floor_id = 0;
    std::vector<float> custom_data;
    std::optional<std::vector<RssiBeacon>> rssi_beacons;
};

// Reads the beacon entries of an 0xF7 (12-byte entries) or 0xF8 (4-byte entries)
// item at `at`. Entries run while they start before the length byte + L; each
// must lie inside the body.
util::Result<std::vector<RssiBeacon>> read_beacons(Bytes body, std::size_t at, bool long_entries) {
    // A long entry is 12 bytes, with mac at 4..5, battery at 6 and the signed rssi at 11. A short
    // entry holds only those three values in 4 bytes.
    const std::size_t entry = long_entries ? 12 : 4;
    // end is the index of the item's last byte, and entries start at at + 3. With at 28, L 9 and
    // short entries, end is 38 and entries start at 31 and 35; the second ends exactly on byte 38.
    // The caller guarantees that body[at + 1] exists.
    const std::size_t end = at + 1 + body[at + 1];
    std::vector<RssiBeacon> beacons;
    const std::size_t readable = std::min(end, body.size());
    // Counts, rounding up, the entries that start before both the item's end and the body's end. A
    // truncated body still fails inside the loop.
    if (readable > at + 3) beacons.reserve((readable - (at + 3) + entry - 1) / entry);
    for (std::size_t e = at + 3; e < end; e += entry) {
        // Comparing e with the size first keeps the subtraction from wrapping.
        if (e > body.size() || body.size() - e < entry) return end_of_data();
        const std::uint8_t* p = body.data() + e;
        RssiBeacon beacon;
        if (long_entries) {
            beacon.mac = read_be16(p + 4);
            beacon.battery = p[6];
            beacon.rssi = static_cast<std::int8_t>(p[11]);
        } else {
            beacon.mac = read_be16(p);
            beacon.battery = p[2];
            beacon.rssi = static_cast<std::int8_t>(p[3]);
        }
        beacons.push_back(beacon);
    }
    return beacons;
}

// Walks the additional items from `pos` to the end of the body. Items of fixed
// layout occupy their stated size whatever their length byte says.
util::Result<void> read_items(Bytes body, std::size_t pos, Items& it, double& latitude, double& longitude) {
    auto& log = logger();
    const std::size_t n = body.size();
    // Every case either advances pos or returns, so the loop always ends.
    while (pos < n) {
        const std::uint8_t* p = body.data() + pos;
        const std::size_t left = n - pos;
        const std::uint8_t id = p[0];
        switch (id) {
        case 0x01:
            if (left < 6) return end_of_data();
            // p[1] is the length byte, which is skipped; the value starts at p + 2.
            it.miles = read_be32(p + 2);
            log.debug("miles: {}", it.miles);
            pos += 6;
            break;
        case 0x05:
            if (left < 6) return end_of_data();
            // The value is read as a signed 32-bit number and divided by 100, so 0xFFFFFF9C gives
            // -1.0.
            it.height = static_cast<float>(static_cast<std::int32_t>(read_be32(p + 2))) / 100.0f;
            log.debug("height: {}", Plain<float>{it.height});
            pos += 6;
            break;
        case 0x06:
            if (left < 3) return end_of_data();
            it.positioning_mode = p[2];
            pos += 3;
            break;
        case 0x30:  // a device quirk: this item has no length byte
            if (left < 3) return end_of_data();
            // When both 0x06 and 0x30 are present, the mode from the later item stands.
            it.positioning_mode = p[1];
            it.gps_status = p[2];
            log.debug("positioning_mode: {}", it.positioning_mode);
            log.debug("gps_status: {}", it.gps_status);
            pos += 3;
            break;
        case 0x71:
            if (left < 6) return end_of_data();
            it.ble_id = read_be16(p + 2);
            it.building_id = p[4];
            it.floor_id = p[5];
            log.debug("ble_id: {}, building_id: {}, floor_id: {}", OptionalId{it.ble_id}, it.building_id, it.floor_id);
            pos += 6;
            break;
        case 0xE1:
            if (left < 7) return end_of_data();
            it.gps_status = p[2];
            // Adds a 16-bit value divided by 1e10, at most about 0.0000066 degrees. Coordinates
            // that are already NaN stay NaN.
            longitude += read_be16(p + 3) / 10000000000.0;
            latitude += read_be16(p + 5) / 10000000000.0;
            pos += 7;
            break;
        case 0xF7:
        case 0xF8: {
            if (left < 2) return end_of_data();
            // left >= 2 makes the length byte readable; read_beacons checks the bounds of each
            // entry.
            auto beacons = read_beacons(body, pos, id == 0xF7);
            if (!beacons) return std::move(beacons).error();
            log.debug("rssi_beacons: {}", BeaconList{*beacons});
            it.rssi_beacons = std::move(beacons).value();
            // Unlike the fixed-layout items, this one advances by its stated length. A later 0xF7
            // or 0xF8 item replaces the earlier list.
            pos += 2 + std::size_t{p[1]};
            break;
        }
        case 0xF9:
            if (left < 8) return end_of_data();
            it.custom_data.assign(
                {static_cast<float>(p[2]), static_cast<float>(read_be16(p + 3)) / 10.0f, static_cast<float>(read_be16(p + 5))});
            it.battery = p[7];
            pos += 8;
            break;
        case 0xFE:
            if (left < 58) return end_of_data();
            it.battery = p[6];
            it.moving = p[7] == 0;
            // The two floats are little-endian, unlike the rest of the item; the angle is a
            // big-endian 16-bit integer.
            it.lat_lon_angle = {le_float(p + 16), le_float(p + 20), static_cast<float>(read_be16(p + 24))};
            it.quality = p[26];
            // One byte fills the 16-bit optional map id.
            it.vq_map_id = p[27];
            pos += 58;
            break;
        default: {
            if (left < 2) return end_of_data();
            const std::size_t next = pos + 2 + p[1];
            // An unknown item that claims more than is left ends the items, not the report.
            if (next > n) return {};
            pos = next;
            break;
        }
        }
    }
    return {};
}

// located_by and reliability of a satellite fix by its status.
void satellite_fix(db::PositionData& pd, std::uint8_t gps_status, std::uint8_t quality) {
    switch (gps_status) {
    case 0:
        pd.latitude = db::kNaN;
        pd.longitude = db::kNaN;
        break;
    case 1:
        pd.located_by = 1;
        // Quality below 4 gives reliability 2, 4 to 10 gives 1, and 11 or more gives 0, including
        // the default 255. A status above 5 leaves located_by and reliability as they were.
        pd.reliability = quality < 4 ? 2 : quality < 11 ? 1 : 0;
        break;
    case 2:
    case 3:
        pd.located_by = gps_status;
        pd.reliability = 3;
        break;
    case 4:
    case 5:
        pd.located_by = gps_status;
        pd.reliability = 5;
        break;
    default: break;
    }
}

}  // namespace

util::Result<db::PositionSource> parse_location_report(const parsers::jt808::Jt808Frame& frame) {
    auto& log = logger();
    const Bytes body = frame.body;
    const std::uint8_t* p = body.data();

    log.debug("MAC: {}", frame.mac);
    // The size checks follow reading order, so fields read before a truncation are still logged.
    if (body.size() < 4) return end_of_data();
    const std::uint32_t alarm = read_be32(p);
    log.debug("alarm: {:08x}", alarm);
    if (body.size() < 8) return end_of_data();
    const std::uint32_t status = read_be32(p + 4);
    log.debug("status: {:08x}", status);

    if (body.size() < 16) return end_of_data();
    const auto raw_latitude = static_cast<std::int32_t>(read_be32(p + 8));
    const auto raw_longitude = static_cast<std::int32_t>(read_be32(p + 12));
    // A zero on either axis is how the trackers say "no fix".
    double latitude = db::kNaN;
    double longitude = db::kNaN;
    if (raw_latitude != 0 && raw_longitude != 0) {
        // Signed micro-degrees: 39900000 gives 39.9, and negative values stay negative.
        latitude = raw_latitude / 1000000.0;
        longitude = raw_longitude / 1000000.0;
    }
    log.debug("latitude: {}, longitude: {}", Plain<double>{latitude}, Plain<double>{longitude});

    if (body.size() < 22) return end_of_data();
    log.debug("speed: {}", read_be16(p + 18));
    log.debug("angle: {}", read_be16(p + 20));

    if (body.size() < 28) return end_of_data();
    log.debug("date_str: {}", DateText{p + 22});
    auto ts = parse_device_time(p + 22);
    if (!ts) return std::move(ts).error();

    Items it;
    // Items start at byte 28, right after the six BCD time bytes at 22..27.
    if (auto items = read_items(body, 28, it, latitude, longitude); !items) return items.error();

    log.debug("miles: {}", it.miles);
    log.debug("battery: {}", it.battery);
    log.debug("vq_map_id: {}", OptionalId{it.vq_map_id});
    log.debug("lat_lon_angle: {}", FloatTriple{it.lat_lon_angle});
    log.debug("ble_id: {}", OptionalId{it.ble_id});
    log.debug("building_id: {}", it.building_id);
    log.debug("floor_id: {}", it.floor_id);
    log.debug("custom_data: {}", FloatList{it.custom_data});

    db::PositionSource source;
    db::PositionData& pd = source.pd;
    pd.mac = frame.mac;
    pd.ts = *ts;
    // Bit 0 of sos comes from alarm bit 0 and bit 1 from alarm bit 31, so alarm 0x80000001 gives
    // 3.
    pd.sos = static_cast<std::uint8_t>((alarm & 1u) | ((alarm >> 31) << 1));
    pd.battery = it.battery;
    pd.latitude = latitude;
    pd.longitude = longitude;
    pd.height = it.height;
    pd.custom_data = std::move(it.custom_data);

    // Modes 2, 3 and 5 take their fix from the satellite status. Modes 1 and 4 move the
    // coordinates into vq_pds and clear pd's. Any other mode, including 0 when no item set one,
    // keeps the coordinates and leaves located_by and reliability as PositionSource starts them.
    switch (it.positioning_mode) {
    case 2:
    case 3:
    case 5: satellite_fix(pd, it.gps_status, it.quality); break;
    case 1:
    case 4:
        // An engine fix: the coordinates belong to the engine's map, not to WGS-84.
        if (!std::isnan(latitude) && !std::isnan(longitude) && it.vq_map_id) {
            // Built only when both coordinates and a map id are present; otherwise an engine fix's
            // coordinates are dropped.
            source.vq_pds = std::vector<db::VqPositionData>{
                {.map_id = *it.vq_map_id,
                 .longitude = longitude,
                 .latitude = latitude,
                 .height = it.height,
                 .located_by = 34,
                 .reliability = 2},
            };
        }
        pd.latitude = db::kNaN;
        pd.longitude = db::kNaN;
        break;
    default: break;
    }
    // Runs after the mode switch, so coordinates already cleared simply stay NaN.
    range_check(pd);

    source.moving = it.moving;
    // Bit 3 of the status word gives the restarted flag.
    source.restarted = (status & (1u << 3)) != 0;
    source.rssi_beacons = std::move(it.rssi_beacons);
    return source;
}

util::Result<db::PositionSource> parse_7e_location(const parsers::tm7e::Tm7eFrame& frame, std::int64_t now_ms) {
    const Bytes data = frame.data;
    // p[20], the last field read, needs 21 bytes.
    if (data.size() < 21) return end_of_data();
    const std::uint8_t* p = data.data();

    db::PositionSource source;
    db::PositionData& pd = source.pd;
    pd.mac = frame.addr;
    pd.ts = now_ms;
    pd.battery = p[0];
    pd.sos = p[1] & 1u;
    // Signed micro-degrees plus a 16-bit fraction divided by 1e10, as in the 0xE1 item. Unlike the
    // 0x0200 report, zero is not read as "no fix".
    pd.latitude = static_cast<std::int32_t>(read_be32(p + 2)) * 0.000001 + read_be16(p + 14) / 10000000000.0;
    pd.longitude = static_cast<std::int32_t>(read_be32(p + 6)) * 0.000001 + read_be16(p + 16) / 10000000000.0;
    // A signed 16-bit value divided by ten, so 0xFFF6 gives -1.0.
    pd.height = static_cast<float>(static_cast<std::int16_t>(read_be16(p + 10))) / 10.0f;
    pd.located_by = p[20];
    // A located_by of 2 or more gives reliability 5; below that, reliability is 0.
    pd.reliability = p[20] >= 2 ? 5 : 0;
    range_check(pd);
    source.moving = true;
    return source;
}

util::Result<db::PositionSource> parse_7e_location(const parsers::tm7e::Tm7eFrame& frame) {
    using namespace std::chrono;
    // Milliseconds since the Unix epoch from the system clock, the same scale parse_device_time
    // returns.
    const auto now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return parse_7e_location(frame, now);
}

}  // namespace quorvex::kq4g
