#pragma once

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/history.hpp"
#include "db/structs.hpp"
#include "util/result.hpp"

// ClickHouse's RowBinary format for the history rows: the columns of every row
// type are described once, in table order, and one encoder and one decoder walk
// that description. Pure code: no I/O, no clock.
namespace quorvex::db {

static_assert(std::endian::native == std::endian::little, "RowBinary is little-endian; so must the host be");

template <class Row, class Member>
struct Column {
    std::string_view name;
    Member Row::*member;
};
template <class Row, class Member>
Column(const char*, Member Row::*) -> Column<Row, Member>;

// Specialised for every row type exchanged with ClickHouse: `columns` lists
// the table's columns in order. Supported member types: the fixed-width
// integers, float, double (as the ClickHouse types of the same width),
// std::string (String), std::vector of those numbers (Array(...)) and
// system_clock time points (DateTime64(3), milliseconds).
template <class Row>
struct RowColumns;

template <>
struct RowColumns<RawBinData> {
    static constexpr auto columns = std::tuple{
        Column{"dt", &RawBinData::dt},
        Column{"tag", &RawBinData::tag},
        Column{"data", &RawBinData::data},
    };
};

template <>
struct RowColumns<PositionData> {
    static constexpr auto columns = std::tuple{
        Column{"mac", &PositionData::mac},
        Column{"ts", &PositionData::ts},
        Column{"located_by", &PositionData::located_by},
        Column{"reliability", &PositionData::reliability},
        Column{"sos", &PositionData::sos},
        Column{"battery", &PositionData::battery},
        Column{"area", &PositionData::area},
        Column{"fence", &PositionData::fence},
        Column{"latitude", &PositionData::latitude},
        Column{"longitude", &PositionData::longitude},
        Column{"height", &PositionData::height},
        Column{"speed", &PositionData::speed},
        Column{"custom_data", &PositionData::custom_data},
    };
};

template <>
struct RowColumns<HeightDatumValue> {
    static constexpr auto columns = std::tuple{
        Column{"mac", &HeightDatumValue::mac},
        Column{"ts", &HeightDatumValue::ts},
        Column{"height", &HeightDatumValue::height},
    };
};

template <>
struct RowColumns<HistoryItem> {
    static constexpr auto columns = std::tuple{
        Column{"ts", &HistoryItem::ts},
        Column{"longitude", &HistoryItem::longitude},
        Column{"latitude", &HistoryItem::latitude},
        Column{"height", &HistoryItem::height},
        Column{"located_by", &HistoryItem::located_by},
        Column{"battery", &HistoryItem::battery},
        Column{"sos", &HistoryItem::sos},
        Column{"custom_data", &HistoryItem::custom_data},
    };
};

namespace rowbinary {

template <class T>
concept number = std::is_arithmetic_v<T> && !std::is_same_v<T, bool>;

template <class T>
struct is_vector : std::false_type {};
template <class T, class A>
struct is_vector<std::vector<T, A>> : std::true_type {};

using TimePoint = std::chrono::system_clock::time_point;

inline void append_varint(std::string& out, std::uint64_t value) {
    while (value >= 0x80) {
        out.push_back(static_cast<char>((value & 0x7F) | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<char>(value));
}

template <number T>
void append_number(std::string& out, T value) {
    char bytes[sizeof(T)];
    std::memcpy(bytes, &value, sizeof(T));
    out.append(bytes, sizeof(T));
}

template <class T>
void append_value(std::string& out, const T& value) {
    if constexpr (number<T>) {
        append_number(out, value);
    } else if constexpr (std::is_same_v<T, TimePoint>) {
        // Milliseconds, rounded towards the past as in the JSON form: the digits
        // below the millisecond are cut off, never rounded up.
        append_number(out, std::chrono::floor<std::chrono::milliseconds>(value.time_since_epoch()).count());
    } else if constexpr (std::is_same_v<T, std::string>) {
        append_varint(out, value.size());
        out.append(value);
    } else if constexpr (is_vector<T>::value) {
        static_assert(number<typename T::value_type>, "arrays of numbers only");
        append_varint(out, value.size());
        if (!value.empty()) {
            out.append(reinterpret_cast<const char*>(value.data()), value.size() * sizeof(typename T::value_type));
        }
    } else {
        static_assert(sizeof(T) == 0, "no RowBinary form for this type");
    }
}

// Reads values off the front of a RowBinary text; every read checks the bytes
// left, so a short or hostile reply never reads past its end nor reserves
// more than it holds.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    bool at_end() const { return pos_ == bytes_.size(); }

    template <class T>
    bool read(T& value) {
        if constexpr (number<T>) {
            if (bytes_.size() - pos_ < sizeof(T)) return false;
            std::memcpy(&value, bytes_.data() + pos_, sizeof(T));
            pos_ += sizeof(T);
            return true;
        } else if constexpr (std::is_same_v<T, TimePoint>) {
            std::int64_t ms = 0;
            if (!read(ms)) return false;
            // DateTime64(3) reaches further than the clock's nanoseconds; the far ends saturate.
            constexpr std::int64_t limit =
                std::chrono::duration_cast<std::chrono::milliseconds>(TimePoint::duration::max()).count();
            value = TimePoint(std::chrono::milliseconds(std::clamp(ms, -limit, limit)));
            return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
            std::uint64_t size = 0;
            if (!read_varint(size) || size > bytes_.size() - pos_) return false;
            value.assign(bytes_.data() + pos_, size);
            pos_ += size;
            return true;
        } else if constexpr (is_vector<T>::value) {
            using E = typename T::value_type;
            std::uint64_t count = 0;
            if (!read_varint(count) || count > (bytes_.size() - pos_) / sizeof(E)) return false;
            value.resize(count);
            if (count > 0) std::memcpy(value.data(), bytes_.data() + pos_, count * sizeof(E));
            pos_ += count * sizeof(E);
            return true;
        } else {
            static_assert(sizeof(T) == 0, "no RowBinary form for this type");
        }
    }

private:
    bool read_varint(std::uint64_t& value) {
        value = 0;
        for (unsigned shift = 0; shift < 64; shift += 7) {
            if (pos_ == bytes_.size()) return false;
            const auto byte = static_cast<std::uint8_t>(bytes_[pos_++]);
            value |= std::uint64_t{byte & 0x7Fu} << shift;
            if (!(byte & 0x80)) return true;
        }
        return false;
    }

    std::string_view bytes_;
    std::size_t pos_ = 0;
};

}  // namespace rowbinary

template <class Row, class F>
constexpr void each_column(F&& f) {
    std::apply([&](const auto&... column) { (f(column), ...); }, RowColumns<Row>::columns);
}

// The column list as statements name it: each name in backquotes, joined by ",".
template <class Row>
std::string column_list() {
    std::string out;
    each_column<Row>([&](const auto& column) {
        if (!out.empty()) out.push_back(',');
        out.push_back('`');
        out.append(column.name);
        out.push_back('`');
    });
    return out;
}

template <class Row>
std::string insert_statement(std::string_view table) {
    std::string out = "INSERT INTO ";
    out.append(table);
    out.push_back('(');
    out.append(column_list<Row>());
    out.append(") FORMAT RowBinary");
    return out;
}

// Appends one row: its fields in column order, with no separators.
template <class Row>
void append_row(std::string& out, const Row& row) {
    each_column<Row>([&](const auto& column) { rowbinary::append_value(out, row.*(column.member)); });
}

// Reads a whole reply of rows; an incomplete last row is an error.
template <class Row>
util::Result<std::vector<Row>> read_rows(std::string_view bytes) {
    rowbinary::Reader reader(bytes);
    std::vector<Row> rows;
    while (!reader.at_end()) {
        Row row{};
        std::string_view failed;
        each_column<Row>([&](const auto& column) {
            if (failed.empty() && !reader.read(row.*(column.member))) failed = column.name;
        });
        if (!failed.empty()) {
            return util::make_error("RowBinary reply ends inside column `" + std::string(failed) + "` of row " +
                                    std::to_string(rows.size() + 1));
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace quorvex::db
