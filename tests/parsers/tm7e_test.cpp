#include "parsers/tm7e.hpp"

#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "parsers/frames.hpp"

namespace quorvex::parsers::tm7e {
namespace {

using test::hex;
using test::to_hex;

struct DecodeCase {
    const char* name;
    const char* buffer;
    // Expected frame, or the error text when `error` is set.
    std::uint8_t kind;
    std::uint32_t addr;
    std::uint8_t cmd;
    const char* data;
    std::uint16_t length;
    const char* error = nullptr;
};

const DecodeCase kDecodeCases[] = {
    {"shortest frame", "7E 00 08 02 00 01 07 90", 2, 1, 7, "", 8},
    {"kind 5 has a 3-byte address", "7E 00 09 05 FF FF FF 13 9C", 5, 0xFFFFFF, 0x13, "", 9},
    {"location kind keeps 2 bytes", "7E 00 08 80 01 02 01 0A", 0x80, 0x0102, 1, "", 8},
    {"data may hold 0x7E", "7E 00 0A 02 23 45 07 7E 01 78", 2, 0x2345, 7, "7E 01", 10},
    {"only the first L bytes", "7E 00 08 02 00 01 07 90 7E 00 08 AA", 2, 1, 7, "", 8},
    {"fewer than 8 bytes", "7E 00 08 02 00 01 07", 0, 0, 0, "", 0, "invalid tm7e packet"},
    {"no 0x7E at the head", "7F 00 08 02 00 01 07 91", 0, 0, 0, "", 0, "invalid tm7e packet"},
    {"length 0", "7E 00 00 02 00 01 07 90", 0, 0, 0, "", 0, "invalid tm7e packet"},
    {"frame still arriving", "7E 00 10 02 00 01 07 90", 0, 0, 0, "", 0, "invalid tm7e packet"},
    {"wrong sum", "7E 00 08 02 00 01 07 91", 0, 0, 0, "", 0, "crc check failed"},
    {"length 7 with a right sum", "7E 00 07 02 00 01 88 00", 0, 0, 0, "", 0, "invalid tm7e packet"},
    {"kind 5 with length 8", "7E 00 08 05 FF FF FF 88", 0, 0, 0, "", 0, "invalid tm7e packet"},
};

TEST(Tm7eDecode, Table) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        const auto buffer = hex(c.buffer);
        const auto frame = parse_tm7e(buffer);
        if (c.error) {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(frame) << frame.error().message;
        EXPECT_EQ(frame->kind, c.kind);
        EXPECT_EQ(frame->addr, c.addr);
        EXPECT_EQ(frame->cmd, c.cmd);
        EXPECT_EQ(to_hex(frame->data), c.data);
        EXPECT_EQ(frame->length, c.length);
        // The payload is the command byte followed by the data, viewed in place.
        ASSERT_EQ(frame->payload.size(), frame->data.size() + 1);
        EXPECT_EQ(frame->payload[0], c.cmd);
        EXPECT_EQ(frame->payload.data(), buffer.data() + (c.kind == 5 ? 7 : 6));
    }
}

struct EncodeCase {
    std::uint8_t kind;
    std::uint32_t addr;
    const char* payload;
    const char* frame;
};

const EncodeCase kEncodeCases[] = {
    {2, 1, "07", "7E 00 08 02 00 01 07 90"},
    {5, 0xFFFFFF, "13", "7E 00 09 05 FF FF FF 13 9C"},
    {2, 0x12345, "07 7E 01", "7E 00 0A 02 23 45 07 7E 01 78"},  // address cut to 16 bits
    {5, 0x1234567, "13 AA", "7E 00 0A 05 23 45 67 13 AA 19"},   // address cut to 24 bits
};

TEST(Tm7eEncode, Table) {
    for (const auto& c : kEncodeCases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(to_hex(generate_tm7e(c.kind, c.addr, hex(c.payload))), c.frame);
    }
}

TEST(Tm7eEncode, LargestPayloadRoundTripsAndLongerIsRefused) {
    for (std::uint8_t kind : {std::uint8_t{2}, std::uint8_t{5}}) {
        const std::size_t largest = kind == 5 ? 65527 : 65528;
        std::vector<std::uint8_t> payload(largest, 0x7E);
        const auto bytes = generate_tm7e(kind, 0xABCDEF, payload);
        ASSERT_EQ(bytes.size(), 0xFFFFu);
        const auto frame = parse_tm7e(bytes);
        ASSERT_TRUE(frame) << frame.error().message;
        EXPECT_EQ(frame->length, 0xFFFF);
        EXPECT_EQ(frame->data.size(), largest - 1);
        EXPECT_EQ(frame->addr, kind == 5 ? 0xABCDEFu : 0xCDEFu);

        payload.push_back(0);
        EXPECT_THROW((void)generate_tm7e(kind, 1, payload), std::length_error);
    }
}

}  // namespace
}  // namespace quorvex::parsers::tm7e
