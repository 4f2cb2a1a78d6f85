/*
 * Tests the 0x8109 time reply. generate_8109_at takes a device number, a serial number and a UTC
 * instant, and returns either an encoded JT808 frame with the calendar time at UTC+8 in its body,
 * or an error. Most cases decode the reply with parse_frame_808 and compare the body bytes.
 * generate_8109 is checked only for refusing a device number that is too long.
 */
#include "kq4g/generate_8109.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "parsers/frames.hpp"
#include "parsers/jt808/parse_808.hpp"

namespace quorvex::kq4g {
namespace {

using namespace std::chrono;

sys_time<milliseconds> utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
    // Calendar fields are read as UTC, and sys_days handles month lengths and leap years.
    return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

TEST(TimeReply, FrameForAKnownInstant) {
    // 2025-03-07 09:05:03 in UTC+8.
    const auto reply = generate_8109_at(123, 7, utc(2025, 3, 7, 1, 5, 3));
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(test::to_hex(*reply), "7E 81 09 00 08 00 00 00 00 01 23 00 07 07 E9 03 07 09 05 03 00 40 7E");
}

TEST(TimeReply, CalendarFieldsAtUtcPlus8) {
    struct Case {
        sys_time<milliseconds> now;
        const char* body;
    };
    const Case cases[] = {
        {utc(2025, 3, 7, 1, 5, 3), "07 E9 03 07 09 05 03 00"},
        {utc(2024, 12, 31, 15, 59, 59, 999), "07 E8 0C 1F 17 3B 3B 00"},  // the last second of the year
        {utc(2024, 12, 31, 16, 0, 0), "07 E9 01 01 00 00 00 00"},         // the next day and year begin at 16:00 UTC
        {utc(2024, 2, 28, 16, 30, 0), "07 E8 02 1D 00 1E 00 00"},         // 29 February
        {utc(1970, 1, 1, 0, 0, 0), "07 B2 01 01 08 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        const auto reply = generate_8109_at(1, 1, c.now);
        ASSERT_TRUE(reply);
        const auto frame = parsers::jt808::parse_frame_808(*reply);
        ASSERT_TRUE(frame) << frame.error().message;
        EXPECT_EQ(frame->msg_id, 0x8109);
        EXPECT_EQ(test::to_hex(frame->body), c.body);
    }
}

TEST(TimeReply, LogsTheLocalTimeWithoutLeadingZeros) {
    // The "%v" pattern keeps only the message, so the line is compared whole. 1:05:03 UTC becomes
    // 9:5:3 local, without padding.
    test::LogLines log({"quorvex::kq4g::generate_8109"}, "%v");
    ASSERT_TRUE(generate_8109_at(1, 1, utc(2025, 3, 7, 1, 5, 3)));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"当前时间: 2025-3-7 9:5:3"});
}

TEST(TimeReply, RefusesADeviceNumberOfMoreThan16Digits) {
    // 17 digits, one more than the 16 the frame can hold. The conversion's own error message is
    // passed through.
    const auto reply = generate_8109(12345678901234567, 1);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "number too large to fit in target type");
}

}  // namespace
}  // namespace quorvex::kq4g
