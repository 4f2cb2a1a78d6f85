/*
 * Plain coordinate value types with defaulted memberwise equality. Each is registered with the
 * JSON layer through a Describe specialisation that names it and maps each field name to its
 * member.
 */
#pragma once

#include "json/record.hpp"

namespace quorvex::db {

// WGS-84 degrees and metres; nothing checks ranges.
struct Position2d {
    double latitude = 0;
    double longitude = 0;
    // Defaulted equality compares the doubles exactly, so positions that differ only by rounding
    // are unequal.
    bool operator==(const Position2d&) const = default;
};

struct Position3d {
    double latitude = 0;
    double longitude = 0;
    double height = 0;
    bool operator==(const Position3d&) const = default;
};

struct Triangle3d {
    Position3d a, b, c;
    bool operator==(const Triangle3d&) const = default;
};

}  // namespace quorvex::db

namespace quorvex::json {

template <>
struct Describe<db::Position2d> {
    static constexpr std::string_view name = "Position2d";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"latitude", &db::Position2d::latitude},
        Field{"longitude", &db::Position2d::longitude},
    };
};

template <>
struct Describe<db::Position3d> {
    static constexpr std::string_view name = "Position3d";
    static constexpr Shape shape = Shape::object_or_array;
    static constexpr auto fields = std::tuple{
        Field{"latitude", &db::Position3d::latitude},
        Field{"longitude", &db::Position3d::longitude},
        Field{"height", &db::Position3d::height},
    };
};

template <>
struct Describe<db::Triangle3d> {
    static constexpr std::string_view name = "Triangle3d";
    // Fields are named "0" to "2" by position, and the shape is tuple rather than the
    // object_or_array the positions use.
    static constexpr Shape shape = Shape::tuple;
    static constexpr auto fields = std::tuple{
        Field{"0", &db::Triangle3d::a},
        Field{"1", &db::Triangle3d::b},
        Field{"2", &db::Triangle3d::c},
    };
};

}  // namespace quorvex::json
