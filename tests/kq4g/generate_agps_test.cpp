/*
 * Checks the assistance reply frame built from an AGPS snapshot. The payload is the command byte
 * 0x07, then the time block, then the ephemeris blocks in stored order. That payload is wrapped in
 * a tm7e frame with the given address and with the third argument, 2, as the byte after the
 * length. Each test captures the generate_agps log target, so the summary line with block count
 * and frame length is compared as well. When the data is too large, the oldest ephemeris blocks
 * are dropped first, but a time block that alone overflows gives no reply. The last test goes
 * through the shared store, which keeps at most kMaxEphemerisBlocks blocks.
 */
#include "kq4g/generate_agps.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agps/agps_data.hpp"
#include "support/log_lines.hpp"
#include "parsers/frames.hpp"
#include "parsers/tm7e.hpp"

namespace quorvex::kq4g {
namespace {

using test::hex;
using test::to_hex;

// Each expected frame is the start byte 7E, a two-byte length of the whole frame, the 02 byte, the
// two-byte address, the payload and a closing frame sum. An empty snapshot still yields the lone
// 0x07 payload, which makes 8 bytes in all and matches the "generate_agps 0 8" line.
TEST(AssistanceReply, Frames) {
    struct Case {
        const char* name;
        AgpsSnapshot data;
        std::uint32_t addr;
        const char* frame;
        const char* log;
    };
    const Case cases[] = {
        {"before any data", {}, 1, "7E 00 08 02 00 01 07 90", "generate_agps 0 8"},
        // 0x07, the time block, then each ephemeris block, nothing between them.
        {"time and two blocks",
         {hex("A1 A2"), {hex("B1"), hex("C1 C2 C3")}},
         0x1234,
         "7E 00 0E 02 12 34 07 A1 A2 B1 C1 C2 C3 15",
         "generate_agps 2 14"},
        {"blocks without a time", {{}, {hex("B1")}}, 1, "7E 00 09 02 00 01 07 B1 42", "generate_agps 1 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The capture is created inside the loop, so each case sees only its own log line.
        test::LogLines log({"quorvex::kq4g::generate_agps"}, "%v");
        const auto frame = build_agps_reply(c.data, c.addr, 2);
        ASSERT_TRUE(frame);
        EXPECT_EQ(to_hex(*frame), c.frame);
        EXPECT_EQ(log.lines(), std::vector<std::string>{c.log});
    }
}

// Twelve 10000-byte blocks and a 100-byte time block would need 120101 payload bytes, so only the
// newest blocks that fit are kept and the number left out is logged first.
TEST(AssistanceReply, OldestBlocksGoUntilTheFrameFits) {
    AgpsSnapshot data;
    data.time.assign(100, 0x01);
    for (std::uint8_t i = 0; i < 12; ++i) data.ephemeris.push_back(std::vector<std::uint8_t>(10000, i));
    test::LogLines log({"quorvex::kq4g::generate_agps"}, "%v");
    const auto frame = build_agps_reply(data, 1, 2);
    ASSERT_TRUE(frame);
    // 1 + 100 + 6 x 10000 fits 65528 bytes of payload, a seventh block would not.
    const auto decoded = parsers::tm7e::parse_tm7e(*frame);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // Adding the 7 framing bytes (start, length, kind, address, sum) to 60101 payload bytes gives
    // the 60108 in the log line.
    ASSERT_EQ(decoded->payload.size(), 1u + 100u + 60000u);
    // Every block is filled with its own index, so byte 101, the first byte after the command and
    // time, shows which block is the oldest one kept.
    EXPECT_EQ(decoded->payload[101], 6) << "the newest six blocks, oldest of them first";
    EXPECT_EQ(decoded->payload.back(), 11);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"6 oldest ephemeris blocks left out to fit the reply frame",
                                                     "generate_agps 6 60108"}));
}

// The length field is 16 bits, so a frame tops out at 0xFFFF bytes and the payload at 65528. A
// 65528-byte time block plus the 0x07 byte is one byte too many.
TEST(AssistanceReply, TimeBlockTooLargeForAFrameGivesNoReply) {
    AgpsSnapshot data;
    data.time.assign(65528, 0x01);
    EXPECT_FALSE(build_agps_reply(data, 1, 2));
    data.time.pop_back();  // 0x07 and 65527 bytes: the largest payload
    const auto frame = build_agps_reply(data, 1, 2);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), 0xFFFFu);
}

// Thirteen single-byte blocks 01 to 0D push the first one out, leaving 02 to 0D. The second time
// write replaces the first one rather than appending to it.
TEST(AssistanceData, TheThirteenthBlockPushesTheOldestOut) {
    for (std::uint8_t i = 1; i <= 13; ++i) agps::append_agps_ephemeris(std::vector<std::uint8_t>{i});
    agps::replace_agps_time_data(hex("AA BB"));
    agps::replace_agps_time_data(hex("CC"));
    const auto snapshot = agps::agps_snapshot();
    EXPECT_EQ(to_hex(snapshot->time), "CC");
    ASSERT_EQ(snapshot->ephemeris.size(), agps::kMaxEphemerisBlocks);
    EXPECT_EQ(to_hex(snapshot->ephemeris.front()), "02");
    EXPECT_EQ(to_hex(snapshot->ephemeris.back()), "0D");
    EXPECT_EQ(agps::agps_ephemeris(), snapshot->ephemeris);

    // The reply reads the store: 0x07, time CC, then twelve blocks. The length 0x15 is 21, which
    // is 7 framing bytes plus 14 payload bytes.
    const auto frame = agps::generate_agps_reply(0x0042, 2);
    ASSERT_TRUE(frame);
    EXPECT_EQ(to_hex(*frame), "7E 00 15 02 00 42 07 CC 02 03 04 05 06 07 08 09 0A 0B 0C 0D 04");
}

}  // namespace
}  // namespace quorvex::kq4g
