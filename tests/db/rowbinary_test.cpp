// RowBinary rows as ClickHouse reads and writes them: little-endian numbers,
// LEB128 lengths before strings and arrays, DateTime64(3) as milliseconds.
#include "db/rowbinary.hpp"

#include <chrono>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "parsers/frames.hpp"

namespace quorvex::db {
namespace {

using namespace std::chrono;
using test::hex;

// Turns a hex listing into the same kind of byte string append_row produces, so each expectation
// compares as one whole string; the listings keep spaces between byte groups for reading.
std::string bytes(std::string_view text) {
    const auto raw = hex(text);
    return std::string(raw.begin(), raw.end());
}

// Appends one row to an empty buffer, so the result is exactly that row's bytes; append_row only
// adds to the end of its buffer, which is what lets a later test put several rows into one buffer.
template <class Row>
std::string encode(const Row& row) {
    std::string out;
    append_row(out, row);
    return out;
}

// Builds a frame at an offset from the epoch; duration_cast to the clock's own tick truncates
// toward zero, so the whole-millisecond flooring checked below is done by the encoder, not here.
RawBinData raw_at(nanoseconds since_epoch, std::string tag, std::vector<std::uint8_t> data) {
    return RawBinData{system_clock::time_point(duration_cast<system_clock::duration>(since_epoch)), std::move(tag),
                      std::move(data)};
}

// Multi-byte numbers go lowest byte first: mac 0x0102030405060708 becomes 08 07 … 01 and area
// 0x1234 becomes 34 12. The array starts with its count, 2, as one LEB128 byte, then each Float32,
// 1.0f being 00 00 80 3f.
TEST(RowBinary, PositionRowIsItsThirteenColumnsInOrder) {
    PositionData pd;
    pd.mac = 0x0102030405060708;
    pd.ts = 1700000000123;
    pd.located_by = 1;
    pd.reliability = 2;
    pd.sos = 0;
    pd.battery = 99;
    pd.area = 0x1234;
    pd.fence = 0xABCD;
    pd.latitude = 22.5;
    pd.longitude = 113.25;
    pd.height = 1.5f;
    pd.speed = 0.0f;
    pd.custom_data = {1.0f, -2.5f};
    EXPECT_EQ(encode(pd), bytes("08 07 06 05 04 03 02 01"        // mac UInt64
                                "7b 68 e5 cf 8b 01 00 00"        // ts Int64
                                "01 02 00 63"                    // located_by, reliability, sos, battery
                                "34 12 cd ab"                    // area, fence UInt16
                                "00 00 00 00 00 80 36 40"        // latitude Float64
                                "00 00 00 00 00 50 5c 40"        // longitude Float64
                                "00 00 c0 3f 00 00 00 00"        // height, speed Float32
                                "02 00 00 80 3f 00 00 20 c0"));  // custom_data Array(Float32)
}

// In the first case dt 123 ms is 7b plus seven zeros, the tag "UDP 1" is its length 05 then five
// bytes, and the data is 03 then three bytes. An empty tag and empty data still cost one length
// byte each, giving ten bytes.
TEST(RowBinary, RawAndHeightRows) {
    const struct {
        const char* what;
        std::string encoded;
        std::string expected;
    } cases[] = {
        {"raw frame", encode(raw_at(milliseconds(123), "UDP 1", {0x7E, 0x00, 0xFF})),
         bytes("7b 00 00 00 00 00 00 00  05 55 44 50 20 31  03 7e 00 ff")},
        {"raw frame without bytes", encode(raw_at(milliseconds(0), "", {})), bytes("00 00 00 00 00 00 00 00  00  00")},
        {"height value", encode(HeightDatumValue{42, 500, 1.5f}),
         bytes("2a 00 00 00 00 00 00 00  f4 01 00 00 00 00 00 00  00 00 c0 3f")},
        // Not-a-number and infinities go as they are held; only the JSON form writes null.
        {"non-finite height", encode(HeightDatumValue{1, 2, std::nanf("")}),
         bytes("01 00 00 00 00 00 00 00  02 00 00 00 00 00 00 00  00 00 c0 7f")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.encoded, c.expected);
    }
}

TEST(RowBinary, ReceptionTimeKeepsWholeMillisecondsOnly) {
    const struct {
        nanoseconds since_epoch;
        std::int64_t ms;
    } cases[] = {
        {nanoseconds(123456789), 123},  // cut off, not rounded
        {nanoseconds(999999999), 999},
        {nanoseconds(1'700'000'000'123'999'999), 1'700'000'000'123},
        {nanoseconds(-500000), -1},  // half a millisecond before the epoch is in its last millisecond
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.since_epoch.count());
        const std::string encoded = encode(raw_at(c.since_epoch, "", {}));
        // dt is the row's first column, so the millisecond count is the buffer's first eight
        // bytes; memcpy copies them out without an aligned read.
        std::int64_t ms = 0;
        std::memcpy(&ms, encoded.data(), sizeof ms);
        EXPECT_EQ(ms, c.ms);
    }
}

// A 300-byte tag needs two length bytes: the low seven bits of 300 are 0x2c, sent with the
// continuation bit as 0xac, and 300 >> 7 = 2 follows as 0x02.
TEST(RowBinary, LengthsAreLeb128) {
    const std::string tag(300, 'x');
    const std::string encoded = encode(raw_at(milliseconds(0), tag, {}));
    EXPECT_EQ(encoded.substr(8, 2), bytes("ac 02"));
    // 8 bytes of dt, 2 of length, 300 of tag, and one zero byte for the empty data's length.
    EXPECT_EQ(encoded.size(), 8u + 2u + 300u + 1u);
}

// Each statement lists the columns in the order append_row writes them; ClickHouse assigns
// RowBinary values by this list, so a different order would put values into the wrong columns.
TEST(RowBinary, StatementsNameTheColumnsInTableOrder) {
    EXPECT_EQ(insert_statement<RawBinData>("raw_bin_data"),
              "INSERT INTO raw_bin_data(`dt`,`tag`,`data`) FORMAT RowBinary");
    EXPECT_EQ(insert_statement<PositionData>("position_data"),
              "INSERT INTO position_data(`mac`,`ts`,`located_by`,`reliability`,`sos`,`battery`,`area`,`fence`,"
              "`latitude`,`longitude`,`height`,`speed`,`custom_data`) FORMAT RowBinary");
    EXPECT_EQ(insert_statement<HeightDatumValue>("height_datums"),
              "INSERT INTO height_datums(`mac`,`ts`,`height`) FORMAT RowBinary");
    // The history query reads longitude before latitude.
    EXPECT_EQ(column_list<HistoryItem>(),
              "`ts`,`longitude`,`latitude`,`height`,`located_by`,`battery`,`sos`,`custom_data`");
}

// Two rows appended back to back must come out as the same two values, including -0.0, an empty
// array and a three-element one; an empty reply is zero rows, not an error.
TEST(RowBinary, RowsReadBackAsWritten) {
    std::string encoded;
    const std::vector<HistoryItem> rows = {
        {1700000000000, 113.5, 22.25, 3.5f, 1, 80, 0, {}},
        {1700000000500, -0.0, 90.0, -1.25f, 34, 0, 1, {0.5f, 7.0f, -3.0f}},
    };
    for (const auto& row : rows) append_row(encoded, row);
    auto read = read_rows<HistoryItem>(encoded);
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_EQ(*read, rows);
    auto none = read_rows<HistoryItem>("");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(RowBinary, ShortOrHostileRepliesAreErrorsNotReads) {
    std::string one;
    append_row(one, HistoryItem{1, 2, 3, 4, 5, 6, 7, {8.0f}});
    // The first five bytes end inside ts, the first column. A full row plus all but the last byte
    // of a second stops in row 2's last Float32. The last five bytes of a row are the array's
    // one-byte count and its one Float32; replacing them with a nine-byte LEB128 length gives a
    // count near 2^63, and eleven bytes that all carry the continuation bit give a length that
    // never ends.
    const struct {
        const char* what;
        std::string reply;
        const char* error;
    } cases[] = {
        {"cut inside a number", one.substr(0, 5), "RowBinary reply ends inside column `ts` of row 1"},
        {"cut inside the array", one + one.substr(0, one.size() - 1),
         "RowBinary reply ends inside column `custom_data` of row 2"},
        // A length far beyond the reply must not reserve memory for it.
        {"array length beyond the reply", one.substr(0, one.size() - 5) + bytes("ff ff ff ff ff ff ff ff 7f"),
         "RowBinary reply ends inside column `custom_data` of row 1"},
        {"unterminated length", one.substr(0, one.size() - 5) + bytes("ff ff ff ff ff ff ff ff ff ff ff"),
         "RowBinary reply ends inside column `custom_data` of row 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto read = read_rows<HistoryItem>(c.reply);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message, c.error);
    }
    std::string raw;
    append_row(raw, raw_at(milliseconds(5), "peer", {1, 2}));
    // Byte 8 is the tag's length, first 4 for "peer"; after it stand only the four tag bytes, one
    // data length byte and two data bytes, seven in all.
    raw[8] = '\x7f';  // a tag of 127 bytes, in a reply that holds 7 more
    auto read = read_rows<RawBinData>(raw);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "RowBinary reply ends inside column `tag` of row 1");
}

}  // namespace
}  // namespace quorvex::db
