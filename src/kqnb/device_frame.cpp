/*
 * Decodes one NB-IoT device frame, in tm7e framing, into either a position source, four custom
 * values or a result event. decode_nb_device_frame parses the frame and looks up its command in
 * kLayouts. Report modes go to decode_report, which reads fields at the layout's offsets. It reads
 * the time, battery and flags, then an optional height and satellite fix. It builds the engine
 * position into VqPositionData using reliability from the VQ tables, then reads the satellite
 * count and dilution and the RSSI beacons. Command 17 yields four little-endian floats, commands 6
 * and 12 yield JSON result events, and any other command is only logged.
 */
#include "kqnb/device_frame.hpp"

#include <bit>
#include <cmath>

#include <spdlog/logger.h>

#include "json/writer.hpp"
#include "kq4g/parse_0200.hpp"
#include "parsers/tm7e.hpp"
#include "util/big_endian.hpp"
#include "util/float_format.hpp"
#include "util/log.hpp"

namespace quorvex::kqnb {
namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr auto& logger = util::log::logger<"quorvex::kqnb::parse_7e">;

constexpr std::uint8_t kCustomValues = 17;
constexpr std::uint8_t kDeviceResult = 6;
constexpr std::uint8_t kOtaResult = 12;
constexpr std::uint8_t kEngineLocatedBy = 34;

// Where each report mode keeps its fields, as offsets into the frame's data
// (-1: the mode has no such field).
struct Layout {
    // The command byte that selects this layout.
    std::uint8_t mode;
    int height;        // signed 16-bit decimetres
    int satellite;     // latitude and longitude, then nothing: the status block is at `status`
    int status;        // G, longitude and latitude extensions, sd
    bool zero_is_none; // both raw satellite coordinates 0: no satellite fix
    bool strict_sd;    // G 1 graded 3/2/1 instead of 2/1/0
    bool engine;       // engine latitude and longitude at 8..16
    int quality_a;     // with quality_b: two bytes combined; alone: the single quality byte
    int quality_b;
    // Offset of the single map id byte.
    int map_id;
    int dilution;      // satellite count, then dilution
    int beacons;       // count byte
    // Minimum data size; each beacon entry adds 4 bytes.
    std::size_t fixed; // data bytes before the beacon entries (the whole report without beacons)
};

// For example, mode 8 reads the satellite coordinates at 8 to 15, the height at 16, the status
// block at 22 to 27 and the beacon count at 28. It needs 29 bytes, or 41 with three beacons.
constexpr Layout kLayouts[] = {
    // mode height sat status zero strict engine qa qb map dil beacons fixed
    {2, -1, -1, -1, false, false, false, -1, -1, -1, -1, 8, 9},
    {3, 16, 8, 22, true, true, false, -1, -1, -1, -1, -1, 28},
    {4, 16, -1, -1, false, false, true, 18, 19, 40, -1, -1, 41},
    {8, 16, 8, 22, true, false, false, -1, -1, -1, -1, 28, 29},
    {9, -1, -1, -1, false, false, true, 16, 17, 18, -1, 27, 28},
    {15, 17, -1, -1, false, false, true, 16, -1, 19, -1, 28, 29},
    {16, 8, -1, -1, false, false, false, -1, -1, -1, -1, 10, 11},
    {18, 17, 20, 28, false, false, true, 16, -1, 19, -1, 34, 35},
    {20, 17, 20, 28, false, false, true, 16, -1, 19, 34, 36, 37},
    {21, 17, -1, -1, false, false, true, 16, -1, 19, -1, 30, 31},
};

// Linear search; nullptr means the command is not a report mode.
const Layout* layout_of(std::uint8_t cmd) {
    for (const auto& layout : kLayouts) {
        if (layout.mode == cmd) return &layout;
    }
    return nullptr;
}

// Signed micro-degrees: a raw value of 116397128 gives 116.397128.
double degrees(const std::uint8_t* p) { return static_cast<std::int32_t>(util::read_be32(p)) / 1000000.0; }

// Little-endian, unlike the big-endian fields elsewhere in the frame.
float le_float(const std::uint8_t* p) {
    const std::uint32_t bits =
        (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
    return std::bit_cast<float>(bits);
}

// For example, g 1 with sd 5 gives 1, or 2 under strict grading. A g of 4 or more gives 5.
std::uint8_t satellite_reliability(std::uint8_t g, std::uint8_t sd, bool strict) {
    switch (g) {
    case 0: return 0;
    case 1:
        if (strict) return sd < 4 ? 3 : sd < 11 ? 2 : 1;
        return sd < 4 ? 2 : sd < 11 ? 1 : 0;
    case 2:
    case 3: return 3;
    default: return 5;
    }
}

std::optional<db::PositionSource> decode_report(const parsers::tm7e::Tm7eFrame& frame, const Layout& layout,
                                                const optimizer::VqTables* tables) {
    const Bytes d = frame.data;
    // The size is checked before any field is read; the offsets of every layout lie below its
    // `fixed`.
    if (d.size() < layout.fixed) return std::nullopt;
    std::size_t beacon_count = 0;
    if (layout.beacons >= 0) {
        beacon_count = d[layout.beacons];
        if (d.size() < layout.fixed + 4 * beacon_count) return std::nullopt;
    }
    // The first six data bytes are the BCD device time; a bad time drops the whole report.
    const auto ts = kq4g::parse_device_time(d.data());
    if (!ts) return std::nullopt;

    db::PositionSource source;
    db::PositionData& pd = source.pd;
    pd.mac = frame.addr;
    pd.ts = *ts;
    pd.battery = d[6];
    const std::uint8_t flags = d[7];
    // SOS is set when bit 0x40 is set or the low nibble equals 2.
    pd.sos = (flags & 0x40) != 0 || (flags & 0x0F) == 2 ? 1 : 0;
    source.moving = (flags & 0x10) == 0;
    // The height is read only when flag 0x80 is set: a raw 0xFFEC (-20) gives -2.0.
    if ((flags & 0x80) != 0 && layout.height >= 0) {
        pd.height = static_cast<float>(static_cast<std::int16_t>(util::read_be16(d.data() + layout.height))) / 10.0f;
    }

    if (layout.satellite >= 0) {
        // Status block layout: s[0] is g, s[1..2] the longitude extension, s[3..4] the latitude
        // extension and s[5] sd.
        const std::uint8_t* s = d.data() + layout.status;
        const std::int32_t raw_lat = static_cast<std::int32_t>(util::read_be32(d.data() + layout.satellite));
        const std::int32_t raw_lon = static_cast<std::int32_t>(util::read_be32(d.data() + layout.satellite + 4));
        double latitude = raw_lat / 1000000.0;
        double longitude = raw_lon / 1000000.0;
        // NaN survives the extension added below, so the no-fix marker stays.
        if (layout.zero_is_none && raw_lat == 0 && raw_lon == 0) {
            latitude = db::kNaN;
            longitude = db::kNaN;
        }
        // The extension counts units of 1e-10 degree: 5000 adds 0.0000005.
        latitude += util::read_be16(s + 3) / 10000000000.0;
        longitude += util::read_be16(s + 1) / 10000000000.0;
        const std::uint8_t g = s[0];
        const std::uint8_t sd = s[5];
        logger().debug("sd: {}", sd);
        pd.located_by = g;
        pd.reliability = satellite_reliability(g, sd, layout.strict_sd);
        // located_by and reliability are set even without a fix; coordinates only when g is
        // non-zero.
        if (g != 0) {
            pd.latitude = latitude;
            pd.longitude = longitude;
        }
    }

    if (layout.engine) {
        // Engine layouts keep their position at data bytes 8 to 15, whatever their satellite
        // offset.
        const double latitude = degrees(d.data() + 8);
        const double longitude = degrees(d.data() + 12);
        // A value of 255 on one side means that side is absent and the other is used alone.
        std::uint8_t quality = d[layout.quality_a];
        if (layout.quality_b >= 0) {
            const std::uint8_t a = d[layout.quality_a];
            const std::uint8_t b = d[layout.quality_b];
            // Widened before adding: 200 and 100 give 150, not a wrapped sum's half.
            quality = a == 255 ? b : b == 255 ? a : static_cast<std::uint8_t>((unsigned{a} + unsigned{b}) / 2);
        }
        const std::uint16_t map_id = d[layout.map_id];
        const bool in_range = std::fabs(latitude) <= 90.0 && std::fabs(longitude) <= 180.0;
        // Out-of-range engine coordinates are still reported, but with reliability 0.
        const std::uint8_t reliability = in_range ? optimizer::vq_reliability(tables, map_id, quality) : 0;
        source.vq_pds = make_vq_pds(longitude, latitude, pd.height, map_id, kEngineLocatedBy, reliability);
    }

    if (layout.dilution >= 0) {
        source.nops = d[layout.dilution];
        source.hdop = d[layout.dilution + 1];
    }

    if (beacon_count > 0) {
        std::vector<db::RssiBeacon> beacons;
        beacons.reserve(beacon_count);
        // Entries start right after the count byte. Each entry puts a big-endian value in bytes 0
        // and 1, byte 3 as is, and byte 2 read as signed.
        const std::uint8_t* p = d.data() + layout.beacons + 1;
        for (std::size_t k = 0; k < beacon_count; ++k, p += 4) {
            beacons.push_back({util::read_be16(p), p[3], static_cast<std::int8_t>(p[2])});
        }
        source.rssi_beacons = std::move(beacons);
    }

    // Written as a negated test so that NaN coordinates also fail it; they then end with
    // located_by 0.
    if (!(std::fabs(pd.longitude) <= 180.0 && std::fabs(pd.latitude) <= 90.0)) {
        pd.latitude = db::kNaN;
        pd.longitude = db::kNaN;
        pd.located_by = 0;
    }
    return source;
}

}  // namespace

std::vector<db::VqPositionData> make_vq_pds(double longitude, double latitude, float height, std::uint16_t map_id,
                                            std::uint8_t located_by, std::uint8_t reliability) {
    // Always a list of exactly one entry.
    return {db::VqPositionData{map_id, longitude, latitude, height, located_by, reliability}};
}

// An empty list gives "[]".
std::string custom_values_json(const std::vector<float>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out.push_back(',');
        util::append_json_number(out, values[i]);
    }
    out.push_back(']');
    return out;
}

NbFrameOutcome decode_nb_device_frame(std::span<const std::uint8_t> bytes, const optimizer::VqTables* tables) {
    NbFrameOutcome out;
    auto frame = parsers::tm7e::parse_tm7e(bytes);
    // An unparsable frame is logged and gives an empty outcome.
    if (!frame) {
        logger().error("{}", frame.error().message);
        return out;
    }
    if (const Layout* layout = layout_of(frame->cmd)) {
        // The source stays empty when the data is too short or its time is invalid.
        out.source = decode_report(*frame, *layout, tables);
        return out;
    }
    const Bytes d = frame->data;
    if (frame->cmd == kCustomValues) {
        // Needs 24 data bytes, with the floats at offsets 8, 12, 16 and 20; a shorter frame gives
        // nothing.
        if (d.size() >= 24) {
            out.custom = CustomValues{frame->addr, {le_float(&d[8]), le_float(&d[12]), le_float(&d[16]), le_float(&d[20])}};
        }
        return out;
    }
    logger().info("parse_7e_response: {}", frame->cmd);
    // Any other command is only logged.
    if (frame->cmd != kDeviceResult && frame->cmd != kOtaResult) return out;
    if (d.empty()) {
        logger().error("failed to fill whole buffer");
        return out;
    }
    // Builds {"mac":<addr>,"success":...}; success holds when the first data byte is 1.
    std::string text = "{\"mac\":";
    json::append_integer(text, std::uint64_t{frame->addr});
    text.append(d[0] == 1 ? ",\"success\":true}" : ",\"success\":false}");
    // Command 6 is tagged "kq2-dr" and command 12 "kq2-or".
    out.event = db::SendEventItem{db::event_id(frame->cmd == kDeviceResult ? "kq2-dr" : "kq2-or"),
                                  std::vector<std::uint8_t>(text.begin(), text.end())};
    return out;
}

}  // namespace quorvex::kqnb
