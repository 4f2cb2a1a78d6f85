#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

#include "parsers/tm7e.hpp"
#include "util/text.hpp"

// Device frames as the NB-IoT gateways relay them, built field by field.
namespace quorvex::kqnb::frames {

using Bytes = std::vector<std::uint8_t>;

// 2025-06-15 12:30:45 in the devices' zone (+08:00).
inline constexpr std::int64_t kReportTs = 1749961845000;

inline void put16(Bytes& b, std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
}
inline void put32(Bytes& b, std::int32_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
inline void put(Bytes& b, std::initializer_list<std::uint8_t> bytes) { b.insert(b.end(), bytes); }
inline void zeros(Bytes& b, std::size_t n) { b.insert(b.end(), n, 0); }

// Time, battery and flags.
inline Bytes head(std::uint8_t flags = 0, std::uint8_t battery = 80) {
    Bytes b{0x25, 0x06, 0x15, 0x12, 0x30, 0x45, battery, flags};
    return b;
}

// G, longitude extension, latitude extension, sd.
inline void status(Bytes& b, std::uint8_t g, std::uint16_t lon_ext, std::uint16_t lat_ext, std::uint8_t sd) {
    b.push_back(g);
    put16(b, lon_ext);
    put16(b, lat_ext);
    b.push_back(sd);
}

struct Beacon {
    std::uint16_t id;
    std::int8_t rssi;
    std::uint8_t battery;
};

inline void beacons(Bytes& b, const std::vector<Beacon>& list) {
    b.push_back(static_cast<std::uint8_t>(list.size()));
    for (const auto& beacon : list) {
        put16(b, beacon.id);
        b.push_back(static_cast<std::uint8_t>(beacon.rssi));
        b.push_back(beacon.battery);
    }
}

// Mode 3: satellite fix in millionths, height in decimetres.
inline Bytes mode3(std::int32_t lat, std::int32_t lon, std::uint8_t g, std::uint8_t sd, std::uint8_t flags = 0,
                   std::int16_t height_dm = 0, std::uint16_t lon_ext = 0, std::uint16_t lat_ext = 0) {
    Bytes b = head(flags);
    put32(b, lat);
    put32(b, lon);
    put16(b, static_cast<std::uint16_t>(height_dm));
    zeros(b, 4);
    status(b, g, lon_ext, lat_ext, sd);
    return b;
}

// Mode 4: engine fix with two quality bytes and a map id.
inline Bytes mode4(std::int32_t lat, std::int32_t lon, std::uint8_t a, std::uint8_t q_b, std::uint8_t map_id,
                   std::uint8_t flags = 0, std::int16_t height_dm = 0) {
    Bytes b = head(flags);
    put32(b, lat);
    put32(b, lon);
    put16(b, static_cast<std::uint16_t>(height_dm));
    b.push_back(a);
    b.push_back(q_b);
    zeros(b, 20);
    b.push_back(map_id);
    return b;
}

// The tm7e frame of a device: command byte, then the data.
inline Bytes frame(std::uint8_t cmd, const Bytes& data, std::uint32_t addr = 258, std::uint8_t kind = 2) {
    Bytes payload{cmd};
    payload.insert(payload.end(), data.begin(), data.end());
    return parsers::tm7e::generate_tm7e(kind, addr, payload);
}

inline std::string hex(const Bytes& bytes) {
    std::string out;
    for (auto byte : bytes) util::append_hex_byte(out, byte);
    return out;
}

}  // namespace quorvex::kqnb::frames
