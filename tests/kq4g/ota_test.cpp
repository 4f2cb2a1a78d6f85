/*
 * Checks the firmware-update commands carried in kind-2 tm7e frames. Each test builds a frame
 * whose payload starts with the command byte, decodes it and passes it to handle_firmware_command,
 * which returns an optional reply frame and a list of events. Command 0x04 asks for a chunk of the
 * image stored by set_ota_image and is answered with those bytes plus their CRC-16/MODBUS, while
 * 0x03 and 0x05 only raise events. The image is process-wide, so every test that reads it sets it
 * first. Where the handler logs a request line or a refusal reason, the parse_7e log target is
 * compared.
 */
#include "kq4g/ota.hpp"
#include "kq4g/parse_7e.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_lines.hpp"
#include "kq4g/parser_support.hpp"
#include "parsers/frames.hpp"
#include "parsers/tm7e.hpp"

namespace quorvex::kq4g {
namespace {

using test::hex;
using test::to_hex;

// This is the peer string that every event repeats in its addr field.
constexpr std::string_view kPeer = "10.1.2.3:4567";

// The frame goes through the tm7e parser so the handler gets it exactly as it would come off the
// wire. A frame that does not decode is a fault in the test itself, so it throws instead of
// failing an assertion.
FirmwareOutcome request(std::string_view payload_hex) {
    const auto frame = test::tm7e(2, 1, payload_hex);
    const auto decoded = parsers::tm7e::parse_tm7e(frame);
    if (!decoded) throw std::logic_error("test frame does not decode");
    return handle_firmware_command(kPeer, *decoded);
}

// Each event is flattened to its tag, a space and its data bytes read as text, which lets the JSON
// bodies be compared as strings.
std::vector<std::string> events(const FirmwareOutcome& out) {
    std::vector<std::string> lines;
    for (const auto& e : out.events)
        lines.push_back(test::event_tag(e.id) + " " + std::string(e.data.begin(), e.data.end()));
    return lines;
}

// Each set replaces the stored image instead of appending to it, and this holds even for an empty
// image.
TEST(Firmware, UploadReplacesTheImageWhole) {
    set_ota_image(hex("01 02 03"));
    EXPECT_EQ(to_hex(*ota_image()), "01 02 03");
    set_ota_image(hex("AA"));
    EXPECT_EQ(to_hex(*ota_image()), "AA");
    set_ota_image({});
    EXPECT_TRUE(ota_image()->empty());
}

// The nine ASCII digits are the usual CRC check input, and 0x4B37 is the same pair of bytes that
// closes the first chunk reply below.
TEST(Firmware, Crc16ModbusOfTheNineDigits) {
    const std::string digits = "123456789";
    EXPECT_EQ(crc16_modbus(std::span(reinterpret_cast<const std::uint8_t*>(digits.data()), digits.size())), 0x4B37);
}

struct ChunkCase {
    const char* name;
    const char* request;  // payload of the kind-2 frame from address 1, command byte first
    const char* reply;    // whole reply frame, or "" for none
    std::vector<std::string> events;
};

// The request is 04, a four-byte offset and a two-byte length, both high byte first. A served
// chunk emits kq2-op with the offset just past the chunk (0 + 9 = 9, 9 + 4 = 13). Every refused
// request gets neither a reply nor an event: one running past the end, one overflowing 32 bits,
// one of length 0, and one with too few bytes.
TEST(Firmware, ChunkRequests) {
    // "123456789" then 0xA0..0xA3: 13 bytes.
    set_ota_image(hex("31 32 33 34 35 36 37 38 39 A0 A1 A2 A3"));
    const ChunkCase cases[] = {
        // 04, offset as received, the chunk, its CRC high byte first; frame sum last.
        {"the nine digits",
         "04 00 00 00 00 00 09",
         "7E 00 17 02 00 01 04 00 00 00 00 31 32 33 34 35 36 37 38 39 4B 37 FB",
         {R"(kq2-op {"addr":"10.1.2.3:4567","offset":9})"}},
        {"the last bytes of the image",
         "04 00 00 00 09 00 04",
         "7E 00 12 02 00 01 04 00 00 00 09 A0 A1 A2 A3 DF 4A 4F",
         {R"(kq2-op {"addr":"10.1.2.3:4567","offset":13})"}},
        {"one byte past the end", "04 00 00 00 09 00 05", "", {}},
        {"an offset past the end", "04 00 00 00 20 00 01", "", {}},
        {"offset plus length past 32 bits", "04 FF FF FF FF 00 02", "", {}},
        {"length 0", "04 00 00 00 00 00 00", "", {}},
        {"too few data bytes", "04 00 00 00 00 09", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto out = request(c.request);
        // A missing reply is compared as the empty string, which matches the "" entries in the
        // table.
        EXPECT_EQ(out.reply ? to_hex(*out.reply) : "", c.reply);
        EXPECT_EQ(events(out), c.events);
    }
}

// The 7 framing bytes, the 0x04 byte, 4 offset bytes and 2 CRC bytes leave 65535 - 14 = 65521
// bytes for the chunk.
TEST(Firmware, ChunkThatWouldOverflowAFrameGetsNoReply) {
    std::vector<std::uint8_t> image(70000, 0x11);
    set_ota_image(image);
    // 65521 bytes is the largest chunk a frame holds; one more is refused.
    const auto largest = request("04 00 00 00 00 FF F1");
    ASSERT_TRUE(largest.reply);
    EXPECT_EQ(largest.reply->size(), 0xFFFFu);
    const auto decoded = parsers::tm7e::parse_tm7e(*largest.reply);
    ASSERT_TRUE(decoded) << decoded.error().message;
    // The decoded data leaves out the command byte, so it holds just the offset, the chunk and the
    // CRC.
    EXPECT_EQ(decoded->data.size(), 4u + 65521u + 2u);

    // The capture starts only now, so it holds just the refused request's line (0x04, offset, end,
    // length) and its refusal.
    test::LogLines log({"quorvex::kq4g::parse_7e"}, "%v");
    const auto refused = request("04 00 00 00 00 FF F2");
    EXPECT_FALSE(refused.reply);
    EXPECT_TRUE(refused.events.empty());
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"0x04 0 65522 65522",
                                                     "chunk request of 65522 bytes does not fit a reply frame"}));
}

// The end is offset plus length computed in 32 bits, so 0xFFFFFFFF + 2 is logged as 1 before the
// overflow is refused. The zero-length request logs its line with no reason after it.
TEST(Firmware, LogLinesOfChunkRequests) {
    set_ota_image({});
    test::LogLines log({"quorvex::kq4g::parse_7e"}, "%v");
    (void)request("04 00 00 00 00 00 00");
    (void)request("04 00 00 00 10 00 08");
    (void)request("04 FF FF FF FF 00 02");  // the end is computed in 32 bits
    EXPECT_EQ(log.lines(), (std::vector<std::string>{
                               "0x04 0 0 0",
                               "0x04 16 24 8",
                               "chunk request 16..24 lies outside the firmware image of 0 bytes",
                               "0x04 4294967295 1 2",
                               "chunk request 4294967295 + 2 runs past 32 bits",
                           }));
}

// For 0x03, status 00 ends the upgrade as successful and 01 starts it with kq2-op at offset 0. For
// 0x05, only status 01 counts as success. A command missing its status byte does nothing, and none
// of these commands gets a reply.
TEST(Firmware, UpgradeAnswersAndResults) {
    struct Case {
        const char* request;
        std::vector<std::string> events;
        std::vector<std::string> log;
    };
    const Case cases[] = {
        {"03 00", {R"(kq2-or {"addr":"10.1.2.3:4567","success":true})"}, {"0x02 0x03 无须升级"}},
        {"03 01", {R"(kq2-op {"addr":"10.1.2.3:4567","offset":0})"}, {"0x02 0x03 开始升级"}},
        {"03", {}, {}},
        {"05 01", {R"(kq2-or {"addr":"10.1.2.3:4567","success":true})"}, {}},
        {"05 00", {R"(kq2-or {"addr":"10.1.2.3:4567","success":false})"}, {}},
        {"05 02", {R"(kq2-or {"addr":"10.1.2.3:4567","success":false})"}, {}},
        {"05", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Each case gets its own capture, so the log it expects, empty for most cases, stands
        // alone.
        test::LogLines log({"quorvex::kq4g::parse_7e"}, "%v");
        const auto out = request(c.request);
        EXPECT_FALSE(out.reply);
        EXPECT_EQ(events(out), c.events);
        EXPECT_EQ(log.lines(), c.log);
    }
}

}  // namespace
}  // namespace quorvex::kq4g
