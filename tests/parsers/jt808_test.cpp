#include <gtest/gtest.h>

#include "parsers/frames.hpp"
#include "parsers/jt808/generate_808.hpp"
#include "parsers/jt808/parse_808.hpp"

namespace quorvex::parsers::jt808 {
namespace {

using test::hex;
using test::to_hex;

struct DecodeCase {
    const char* name;
    const char* wire;
    std::uint16_t msg_id;
    std::uint64_t mac;
    std::uint16_t serial;
    const char* body;
    const char* error = nullptr;
};

const DecodeCase kDecodeCases[] = {
    {"empty body", "7E 00 02 00 00 00 00 00 00 01 23 00 01 21 7E", 0x0002, 123, 1, ""},
    {"escaped header and body", "7E 02 00 00 03 00 00 00 00 01 23 7D 02 7D 01 7D 02 7D 01 01 22 7E", 0x0200, 123,
     0x7E7D, "7E 7D 01"},
    {"any byte after 0x7D is taken", "7E 00 02 00 01 00 00 00 00 01 23 00 01 7D 03 5F 7E", 0x0002, 123, 1, "7F"},
    {"later escape resolved first", "7E 00 02 00 01 00 00 00 00 01 23 00 01 7D 7D 01 D9 7E", 0x0002, 123, 1, "F9"},
    {"leading BCD digit kept", "7E 00 02 00 00 01 00 00 00 00 00 00 09 0A 7E", 0x0002, 10000000000, 9, ""},
    {"closing byte is not checked", "7E 00 02 00 00 00 00 00 00 01 23 00 01 21 00", 0x0002, 123, 1, ""},
    {"short 0x0001 body still decodes", "7E 00 01 00 02 00 00 00 00 01 23 00 05 00 07 23 7E", 0x0001, 123, 5, "00 07"},
    {"empty input", "", 0, 0, 0, "", "invalid 808 data"},
    {"no opening 0x7E", "00 02 00 00 00 00 00 00 01 23 00 01 21 7E", 0, 0, 0, "", "invalid 808 data"},
    {"ends on an escape", "7E 00 02 00 00 00 00 00 00 01 23 00 01 21 7D", 0, 0, 0, "", "invalid 808 data"},
    {"no room for a check code", "7E 7E", 0, 0, 0, "", "Failed to pop xor from bytes"},
    {"wrong check code", "7E 00 02 00 00 00 00 00 00 01 23 00 01 20 7E", 0, 0, 0, "", "check xor failed 21 != 20"},
    {"nine header bytes", "7E 00 02 00 00 00 00 00 00 01 03 7E", 0, 0, 0, "", "failed to fill whole buffer"},
    {"BCD nibble above 9", "7E 00 02 00 00 00 00 00 00 01 2A 00 01 28 7E", 0, 0, 0, "",
     "invalid digit found in string"},
    {"serial missing", "7E 00 02 00 00 00 00 00 00 01 23 20 7E", 0, 0, 0, "", "failed to fill whole buffer"},
    {"serial cut short", "7E 00 02 00 00 00 00 00 00 01 23 00 20 7E", 0, 0, 0, "", "failed to fill whole buffer"},
};

TEST(Jt808Decode, Table) {
    for (const auto& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        const auto frame = parse_frame_808(hex(c.wire));
        if (c.error) {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().message, c.error);
            continue;
        }
        ASSERT_TRUE(frame) << frame.error().message;
        EXPECT_EQ(frame->msg_id, c.msg_id);
        EXPECT_EQ(frame->mac, c.mac);
        EXPECT_EQ(frame->serial, c.serial);
        EXPECT_EQ(to_hex(frame->body), c.body);
    }
}

struct EncodeCase {
    std::uint64_t mac;
    std::uint16_t msg_id;
    std::uint16_t attributes;
    std::uint16_t serial;
    const char* body;
    const char* wire;  // or the error text
    bool fails = false;
};

const EncodeCase kEncodeCases[] = {
    {123, 0x0200, 3, 0x7E7D, "7E 7D 01", "7E 02 00 00 03 00 00 00 00 01 23 7D 02 7D 01 7D 02 7D 01 01 22 7E"},
    {123, 0x0002, 1, 1, "5E", "7E 00 02 00 01 00 00 00 00 01 23 00 01 5E 7D 02 7E"},  // check code 0x7E
    {123, 0x0002, 1, 1, "5D", "7E 00 02 00 01 00 00 00 00 01 23 00 01 5D 7D 01 7E"},  // check code 0x7D
    {10000000000, 0x0002, 0, 1, "", "7E 00 02 00 00 01 00 00 00 00 00 00 01 02 7E"},
    // 13 to 16 digits lose their leading digits; more are refused.
    {1234567890123, 0x0002, 0, 1, "", "7E 00 02 00 00 23 45 67 89 01 23 00 01 A9 7E"},
    {9999999999999999, 0x0002, 0, 1, "", "7E 00 02 00 00 99 99 99 99 99 99 00 01 03 7E"},
    {10000000000000000, 0x0002, 0, 1, "", "number too large to fit in target type", true},
    {UINT64_MAX, 0x0002, 0, 1, "", "number too large to fit in target type", true},
};

TEST(Jt808Encode, Table) {
    for (const auto& c : kEncodeCases) {
        SCOPED_TRACE(c.wire);
        const auto frame = build_frame_808(c.mac, c.msg_id, c.attributes, c.serial, hex(c.body));
        if (c.fails) {
            ASSERT_FALSE(frame);
            EXPECT_EQ(frame.error().message, c.wire);
            continue;
        }
        ASSERT_TRUE(frame) << frame.error().message;
        EXPECT_EQ(to_hex(*frame), c.wire);
    }
}

TEST(Jt808Encode, DecoderReadsBackEveryByteValue) {
    std::vector<std::uint8_t> body(256);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<std::uint8_t>(i);
    for (std::uint64_t mac : {0ull, 7ull, 123ull, 999999999999ull}) {
        const auto wire = test::jt808(mac, 0x7E7D, 0x7D7E, body);
        const auto frame = parse_frame_808(wire);
        ASSERT_TRUE(frame) << frame.error().message;
        EXPECT_EQ(frame->mac, mac);
        EXPECT_EQ(frame->msg_id, 0x7E7D);
        EXPECT_EQ(frame->serial, 0x7D7E);
        EXPECT_EQ(frame->body, body);
    }
}

TEST(Jt808Replies, GeneralResponseEchoesSerialAndId) {
    const Jt808Frame request{.msg_id = 0x0200, .mac = 123, .serial = 0x1234, .body = {}};
    const auto reply = general_response_8001(request);
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(to_hex(*reply), "7E 80 01 00 05 00 00 00 00 01 23 12 34 12 34 02 00 00 A4 7E");

    const Jt808Frame too_long{.msg_id = 0x0200, .mac = 12345678901234567, .serial = 1, .body = {}};
    EXPECT_FALSE(general_response_8001(too_long));
}

}  // namespace
}  // namespace quorvex::parsers::jt808
