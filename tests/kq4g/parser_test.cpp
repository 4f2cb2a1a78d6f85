/*
 * Drives feed_stream, which appends one read from a tracker connection to a StreamBuffer that
 * lives across calls, cuts whole tm7e and JT808 frames out of it, and returns a StreamOutput of
 * sources, events, replies, chat and agps items. Each test renders that output through
 * test::describe or test::feed_all, so expectations are lists of lines grouped by kind. Tables
 * first check each frame alone in a fresh buffer. Later tests split streams at every byte or at
 * random, put corrupt heads, garbage and stray 0x7E bytes before good frames, and flood the
 * buffer, checking that the same frames give the same answers and that the buffer drains. The
 * sources field is empty when a read cuts no frame and engaged once a read cuts one.
 */
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "kq4g/ota.hpp"
#include "kq4g/parser_core.hpp"
#include "kq4g/parser_support.hpp"
#include "parsers/frames.hpp"
#include "parsers/jt808/generate_808.hpp"

namespace quorvex::kq4g {
namespace {

using test::concat;
using test::hex;
using test::tm7e;
using Lines = std::vector<std::string>;

// The JSON bodies that result events carry: the peer address kPeer and whether the device reported
// success.
const std::string kTrue = R"({"addr":"10.1.2.3:4567","success":true})";
const std::string kFalse = R"({"addr":"10.1.2.3:4567","success":false})";

// A compact location (kind 0x80, command 1): battery 0x50, no SOS, 39.908692 N
// 116.397477 E, 5.0 m, mode 2.
const char* const kLocationPayload = "01 50 00 02 60 F5 54 06 F0 15 A5 00 32 00 00 00 00 00 00 00 00 02";

// Tests vary `mac` and `serial` so that the source and acknowledgement lines of different reports
// can be told apart; the body is the default of test::Report.
std::vector<std::uint8_t> report_0200(std::uint64_t mac, std::uint16_t serial) {
    return test::jt808(mac, 0x0200, serial, test::Report{}.body());
}

// An empty expected list means the frame is cut and consumed but yields nothing.
struct FrameCase {
    const char* name;
    std::vector<std::uint8_t> frame;
    Lines expected;
};

TEST(TrackerStream, Tm7eFrames) {
    // Of result data 00, 01 and 02, only 01 counts as success; a missing data byte gives nothing.
    // Command 3 with 01 starts an upgrade at offset 0 instead of reporting, kind 3 is ignored, and
    // a listener reply keeps only its first data byte.
    const FrameCase cases[] = {
        {"result report 01 succeeded", tm7e(2, 1, "01 01"), {"event kq2-tr " + kTrue}},
        {"result report 00 failed", tm7e(2, 1, "01 00"), {"event kq2-tr " + kFalse}},
        {"result report 02 failed", tm7e(2, 1, "01 02"), {"event kq2-tr " + kFalse}},
        {"result report without data", tm7e(2, 1, "01"), {}},
        {"device result report", tm7e(2, 1, "02 01"), {"event kq2-dr " + kTrue}},
        {"no upgrade needed", tm7e(2, 1, "03 00"), {"event kq2-or " + kTrue}},
        {"upgrade starts", tm7e(2, 1, "03 01"), {R"(event kq2-op {"addr":"10.1.2.3:4567","offset":0})"}},
        {"upgrade result 01", tm7e(2, 1, "05 01"), {"event kq2-or " + kTrue}},
        {"upgrade result 02", tm7e(2, 1, "05 02"), {"event kq2-or " + kFalse}},
        {"command 6 does nothing", tm7e(2, 1, "06 01"), {}},
        {"assistance data request", hex("7E 00 08 02 00 01 07 90"), {"agps addr 1 kind 2"}},
        {"kind 3 is not a command response", tm7e(3, 1, "01 01"), {}},
        {"talk request of a location kind", tm7e(0x80, 0x0102, "09"), {"chat 9 kind 128 addr 258 []"}},
        {"talk audio keeps the payload", tm7e(2, 7, "0A 11 7E 22"), {"chat 10 kind 2 addr 7 [0A 11 7E 22]"}},
        {"talk end", tm7e(4, 7, "0B"), {"chat 11 kind 4 addr 7 []"}},
        {"listener reply hands its first byte", tm7e(2, 7, "0D 05 06"), {"chat 13 kind 2 addr 7 [05]"}},
        {"listener reply without data", tm7e(2, 7, "0E"), {}},
        {"compact location", tm7e(0x80, 0x0203, kLocationPayload), {"source 515 by 2 at now"}},
        {"compact location too short", tm7e(0x80, 0x0203, "01 50 00"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh buffer per case, so that bytes left by one case cannot change the next.
        StreamBuffer buffer;
        const auto out = feed_stream(buffer, c.frame, test::kPeer, test::kStreamNow);
        // Even when the expected list is empty the frame was cut, so sources is engaged, possibly
        // with no items.
        EXPECT_TRUE(out.sources.has_value()) << "a cut frame makes the result a list";
        EXPECT_EQ(test::describe(out), c.expected);
        // The frame must be consumed whole; a leftover byte would mean its length was misjudged.
        EXPECT_EQ(buffer.size(), 0u);
    }
}

TEST(TrackerStream, Jt808Frames) {
    auto report_without_time = test::Report{};
    // With the time undecodable, the table expects neither a source nor an acknowledgement for
    // this report.
    report_without_time.time = {0x25, 0x13, 0x15, 0x10, 0x30, 0x00};  // month 13
    // Location, authentication and heartbeat frames are answered with a 0x8001 reply that echoes
    // the serial. A 0x0001 device response becomes a result event only when it answers message
    // 0x8300 with a full five-byte body; a last byte of 00 means success.
    const FrameCase cases[] = {
        {"location report",
         report_0200(123, 7),
         {"source 123 by 0 at 1736908200000", "reply 7E 80 01 00 05 00 00 00 00 01 23 00 07 00 07 02 00 00 A4 7E"}},
        {"location report that does not decode", test::jt808(123, 0x0200, 7, report_without_time.body()), {}},
        {"time request",
         test::jt808(123, 0x0109, 7, {}),
         {"reply 7E 81 09 00 08 00 00 00 00 01 23 00 07 07 E9 03 07 09 05 03 00 40 7E"}},
        {"authentication",
         test::jt808(123, 0x0102, 1, hex("31 32 33")),
         {"reply 7E 80 01 00 05 00 00 00 00 01 23 00 01 00 01 01 02 00 A5 7E"}},
        {"heartbeat",
         test::jt808(123, 0x0002, 2, {}),
         {"reply 7E 80 01 00 05 00 00 00 00 01 23 00 02 00 02 00 02 00 A4 7E"}},
        {"text message succeeded", test::jt808(123, 0x0001, 3, hex("00 05 83 00 00")), {"event kq2-tr " + kTrue}},
        {"text message failed", test::jt808(123, 0x0001, 3, hex("00 05 83 00 01")), {"event kq2-tr " + kFalse}},
        {"response to another message", test::jt808(123, 0x0001, 3, hex("00 05 81 03 00")), {}},
        {"response body too short", test::jt808(123, 0x0001, 3, hex("00 05 83 00")), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuffer buffer;
        const auto out = feed_stream(buffer, c.frame, test::kPeer, test::kStreamNow);
        EXPECT_TRUE(out.sources.has_value());
        EXPECT_EQ(test::describe(out), c.expected);
        EXPECT_EQ(buffer.size(), 0u);
    }
}

TEST(TrackerStream, EmptyReadGivesNothing) {
    StreamBuffer buffer;
    // An empty read cuts nothing, so sources stays empty instead of holding an empty list, and the
    // buffer gains no bytes.
    const auto out = feed_stream(buffer, {}, test::kPeer, test::kStreamNow);
    EXPECT_FALSE(out.sources.has_value());
    EXPECT_TRUE(buffer.bytes.empty());
}

TEST(TrackerStream, FrameSplitOverTwoReadsIsHandledWhenItsLastByteArrives) {
    const auto frame = tm7e(0x80, 0x0203, kLocationPayload);
    StreamBuffer buffer;
    // All but the last byte: the frame is incomplete, so nothing is cut and sources stays empty.
    const auto first = feed_stream(buffer, std::span(frame).first(frame.size() - 1), test::kPeer, test::kStreamNow);
    EXPECT_FALSE(first.sources.has_value());
    // The last byte completes the frame held in the buffer, which then yields what it yields when
    // fed whole.
    const auto second = feed_stream(buffer, std::span(frame).last(1), test::kPeer, test::kStreamNow);
    EXPECT_EQ(test::describe(second), Lines{"source 515 by 2 at now"});
}

// `count` data bytes that hold no 0x7E.
std::string filler(std::size_t count) {
    std::string out;
    // Each token is " XX" for i mod 0x40, so values run from 00 to 3F and never reach 0x7E.
    // filler(3) is " 00 01 02", and its leading space lets it follow "07" directly.
    for (std::size_t i = 0; i < count; ++i) out += fmt::format(" {:02X}", i % 0x40);
    return out;
}

// A tm7e frame holds 0x7E wherever its length, address or data put one, and
// the head of such a frame reads up to that byte as the start of a JT808
// frame. Read in two parts split at every byte, and one byte at a time, the
// frames back to back must yield, at each read, exactly what the frames that
// read completed yield: none lost, no JT808 answer held back for a later read.
TEST(TrackerStream, Tm7eFrameWithA0x7EInsideIsHandledWhereverItIsSplit) {
    using Frames = std::vector<std::vector<std::uint8_t>>;
    // 28 bytes each: header, command 7, 20 data bytes, sum.
    auto with_data = [](std::size_t at) {  // 0x7E at byte `at` of the frame
        // Frame byte `at` is data byte at - 7, because six header bytes and the command byte come
        // first. with_data(17) sets data[10] and with_data(7) sets data[0].
        auto data = hex(filler(20));
        data[at - 7] = 0x7E;
        // The payload starts with command 7, the assistance data request whose agps line the test
        // later looks for.
        return concat({hex("07"), data});
    };
    // Each frame places 0x7E in a different field. For "a length of 0x7E", 118 data bytes give 6 +
    // 1 + 118 + 1 = 126 bytes, which is 0x7E.
    const struct {
        const char* name;
        std::vector<std::uint8_t> frame;
    } frames[] = {
        {"0x7E in the data", parsers::tm7e::generate_tm7e(2, 1, with_data(17))},
        {"0x7E as the data's first byte", parsers::tm7e::generate_tm7e(2, 1, with_data(7))},
        {"0x7E in the address's high byte", tm7e(2, 0x7E01, "07" + filler(20))},
        {"0x7E in the address's low byte", tm7e(2, 0x017E, "07" + filler(20))},
        {"a length of 0x7E", tm7e(2, 1, "07" + filler(0x7E - 8))},
    };
    // JT808 reports from different devices and serials around the tm7e frame, so a JT808 frame
    // held back or lost next to it shows as a missing or late reply.
    const auto before = report_0200(123, 7);
    const auto after = report_0200(456, 8);
    for (const auto& f : frames) {
        // The search skips the first and last bytes, so a case counts only if 0x7E occurs inside
        // the frame.
        ASSERT_NE(std::find(f.frame.begin() + 1, f.frame.end() - 1, 0x7E), f.frame.end() - 1) << f.name;
        // Each frame is tested alone and between two JT808 reports.
        for (const Frames& sequence : {Frames{f.frame}, Frames{before, f.frame, after}}) {
            SCOPED_TRACE(fmt::format("{}, {} frames", f.name, sequence.size()));
            std::vector<std::uint8_t> stream;
            std::vector<std::size_t> ends;
            // `ends` holds each frame's end offset in the joined stream; these are the only points
            // where a read may produce output.
            for (const auto& frame : sequence) {
                stream = concat({stream, frame});
                ends.push_back(stream.size());
            }
            // Fed in one read, the stream must yield the agps line. Its address is frame bytes 4
            // and 5 read big-endian, so 0x7E01 gives 32257.
            const auto whole = test::feed_all({stream});
            ASSERT_THAT(whole, ::testing::Contains("agps addr " + std::to_string(f.frame[4] << 8 | f.frame[5]) +
                                                   " kind 2"));
            // Copies stream bytes [from, to) as one read.
            auto part = [&](std::size_t from, std::size_t to) {
                return std::vector<std::uint8_t>(stream.begin() + static_cast<std::ptrdiff_t>(from),
                                                 stream.begin() + static_cast<std::ptrdiff_t>(to));
            };
            for (std::size_t split = 1; split < stream.size(); ++split) {
                std::size_t done = 0;  // the end of the last frame the first read completes
                // For ends 28 and 56, a split at 40 gives 28, so the second read must finish the
                // frame that the first one started.
                for (const std::size_t end : ends) done = end <= split ? end : done;
                StreamBuffer buffer;
                const auto first = test::describe(feed_stream(buffer, part(0, split), test::kPeer, test::kStreamNow));
                const auto second =
                    test::describe(feed_stream(buffer, part(split, stream.size()), test::kPeer, test::kStreamNow));
                // The first read must yield exactly what the frames it completes yield on their
                // own, and nothing of the partial frame. The second read must yield what the
                // remaining bytes yield alone, so no answer is lost or delayed.
                EXPECT_EQ(first, test::feed_all({part(0, done)})) << "split after byte " << split;
                EXPECT_EQ(second, test::feed_all({part(done, stream.size())})) << "split after byte " << split;
                // After both reads every frame is complete, so nothing may stay buffered.
                EXPECT_EQ(buffer.size(), 0u) << "split after byte " << split;
            }
            // One byte per read: output may appear only on a byte that ends a frame, and it must
            // match that frame fed alone.
            StreamBuffer buffer;
            std::size_t frame = 0;
            for (std::size_t at = 0; at < stream.size(); ++at) {
                const auto out = test::describe(feed_stream(buffer, part(at, at + 1), test::kPeer, test::kStreamNow));
                // Frames are consumed in order, so ends[frame] is always the next boundary. The
                // stream's last byte ends the last frame, so the index never passes the end.
                if (at + 1 == ends[frame]) {
                    EXPECT_EQ(out, test::feed_all({sequence[frame]})) << "byte " << at;
                    ++frame;
                } else {
                    EXPECT_EQ(out, Lines{}) << "byte " << at;
                }
            }
        }
    }
}

// A JT808 frame that does not decode reads as the head of a tm7e frame of
// hundreds of bytes (7E 02 00 is a length of 512). A tracker that waits for
// each answer must get it as soon as its report is whole, and no report may be
// taken inside such a tm7e frame when its sum matches by chance.
TEST(TrackerStream, CorruptJt808FrameHoldsBackAndSwallowsNothing) {
    // Thirteen good reports from device 456, serials 1 to 13, follow each corrupt head; `behind`
    // is their concatenation.
    std::vector<std::vector<std::uint8_t>> reports;
    for (std::uint16_t serial = 1; serial <= 13; ++serial) reports.push_back(report_0200(456, serial));
    std::vector<std::uint8_t> behind;
    for (const auto& report : reports) behind = concat({behind, report});

    auto wrong_check = report_0200(123, 1);
    // The second-to-last byte is the check code, just before the closing 0x7E; flipping one bit
    // makes it wrong.
    wrong_check[wrong_check.size() - 2] ^= 0x01;
    auto not_decimal = report_0200(123, 1);
    // For device 123 this byte is a leading 00 of the BCD device number. The JT808 check code is
    // an XOR of the bytes, so XORing it with 0x0A offsets the change from 0x00 to 0x0A.
    not_decimal[5] = 0x0A;  // a device number digit of ten, its check code made right
    not_decimal[not_decimal.size() - 2] ^= 0x0A;
    const auto report = report_0200(123, 1);
    // Only the first 25 bytes, with no closing delimiter.
    const std::vector<std::uint8_t> cut_short(report.begin(), report.begin() + 25);
    auto authentication = test::jt808(123, 0x0102, 1, hex("31 32 33"));  // a tm7e length of 258
    authentication[authentication.size() - 2] ^= 0x01;
    // A head that, read as a tm7e frame, has a sum over the following reports that matches; the
    // assertion confirms this before the cases rely on it.
    const auto sum_matching = test::corrupt_report_with_tm7e_sum(behind);
    ASSERT_TRUE(parsers::tm7e::parse_tm7e(concat({sum_matching, behind})).has_value());

    const struct {
        const char* name;
        std::vector<std::uint8_t> head;
    } cases[] = {
        {"a report with a wrong check code", wrong_check},
        {"a report whose device number is not decimal", not_decimal},
        {"a report that lost its tail", cut_short},
        {"an authentication with a wrong check code", authentication},
        {"a report whose tm7e sum matches", sum_matching},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuffer buffer;
        // The corrupt head alone yields nothing, though it may stay buffered.
        EXPECT_EQ(test::describe(feed_stream(buffer, c.head, test::kPeer, test::kStreamNow)), Lines{});
        // Each following report, fed in its own read, must give the same lines as in a fresh
        // buffer. The head's claimed tm7e length must neither delay the answer nor swallow the
        // report. The serial printed on failure is bytes 11 and 12, big-endian.
        for (const auto& report : reports) {
            EXPECT_EQ(test::describe(feed_stream(buffer, report, test::kPeer, test::kStreamNow)),
                      test::feed_all({report}))
                << "serial " << (report[11] << 8 | report[12]);
        }
        // By the end the head has been discarded, with nothing left waiting.
        EXPECT_EQ(buffer.size(), 0u);
        // In a single read the head adds no lines and costs no report.
        EXPECT_EQ(test::feed_all({concat({c.head, behind})}), test::feed_all({behind})) << "in one read";
    }
}

// Every kind of frame, back to back, as a tracker might send them.
std::vector<std::uint8_t> mixed_stream() {
    // Both location formats, JT808 reports from two devices, a time request, a heartbeat, talk
    // audio, an assistance request, a command 4 frame answered from the OTA image and a device
    // response, so that every output kind appears.
    return concat({
        tm7e(0x80, 0x0203, kLocationPayload),
        report_0200(123, 7),
        tm7e(2, 1, "01 01"),
        test::jt808(123, 0x0109, 8, {}),
        tm7e(2, 7, "0A 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"),
        test::jt808(123, 0x0002, 9, {}),
        report_0200(456, 10),
        hex("7E 00 08 02 00 01 07 90"),
        tm7e(2, 1, "04 00 00 00 02 00 04"),
        test::jt808(456, 0x0001, 11, hex("00 05 83 00 00")),
        tm7e(0x80, 0x0204, kLocationPayload),
    });
}

TEST(TrackerStream, ArbitrarySplitsGiveTheResultsOfWholeFrames) {
    // Command 4 in the stream is answered from this image: the expected reply carries image bytes
    // 02 to 05, and the kq2-op event reports offset 6.
    set_ota_image(hex("00 01 02 03 04 05 06 07 08 09"));
    const auto stream = mixed_stream();
    const Lines whole = test::feed_all({stream});
    // Lines come grouped in Outcome order (sources, events, replies, chat, agps), and in stream
    // order only within a kind.
    const Lines expected = {
        "source 515 by 2 at now",
        "source 123 by 0 at 1736908200000",
        "source 456 by 0 at 1736908200000",
        "source 516 by 2 at now",
        "event kq2-tr " + kTrue,
        R"(event kq2-op {"addr":"10.1.2.3:4567","offset":6})",
        "event kq2-tr " + kTrue,
        "reply 7E 80 01 00 05 00 00 00 00 01 23 00 07 00 07 02 00 00 A4 7E",
        "reply 7E 81 09 00 08 00 00 00 00 01 23 00 08 07 E9 03 07 09 05 03 00 4F 7E",
        "reply 7E 80 01 00 05 00 00 00 00 01 23 00 09 00 09 00 02 00 A4 7E",
        "reply 7E 80 01 00 05 00 00 00 00 04 56 00 0A 00 0A 02 00 00 D4 7E",
        "reply 7E 00 12 02 00 01 04 00 00 00 02 02 03 04 05 5F 33 39",
        "chat 10 kind 2 addr 7 [0A 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F]",
        "agps addr 1 kind 2",
    };
    EXPECT_EQ(whole, expected);

    // Every byte as its own read must give exactly the one-read result.
    std::vector<std::vector<std::uint8_t>> bytes;
    for (auto b : stream) bytes.push_back({b});
    EXPECT_EQ(test::feed_all(bytes), whole) << "one byte at a time";

    // Feeding the stream twice checks that state left after the first copy does not change the
    // second.
    const auto twice = concat({stream, stream});
    const Lines doubled = test::feed_all({twice});
    // A fixed seed makes std::mt19937 give the same chunking on every run, so a failing round can
    // be replayed.
    std::mt19937 random(20261213);
    for (int round = 0; round < 200; ++round) {
        std::vector<std::vector<std::uint8_t>> chunks;
        std::size_t at = 0;
        while (at < twice.size()) {
            // Chunks of 1 to 90 bytes, with the last one clamped to what remains.
            const std::size_t size = std::min<std::size_t>(1 + random() % 90, twice.size() - at);
            chunks.emplace_back(twice.begin() + at, twice.begin() + at + size);
            at += size;
        }
        ASSERT_EQ(test::feed_all(chunks), doubled) << "round " << round;
    }
}

// Reads fed in order into one buffer, the lines they must give together, and how many bytes may
// stay buffered afterwards (0 unless stated).
struct GarbageCase {
    const char* name;
    std::vector<std::vector<std::uint8_t>> reads;
    Lines expected;
    std::size_t left_over = 0;
};

TEST(TrackerStream, GarbageAndStrayDelimitersNeverCostTheFramesBehind) {
    const auto heartbeat = test::jt808(123, 0x0002, 2, {});
    const std::string ack = "reply 7E 80 01 00 05 00 00 00 00 01 23 00 02 00 02 00 02 00 A4 7E";
    const auto request = hex("7E 00 08 02 00 01 07 90");
    const std::string agps = "agps addr 1 kind 2";
    auto corrupt = heartbeat;
    // One flipped bit is enough to make the frame fail its check.
    corrupt[corrupt.size() - 2] ^= 0x01;  // the check code
    // Reads as the head of a tm7e frame of 0x0102 bytes: what follows waits
    // until that many bytes have come and their sum proves it no frame.
    const auto stretch = hex("7E 01 02 03 7E");
    // Sixteen more heartbeats in a second read. With the one behind the stretch they give the 17
    // acknowledgements expected, none lost to the wait.
    std::vector<std::uint8_t> heartbeats;
    for (int i = 0; i < 16; ++i) heartbeats = concat({heartbeats, heartbeat});
    // Garbage or a stray delimiter before a frame is skipped, and that frame is still answered.
    // The last case keeps all 14 bytes of a short head that starts with 0x7E, waiting for more.
    const GarbageCase cases[] = {
        {"a few bytes before a tm7e frame", {concat({hex("01 02 03"), request})}, {agps}},
        {"twenty bytes before a JT808 frame", {concat({std::vector<std::uint8_t>(20, 0x55), heartbeat})}, {ack}},
        {"garbage alone is dropped at once", {hex("01 02 03 04")}, {}, 0},
        {"garbage in its own read", {hex("01 02 03 04"), heartbeat}, {ack}},
        {"a stray delimiter before a JT808 frame", {concat({hex("7E"), heartbeat})}, {ack}},
        {"a stray delimiter before a tm7e frame", {concat({hex("7E"), request})}, {agps}},
        {"a stray delimiter in a read of its own", {hex("7E"), heartbeat}, {ack}},
        {"a delimited stretch that is no frame",
         {concat({stretch, heartbeat}), heartbeats},
         std::vector<std::string>(17, ack)},
        {"a JT808 frame with a wrong check code", {concat({corrupt, heartbeat})}, {ack}},
        {"a head of 0x7E waits below 15 bytes", {hex("7E 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D")}, {}, 14},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StreamBuffer buffer;
        // The caller's buffer is passed in so that its remaining size can be checked.
        EXPECT_EQ(test::feed_all(c.reads, &buffer), c.expected);
        EXPECT_EQ(buffer.size(), c.left_over);
    }
}

TEST(TrackerStream, BufferIsBoundedUnderAFlood) {
    // Captures the parser's log lines so that the drop warning can be counted.
    test::LogLines log({"quorvex::kq4g::parser"}, "%v");
    StreamBuffer buffer;
    // An opening delimiter that is never closed: everything behind it waits.
    std::size_t peak = 0;
    // A lone 0x7E opens a frame that cannot yet be cut, so sources stays empty.
    ASSERT_FALSE(feed_stream(buffer, hex("7E"), test::kPeer, test::kStreamNow).sources);
    // 64 chunks of 4096 bytes, 262144 in all, none of which closes the frame.
    const std::vector<std::uint8_t> chunk(4096, 0x55);
    for (int i = 0; i < 64; ++i) {
        (void)feed_stream(buffer, chunk, test::kPeer, test::kStreamNow);
        peak = std::max(peak, buffer.size());
        // After every read the buffer must stay within kStreamBufferLimit.
        EXPECT_LE(buffer.bytes.size(), kStreamBufferLimit);
    }
    // The peak must come within one chunk of the limit, showing that the buffer held data up to
    // its bound rather than dropping early.
    EXPECT_GT(peak, kStreamBufferLimit - chunk.size()) << "the buffer filled up to its bound";
    std::size_t warnings = 0;
    // Counts the lines that log the dropped stretch; at least one must appear.
    for (const auto& line : log.lines()) warnings += line.find("form no frame: dropped") != std::string::npos;
    EXPECT_GE(warnings, 1u);

    // The peer starts over: its next frame is handled.
    const auto after = feed_stream(buffer, hex("7E 00 08 02 00 01 07 90"), test::kPeer, test::kStreamNow);
    EXPECT_EQ(test::describe(after), Lines{"agps addr 1 kind 2"});
}

TEST(TrackerStream, LogLinesOfACutFrame) {
    // Two loggers are captured separately: the stream cutter and the tm7e response handler.
    test::LogLines parser({"quorvex::kq4g::parser"}, "%v");
    test::LogLines response({"quorvex::kq4g::parse_7e"}, "%v");
    StreamBuffer buffer;
    (void)feed_stream(buffer, hex("7E 00 08 02 00 01 07 90"), test::kPeer, test::kStreamNow);
    // For one assistance request the cutter logs the check, the command byte, and the cut frame's
    // bytes in lowercase.
    EXPECT_EQ(parser.lines(), (Lines{"check tm7e", "tm7e cmd: 07", "cut: [7e, 00, 08, 02, 00, 01, 07, 90]"}));
    EXPECT_EQ(response.lines(), Lines{"parse_7e_response: 7"});
}

// A JT808 report begins 7E 02 00, which reads as a tm7e length of 512: once 512
// bytes are buffered, the tm7e sum over them matches about once in 256.
TEST(TrackerStream, ReportIsTakenForAJt808FrameWhateverThe512ByteSum) {
    // A good report padded with 0x55 to 511 bytes, so that one more byte fills the 512 bytes a
    // tm7e reading of 7E 02 00 asks for.
    auto stream = report_0200(123, 7);
    const std::size_t report_size = stream.size();
    stream.resize(511, 0x55);
    // The low byte of the sum of those 511 bytes; appending it makes the tm7e sum match.
    unsigned sum = 0;
    for (auto b : stream) sum += b;
    const auto matching = static_cast<std::uint8_t>(sum);
    const Lines handled = {"source 123 by 0 at 1736908200000",
                           "reply 7E 80 01 00 05 00 00 00 00 01 23 00 07 00 07 02 00 00 A4 7E"};

    // Once with the matching byte and once with one that differs; both must give the same report
    // and answer.
    for (const std::uint8_t last : {matching, static_cast<std::uint8_t>(matching + 1)}) {
        SCOPED_TRACE(last == matching ? "the tm7e sum matches" : "the tm7e sum differs");
        auto bytes = stream;
        bytes.push_back(last);
        StreamBuffer buffer;
        EXPECT_EQ(test::feed_all({bytes}, &buffer), handled);
        EXPECT_EQ(buffer.size(), 0u) << "the bytes behind the report are garbage, dropped";
        // Confirms that padding really follows the report.
        EXPECT_GT(bytes.size(), report_size);
    }
}

// A tracker sends its reports without waiting for each acknowledgement. In a
// window of 64 reports, some report's head reads as a tm7e frame whose sum over
// 512 bytes matches; every report in it must still be answered.
TEST(TrackerStream, NoReportOfAWindowIsSwallowedByAMatchingTm7eSum) {
    constexpr int kWindow = 64;
    auto window = [](std::uint16_t first_serial) {
        std::vector<std::vector<std::uint8_t>> reports;
        for (int i = 0; i < kWindow; ++i) {
            test::Report report;
            // Only the seconds differ between reports, which changes each body and the sums across
            // reports. For i = 37 this gives 0x17, that is 17 seconds, a timestamp 17000 ms after
            // 1736908200000.
            report.time[5] = static_cast<std::uint8_t>((i % 6) << 4 | (i % 10));  // seconds, BCD
            reports.push_back(test::jt808(123, 0x0200, static_cast<std::uint16_t>(first_serial + i), report.body()));
        }
        return reports;
    };
    auto join = [](const std::vector<std::vector<std::uint8_t>>& parts) {
        std::vector<std::uint8_t> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    };
    // The report heads whose 512 bytes from there have a matching tm7e sum.
    auto collisions = [&](const std::vector<std::vector<std::uint8_t>>& reports) {
        // For each report start with 512 bytes available, compares the low byte of the sum of the
        // first 511 bytes with the 512th, the tm7e check that could accept the head.
        const auto bytes = join(reports);
        int found = 0;
        std::size_t at = 0;
        for (const auto& report : reports) {
            if (at + 512 <= bytes.size()) {
                unsigned sum = 0;
                for (std::size_t i = at; i < at + 511; ++i) sum += bytes[i];
                found += static_cast<std::uint8_t>(sum) == bytes[at + 511];
            }
            at += report.size();
        }
        return found;
    };
    // The first serial steps by 64 until some window holds a collision; serials change the report
    // bytes and so the sums.
    std::uint16_t first = 0;
    while (collisions(window(first)) == 0) first += kWindow;
    const auto reports = window(first);
    // Confirms that the chosen window really holds a collision.
    ASSERT_GT(collisions(reports), 0) << "the window reproduces a tm7e sum collision";

    Lines expected;
    // Sources come first; each report's time is 1736908200000 plus its seconds.
    for (int i = 0; i < kWindow; ++i)
        expected.push_back(fmt::format("source 123 by 0 at {}", 1736908200000 + (i % 6 * 10 + i % 10) * 1000));
    // Then one 0x8001 acknowledgement per report, whose body is the serial, 0x0200 and result 00,
    // built with build_frame_808.
    for (int i = 0; i < kWindow; ++i) {
        const auto serial = static_cast<std::uint16_t>(first + i);
        const auto reply = parsers::jt808::build_frame_808(
            123, 0x8001, 5, serial,
            hex(fmt::format("{:02X} {:02X} 02 00 00", serial >> 8, serial & 0xFF)));
        expected.push_back("reply " + test::to_hex(*reply));
    }
    const auto stream = join(reports);
    // Every report in the window must be answered, including the one whose head collides.
    EXPECT_EQ(test::feed_all({stream}), expected) << "one read";
    std::vector<std::vector<std::uint8_t>> segments;
    // Cuts the stream into 1460-byte pieces, the usual TCP payload size over Ethernet, so that
    // reports straddle reads.
    for (std::size_t at = 0; at < stream.size(); at += 1460)
        segments.emplace_back(stream.begin() + at, stream.begin() + std::min(stream.size(), at + 1460));
    EXPECT_EQ(test::feed_all(segments), expected) << "TCP segments";
}

}  // namespace
}  // namespace quorvex::kq4g
