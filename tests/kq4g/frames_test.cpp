/*
 * Tests the kq4g frame cutter. next_cut looks at a FrameBuffer and returns a Cut: a tm7e frame, a
 * JT808 frame, bytes to skip, or need_more. The caller consumes the cut's size and calls settle
 * after each read. cut_all replays that loop over a series of reads and turns each cut into text,
 * so a case's expected list reads as the cutter's sequence of decisions. Further tests check that
 * the cutter's JT808 check agrees with the decoder, and that settle empties a buffer that grows
 * without a frame.
 */
#include "kq4g/frames.hpp"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kq4g/parser_support.hpp"
#include "parsers/frames.hpp"
#include "parsers/jt808/parse_808.hpp"
#include "parsers/tm7e.hpp"

namespace quorvex::kq4g {
namespace {

using test::concat;
using test::hex;
using Cuts = std::vector<std::string>;

// need_more carries no size, so its text has none.
std::string describe(const Cut& cut) {
    switch (cut.kind) {
    case CutKind::tm7e: return fmt::format("tm7e {}", cut.size);
    case CutKind::jt808: return fmt::format("jt808 {}", cut.size);
    case CutKind::skip: return fmt::format("skip {}", cut.size);
    case CutKind::need_more: return "need more";
    }
    return "?";
}

// Cuts everything `reads` allow, one read after the other, as the parser does.
Cuts cut_all(const std::vector<std::vector<std::uint8_t>>& reads) {
    FrameBuffer buffer;
    Cuts cuts;
    for (const auto& read : reads) {
        append_bytes(buffer, read);
        // Cuts until need_more or an empty buffer. need_more is recorded too, so expected lists
        // show each wait between reads.
        for (;;) {
            const Cut cut = next_cut(buffer);
            cuts.push_back(describe(cut));
            if (cut.kind == CutKind::need_more) break;
            consume(buffer, cut.size);
            // Breaking here keeps an emptied buffer from adding one more entry to the list.
            if (buffer.size() == 0) break;
        }
        // settle runs once per read, as in the parser. BufferIsBounded shows it returns true when
        // it drops the buffer.
        settle(buffer);
    }
    return cuts;
}

// A 0x0200 report padded to 512 bytes whose last byte makes (or spoils) the
// tm7e sum its head announces.
std::vector<std::uint8_t> report_in_tm7e(bool sum_matches) {
    auto bytes = test::jt808(123, 0x0200, 7, test::Report{}.body());
    // Padding with 0x55 brings the report to 511 bytes. The 512th byte is the low 8 bits of their
    // sum: a sum of 0x1234 gives 0x34, or 0x35 to spoil it.
    bytes.resize(511, 0x55);
    unsigned sum = 0;
    for (auto b : bytes) sum += b;
    bytes.push_back(static_cast<std::uint8_t>(sum + (sum_matches ? 0 : 1)));
    return bytes;
}

std::vector<std::uint8_t> but_last(const std::vector<std::uint8_t>& bytes) {
    // Leaves off the closing byte so a case can deliver it in a later read.
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end() - 1);
}

struct CutCase {
    const char* name;
    std::vector<std::vector<std::uint8_t>> reads;
    Cuts expected;
};

TEST(FrameCutter, CutsWholeFramesAndSkipsWhatBelongsToNone) {
    const auto heartbeat = test::jt808(123, 0x0002, 2, {});  // 15 bytes
    const auto request = hex("7E 00 08 02 00 01 07 90");
    auto corrupt = heartbeat;
    // Byte 13 of the 15 is the check code, as the bad_digit fix below relies on. Flipping a bit
    // there breaks the check but keeps the frame's length.
    corrupt[corrupt.size() - 2] ^= 0x01;
    auto bad_digit = test::jt808(123, 0x0002, 2, {});
    bad_digit[5] = 0x0A;  // a device number digit of ten, check code fixed below
    bad_digit[13] ^= 0x0A;
    // A tm7e frame with 0x7E in its data: the bytes up to it are no JT808 frame.
    const auto audio = test::tm7e(2, 7, "0A 01 02 03 04 05 06 07 08 09 10 11 12 7E 14 15 16");
    const auto report = test::jt808(123, 0x0200, 7, test::Report{}.body());
    auto corrupt_report = report;
    corrupt_report[report.size() - 2] ^= 0x01;
    const auto reports =
        concat({report, report, report, report, report, report, report, report, report, report, report});
    // The helper's corrupt report forms a whole tm7e frame with the bytes that follow, as the
    // assertion checks, and eleven intact reports come after it.
    const auto sum_matching = concat({test::corrupt_report_with_tm7e_sum(reports), reports});
    ASSERT_TRUE(parsers::tm7e::parse_tm7e(sum_matching).has_value()) << "the corrupt report opens a whole tm7e frame";
    // Expected: the corrupt report is skipped up to its closing delimiter, then that delimiter
    // alone. resize then adds one JT808 cut for each of the eleven reports.
    Cuts sum_matching_cuts = {fmt::format("skip {}", report.size() - 1), "skip 1"};
    sum_matching_cuts.resize(2 + reports.size() / report.size(), fmt::format("jt808 {}", report.size()));
    const CutCase cases[] = {
        {"a tm7e frame", {request}, {"tm7e 8"}},
        {"a JT808 frame", {heartbeat}, {"jt808 15"}},
        {"both, back to back", {concat({request, heartbeat, request})}, {"tm7e 8", "jt808 15", "tm7e 8"}},
        {"a tm7e frame with 0x7E inside", {audio}, {fmt::format("tm7e {}", audio.size())}},
        {"a tm7e frame split after its 0x7E waits whole",
         {std::vector<std::uint8_t>(audio.begin(), audio.begin() + 21),
          std::vector<std::uint8_t>(audio.begin() + 21, audio.end())},
         {"need more", fmt::format("tm7e {}", audio.size())}},
        {"a delimited stretch that may open a longer tm7e frame waits until an intact frame inside it proves otherwise",
         {concat({hex("7E 01 02 03 7E"), but_last(heartbeat)}), {0x7E}},
         {"need more", "skip 4", "skip 1", "jt808 15"}},
        {"a corrupt report holds back no report behind it",
         {corrupt_report, but_last(report), {0x7E}},
         {"need more", "need more", fmt::format("skip {}", report.size() - 1), "skip 1",
          fmt::format("jt808 {}", report.size())}},
        {"the frame inside need not follow the head's stretch",
         {concat({corrupt_report, hex("7E 01 7E"), heartbeat})},
         {fmt::format("skip {}", report.size() - 1), "skip 1", "skip 2", "skip 1", "jt808 15"}},
        {"a report behind a corrupt one whose tm7e sum matches is not swallowed", {sum_matching}, sum_matching_cuts},
        {"garbage up to the next delimiter", {concat({hex("01 02 03"), request})}, {"skip 3", "tm7e 8"}},
        {"garbage without a delimiter", {hex("01 02 03")}, {"skip 3"}},
        {"a stray delimiter", {concat({hex("7E"), heartbeat})}, {"skip 1", "jt808 15"}},
        {"a wrong check code keeps the closing delimiter", {concat({corrupt, heartbeat})},
         {"skip 14", "skip 1", "jt808 15"}},
        {"a device number that is not decimal", {bad_digit}, {"skip 14", "need more"}},
        {"a JT808 frame waits for its closing delimiter",
         {std::vector<std::uint8_t>(heartbeat.begin(), heartbeat.end() - 1), {0x7E}},
         {"need more", "jt808 15"}},
        {"a tm7e frame waits for its last byte",
         {std::vector<std::uint8_t>(request.begin(), request.end() - 1), {0x90}},
         {"need more", "tm7e 8"}},
        {"a report below 512 bytes", {report}, {fmt::format("jt808 {}", report.size())}},
        {"a report whose tm7e sum matches", {report_in_tm7e(true)},
         {fmt::format("jt808 {}", report.size()), fmt::format("skip {}", 512 - report.size())}},
        {"a report whose tm7e sum differs", {report_in_tm7e(false)},
         {fmt::format("jt808 {}", report.size()), fmt::format("skip {}", 512 - report.size())}},
    };
    // Each case builds its own buffer in cut_all, so no case depends on another.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_all(c.reads), c.expected);
    }
}

// The cutter's check agrees with the decoder on what decodes, escapes included.
TEST(FrameCutter, IntactFramesAreTheOnesThatDecode) {
    const std::vector<std::uint8_t> frames[] = {
        test::jt808(123, 0x0002, 2, {}),
        test::jt808(123, 0x0200, 0x7E7D, hex("7E 7D 01 02 7D 7E")),
        hex("7E 00 02 00 00 00 00 00 00 01 23 00 02 7D 7D 01 21 7E"),
        hex("7E 00 02 00 00 00 00 00 00 01 23 00 02 21 7D 7E"),
        hex("7E 00 02 00 00 00 00 00 00 01 23 00 02 7E"),
        hex("7E 7E"),
        hex("00 02 00 00 00 00 00 00 01 23 00 02 21 7E"),
    };
    for (const auto& frame : frames) {
        SCOPED_TRACE(test::to_hex(frame));
        EXPECT_EQ(parsers::jt808::frame_808_intact(frame), parsers::jt808::parse_frame_808(frame).has_value());
        // XOR with 0x10 changes each byte once, in turn; for example 0x7E becomes 0x6E and 0x7D
        // becomes 0x6D. This tests the check against the decoder on every single-byte change.
        for (std::size_t i = 0; i < frame.size(); ++i) {
            auto changed = frame;
            changed[i] ^= 0x10;
            EXPECT_EQ(parsers::jt808::frame_808_intact(changed), parsers::jt808::parse_frame_808(changed).has_value())
                << "byte " << i;
        }
    }
}

TEST(FrameCutter, BufferIsBounded) {
    FrameBuffer buffer;
    append_bytes(buffer, hex("7E"));
    bool dropped = false;
    // After an opening delimiter, 4096-byte chunks with no closing delimiter keep the cutter at
    // need_more. settle must drop the buffer within 40 chunks, about 160 KiB.
    for (int i = 0; i < 40 && !dropped; ++i) {
        append_bytes(buffer, std::vector<std::uint8_t>(4096, 0x55));
        EXPECT_EQ(next_cut(buffer), (Cut{CutKind::need_more, 0}));
        dropped = settle(buffer);
    }
    EXPECT_TRUE(dropped);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_EQ(buffer.sums.size(), 1u);
}

}  // namespace
}  // namespace quorvex::kq4g
