#pragma once

#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/record.hpp"

namespace quorvex::db {

// One row of the position history as the history route reads it back from
// position_data. Longitude comes before latitude here, the reverse of
// PositionData.
struct HistoryItem {
    std::int64_t ts = 0;
    double longitude = 0;
    double latitude = 0;
    float height = 0;
    std::uint8_t located_by = 0;
    std::uint8_t battery = 0;
    std::uint8_t sos = 0;
    std::vector<float> custom_data;
    bool operator==(const HistoryItem&) const = default;
};

}  // namespace quorvex::db

namespace quorvex::json {

template <>
struct Describe<db::HistoryItem> {
    static constexpr std::string_view name = "HistoryItem";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"ts", &db::HistoryItem::ts},
        Field{"longitude", &db::HistoryItem::longitude},
        Field{"latitude", &db::HistoryItem::latitude},
        Field{"height", &db::HistoryItem::height},
        Field{"located_by", &db::HistoryItem::located_by},
        Field{"battery", &db::HistoryItem::battery},
        Field{"sos", &db::HistoryItem::sos},
        Field{"custom_data", &db::HistoryItem::custom_data},
    };
};

}  // namespace quorvex::json
