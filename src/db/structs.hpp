#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "json/record.hpp"
#include "db/rssi_beacon.hpp"
#include "util/result.hpp"

// The records that the subsystems exchange: positions, position sources,
// results, history rows, and what is sent to devices and announced as events.
namespace quorvex::db {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();

// The position of one device at one time; also a row of the position_data table.
struct PositionData {
    std::uint64_t mac = 0;
    std::int64_t ts = 0;  // ms since the Unix epoch
    std::uint8_t located_by = 0;
    std::uint8_t reliability = 0;
    std::uint8_t sos = 0;
    std::uint8_t battery = 0;
    std::uint16_t area = 0;
    std::uint16_t fence = 0;
    double latitude = kNaN;  // NaN: no coordinate
    double longitude = kNaN;
    float height = kNaNf;
    float speed = kNaNf;
    std::vector<float> custom_data;
};

// A position that a positioning engine reported on one of its maps. Longitude
// comes first here, unlike in PositionData.
struct VqPositionData {
    std::uint16_t map_id = 0;
    double longitude = 0;
    double latitude = 0;
    float height = 0;
    std::uint8_t located_by = 0;
    std::uint8_t reliability = 0;
};

// One report of a device as the locator takes it.
struct PositionSource {
    PositionData pd;
    bool moving = false;
    std::optional<std::uint8_t> nops;
    std::optional<std::uint8_t> hdop;
    bool restarted = false;
    std::optional<std::vector<RssiBeacon>> rssi_beacons;
    std::optional<std::vector<VqPositionData>> vq_pds;
};

// One timed route point.
struct PositionPath {
    double latitude = 0;
    double longitude = 0;
    float height = 0;
    std::int64_t ts = 0;
};

// The latest position of a device as stored in Redis and sent on the event
// stream; in JSON the position's keys stand at the top level of the object.
struct PositionResult {
    PositionData pd;
    std::vector<PositionPath> via;
    std::int64_t updated_at = 0;
};

// One chunk of raw bytes as a device listener received it.
struct RawBinData {
    std::chrono::system_clock::time_point dt;
    std::string tag;
    std::vector<std::uint8_t> data;
};

// One height value reported by a height-datum station.
struct HeightDatumValue {
    std::uint64_t mac = 0;
    std::int64_t ts = 0;
    float height = 0;
};

// Bytes for one device, exactly as they go on the wire.
struct SendMessageItem {
    std::uint64_t mac = 0;
    std::vector<std::uint8_t> data;
};

// A text to publish on one MQTT topic.
struct SendMessageItemMqtt {
    std::string topic;
    std::string data;
};

// One request to send data to devices, one optional list per transport.
struct SendMessageParams {
    std::optional<std::vector<SendMessageItem>> tcp;
    std::optional<std::vector<SendMessageItem>> udp;
    std::optional<std::vector<SendMessageItemMqtt>> mqtt;
};

// One event: id 0 is a position event; other ids carry a six-character tag.
struct SendEventItem {
    std::uint64_t id = 0;
    std::vector<std::uint8_t> data;
};

// The id whose six low-order bytes spell `tag`, first character most significant.
constexpr std::uint64_t event_id(std::string_view tag) {
    std::uint64_t id = 0;
    for (char c : tag.substr(0, 6)) id = (id << 8) | static_cast<unsigned char>(c);
    return id;
}

// JSON and text forms.
util::Result<PositionData> read_position_data(std::string_view json);
util::Result<std::vector<PositionSource>> read_position_sources(std::string_view json);
util::Result<PositionResult> read_position_result(std::string_view json);
util::Result<SendMessageParams> read_send_message_params(std::string_view json);
util::Result<std::vector<SendMessageItem>> read_send_message_items(std::string_view json);
util::Result<SendEventItem> read_send_event_item(std::string_view json);

std::string write_position_data(const PositionData& pd);
void write_position_result(std::string& out, const PositionResult& result);
std::string write_position_result(const PositionResult& result);
std::string write_send_message_items(const std::vector<SendMessageItem>& items);
std::string write_send_event_item(const SendEventItem& item);

std::string debug_text(const PositionSource& source);
std::string debug_text(const PositionData& pd);
std::string debug_text(const VqPositionData& vq);

// JSON trees (keys in byte order, 32-bit floats widened) for redirect messages.
nlohmann::json to_tree(const std::vector<PositionData>& rows);
nlohmann::json to_tree(const std::vector<RawBinData>& rows);
nlohmann::json to_tree(const std::vector<HeightDatumValue>& rows);

}  // namespace quorvex::db

namespace quorvex::json {

template <>
struct Describe<db::PositionData> {
    static constexpr std::string_view name = "PositionData";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"mac", &db::PositionData::mac},
        Field{"ts", &db::PositionData::ts},
        Field{"located_by", &db::PositionData::located_by},
        Field{"reliability", &db::PositionData::reliability},
        Field{"sos", &db::PositionData::sos},
        Field{"battery", &db::PositionData::battery},
        Field{"area", &db::PositionData::area},
        Field{"fence", &db::PositionData::fence},
        Field{"latitude", &db::PositionData::latitude, null_is_nan},
        Field{"longitude", &db::PositionData::longitude, null_is_nan},
        Field{"height", &db::PositionData::height, null_is_nan},
        Field{"speed", &db::PositionData::speed, null_is_nan},
        // A null element reads as NaN so that a stored position written with a
        // non-finite value stays readable.
        Field{"custom_data", &db::PositionData::custom_data, null_is_empty | null_is_nan},
    };
};

template <>
struct Describe<db::VqPositionData> {
    static constexpr std::string_view name = "VqPositionData";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"map_id", &db::VqPositionData::map_id},
        Field{"longitude", &db::VqPositionData::longitude},
        Field{"latitude", &db::VqPositionData::latitude},
        Field{"height", &db::VqPositionData::height},
        Field{"located_by", &db::VqPositionData::located_by},
        Field{"reliability", &db::VqPositionData::reliability},
    };
};

template <>
struct Describe<db::PositionSource> {
    static constexpr std::string_view name = "PositionSource";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"pd", &db::PositionSource::pd},
        Field{"moving", &db::PositionSource::moving},
        Field{"nops", &db::PositionSource::nops},
        Field{"hdop", &db::PositionSource::hdop},
        Field{"restarted", &db::PositionSource::restarted},
        Field{"rssi_beacons", &db::PositionSource::rssi_beacons},
        Field{"vq_pds", &db::PositionSource::vq_pds},
    };
};

template <>
struct Describe<db::PositionPath> {
    static constexpr std::string_view name = "PositionPath";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        // null reads as NaN, so a stored result written with a non-finite
        // route point stays readable.
        Field{"latitude", &db::PositionPath::latitude, null_is_nan},
        Field{"longitude", &db::PositionPath::longitude, null_is_nan},
        Field{"height", &db::PositionPath::height, null_is_nan},
        Field{"ts", &db::PositionPath::ts},
    };
};

template <>
struct Describe<db::HeightDatumValue> {
    static constexpr std::string_view name = "HeightDatumValue";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"mac", &db::HeightDatumValue::mac},
        Field{"ts", &db::HeightDatumValue::ts},
        Field{"height", &db::HeightDatumValue::height},
    };
};

template <>
struct Describe<db::SendMessageItem> {
    static constexpr std::string_view name = "SendMessageItem";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"mac", &db::SendMessageItem::mac},
        Field{"data", &db::SendMessageItem::data},
    };
};

template <>
struct Describe<db::SendMessageItemMqtt> {
    static constexpr std::string_view name = "SendMessageItemMqtt";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"topic", &db::SendMessageItemMqtt::topic},
        Field{"data", &db::SendMessageItemMqtt::data},
    };
};

template <>
struct Describe<db::SendMessageParams> {
    static constexpr std::string_view name = "SendMessageParams";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"tcp", &db::SendMessageParams::tcp},
        Field{"udp", &db::SendMessageParams::udp},
        Field{"mqtt", &db::SendMessageParams::mqtt},
    };
};

template <>
struct Describe<db::SendEventItem> {
    static constexpr std::string_view name = "SendEventItem";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"id", &db::SendEventItem::id},
        Field{"data", &db::SendEventItem::data},
    };
};

}  // namespace quorvex::json
