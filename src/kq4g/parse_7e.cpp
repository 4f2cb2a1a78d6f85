/*
 * Turns the command responses carried in tm7e frames into operator events, reply frames for the
 * device and assistance-data requests, all appended to one StreamOutput. parse_7e_response handles
 * only response-kind frames. It turns commands 1 and 2 into result events itself and queues
 * command 7 as an AGPS request. For commands 3 to 5 it merges the FirmwareOutcome built by
 * handle_firmware_command. For a chunk request, that outcome's reply comes from chunk_reply, which
 * checks the size, echoes the requested offset and appends the image bytes through
 * append_ota_chunk.
 */
#include "kq4g/parse_7e.hpp"

#include <spdlog/logger.h>

#include "kq4g/ota.hpp"
#include "util/log.hpp"

namespace quorvex::kq4g {
namespace {

using parsers::tm7e::Tm7eFrame;

constexpr std::uint8_t kResultReport = 1;
constexpr std::uint8_t kDeviceResultReport = 2;
constexpr std::uint8_t kUpgradeAnswer = 3;
constexpr std::uint8_t kChunkRequest = 4;
constexpr std::uint8_t kUpgradeOutcome = 5;
constexpr std::uint8_t kAgpsRequest = 7;

constexpr auto& logger = util::log::logger<"quorvex::kq4g::parse_7e">;

// The event id comes from the tag, and the JSON payload carries the peer text and the success
// flag.
db::SendEventItem result_event(std::string_view tag, std::string_view peer, bool success) {
    return {db::event_id(tag), ota_result_json({std::string(peer), success})};
}

// `offset` is how far the device has fetched: 0 when a transfer starts, otherwise the end of the
// chunk just served.
db::SendEventItem progress_event(std::string_view peer, std::uint32_t offset) {
    return {db::event_id("kq2-op"), ota_progress_json({std::string(peer), offset})};
}

// Reads the first four bytes as a big-endian value; the caller must supply at least four.
std::uint32_t read_u32(std::span<const std::uint8_t> b) {
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

// The reply to one chunk request, or nothing when the request reaches outside
// the image or its reply would not fit a frame.
std::optional<std::vector<std::uint8_t>> chunk_reply(const Tm7eFrame& frame, std::uint32_t offset,
                                                     std::uint16_t length) {
    // Command, offset and CRC surround the chunk; the frame adds its own header and sum.
    constexpr std::size_t kChunkOverhead = 1 + 4 + 2;
    // Broadcast frames have one more header byte, which leaves one byte less for the payload.
    const std::size_t frame_overhead = frame.kind == parsers::tm7e::kKindGatewayBroadcast ? 8 : 7;
    // The reply frame must stay within 0xFFFF bytes. For example, a non-broadcast frame accepts at
    // most 65521 chunk bytes (7 + 65521 = 65528 = 0xFFFF - 7), and a broadcast frame at most
    // 65520.
    if (kChunkOverhead + length > 0xFFFF - frame_overhead) {
        logger().warn("chunk request of {} bytes does not fit a reply frame", length);
        return std::nullopt;
    }
    std::vector<std::uint8_t> payload;
    payload.reserve(kChunkOverhead + length);
    payload.push_back(kChunkRequest);
    // Echoes the request's own four offset bytes rather than re-encoding `offset`.
    payload.insert(payload.end(), frame.data.begin(), frame.data.begin() + 4);
    // A returned value is the image size and means the range did not fit the image; no reply is
    // built then.
    if (const auto image_size = append_ota_chunk(payload, offset, length)) {
        logger().warn("chunk request {}..{} lies outside the firmware image of {} bytes", offset,
                      std::uint64_t{offset} + length, *image_size);
        return std::nullopt;
    }
    // The reply goes back under the request's kind and address.
    return parsers::tm7e::generate_tm7e(frame.kind, frame.addr, payload);
}

}  // namespace

FirmwareOutcome handle_firmware_command(std::string_view peer, const Tm7eFrame& frame) {
    FirmwareOutcome out;
    if (frame.kind != parsers::tm7e::kKindResponse) return out;
    const auto data = frame.data;
    switch (frame.cmd) {
    case kUpgradeAnswer:
        if (data.empty()) break;
        // A first byte of 0 means no upgrade is needed and closes the exchange with a success
        // result. Any other value opens the transfer with progress at 0.
        if (data[0] == 0) {
            logger().debug("0x02 0x03 无须升级");
            out.events.push_back(result_event("kq2-or", peer, true));
        } else {
            logger().debug("0x02 0x03 开始升级");
            out.events.push_back(progress_event(peer, 0));
        }
        break;
    case kChunkRequest: {
        if (data.size() < 6) break;
        const std::uint32_t offset = read_u32(data);
        // The requested length is big-endian in data bytes 4 and 5.
        const std::uint16_t length = static_cast<std::uint16_t>(data[4] << 8 | data[5]);
        logger().debug("0x04 {} {} {}", offset, static_cast<std::uint32_t>(offset + length), length);
        // A zero-length request gives neither a reply nor an event.
        if (length == 0) break;
        // Widened so the end cannot wrap. For example, offset 0xFFFFFFF0 with length 0x20 sums to
        // 0x100000010 and is refused.
        if (std::uint64_t{offset} + length > 0xFFFFFFFFu) {
            logger().warn("chunk request {} + {} runs past 32 bits", offset, length);
            break;
        }
        out.reply = chunk_reply(frame, offset, length);
        // Progress is raised only when a reply was actually built; the sum cannot wrap after the
        // check above.
        if (out.reply) out.events.push_back(progress_event(peer, offset + length));
        break;
    }
    case kUpgradeOutcome:
        if (data.empty()) break;
        // Only a first byte equal to 1 counts as success.
        out.events.push_back(result_event("kq2-or", peer, data[0] == 1));
        break;
    default: break;
    }
    return out;
}

void parse_7e_response(std::string_view peer, const Tm7eFrame& frame, StreamOutput& out) {
    logger().info("parse_7e_response: {}", frame.cmd);
    if (frame.kind != parsers::tm7e::kKindResponse) return;
    switch (frame.cmd) {
    case kResultReport:
    case kDeviceResultReport:
        if (frame.data.empty()) return;
        // Command 1 is tagged "kq2-tr" and command 2 "kq2-dr"; a first byte of 1 means success.
        out.events.push_back(result_event(frame.cmd == kResultReport ? "kq2-tr" : "kq2-dr", peer, frame.data[0] == 1));
        return;
    case kUpgradeAnswer:
    case kChunkRequest:
    case kUpgradeOutcome: {
        auto outcome = handle_firmware_command(peer, frame);
        // The outcome is appended after what earlier frames of the same read produced, so the
        // order of the frames is kept.
        for (auto& event : outcome.events) out.events.push_back(std::move(event));
        if (outcome.reply) out.replies.push_back(std::move(*outcome.reply));
        return;
    }
    // Keeps the address and kind so the answer can be framed back to the same device.
    case kAgpsRequest: out.agps.push_back({frame.addr, frame.kind}); return;
    default: return;
    }
}

}  // namespace quorvex::kq4g
