#include "kq4g/ota.hpp"


#include <boost/crc.hpp>
#include <spdlog/logger.h>

#include "json/codec.hpp"
#include "util/big_endian.hpp"
#include "util/log.hpp"
#include "util/snapshot.hpp"

namespace quorvex::json {

template <>
struct Describe<kq4g::UpgradeResult> {
    static constexpr std::string_view name = "UpgradeResult";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"addr", &kq4g::UpgradeResult::addr},
        Field{"success", &kq4g::UpgradeResult::success},
    };
};

template <>
struct Describe<kq4g::UpgradeProgress> {
    static constexpr std::string_view name = "UpgradeProgress";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"addr", &kq4g::UpgradeProgress::addr},
        Field{"offset", &kq4g::UpgradeProgress::offset},
    };
};

}  // namespace quorvex::json

namespace quorvex::kq4g {
namespace {

constexpr std::uint8_t kUpgradeAnswer = 3;
constexpr std::uint8_t kChunkRequest = 4;
constexpr std::uint8_t kUpgradeOutcome = 5;

constexpr auto& logger = util::log::logger<"quorvex::kq4g::parse_7e">;

// Uploads arrive on the message loop, chunk requests on device connections and
// the firmware route on HTTP tasks: each reader keeps the image it loaded.
util::Snapshot<std::vector<std::uint8_t>>& firmware_image() {
    static auto* const instance = new util::Snapshot<std::vector<std::uint8_t>>;  // outlives every thread
    return *instance;
}

std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

db::SendEventItem result_event(std::string_view peer, bool success) {
    return {db::event_id("kq2-or"), ota_result_json({std::string(peer), success})};
}

db::SendEventItem progress_event(std::string_view peer, std::uint32_t offset) {
    return {db::event_id("kq2-op"), ota_progress_json({std::string(peer), offset})};
}

// The reply to one chunk request, or nothing when the request reaches outside
// the image or its reply would not fit a frame.
std::optional<std::vector<std::uint8_t>> chunk_reply(const parsers::tm7e::Tm7eFrame& frame, std::uint32_t offset,
                                                     std::uint16_t length) {
    // Command, offset and CRC surround the chunk; the frame adds its own header and sum.
    constexpr std::size_t kChunkOverhead = 1 + 4 + 2;
    const std::size_t frame_overhead = frame.kind == parsers::tm7e::kKindGatewayBroadcast ? 8 : 7;
    if (kChunkOverhead + length > 0xFFFF - frame_overhead) {
        logger().warn("chunk request of {} bytes does not fit a reply frame", length);
        return std::nullopt;
    }
    const std::uint64_t end = std::uint64_t{offset} + length;

    std::vector<std::uint8_t> payload;
    {
        const auto image = firmware_image().load();
        if (end > image->size()) {
            logger().warn("chunk request {}..{} lies outside the firmware image of {} bytes", offset, end,
                          image->size());
            return std::nullopt;
        }
        const auto chunk = std::span(*image).subspan(offset, length);
        const std::uint16_t crc = crc16_modbus(chunk);
        payload.reserve(kChunkOverhead + length);
        payload.push_back(kChunkRequest);
        payload.insert(payload.end(), frame.data.begin(), frame.data.begin() + 4);
        payload.insert(payload.end(), chunk.begin(), chunk.end());
        // The trackers read the CRC high byte first, unlike a MODBUS line.
        payload.push_back(static_cast<std::uint8_t>(crc >> 8));
        payload.push_back(static_cast<std::uint8_t>(crc));
    }
    return parsers::tm7e::generate_tm7e(frame.kind, frame.addr, payload);
}

}  // namespace

void set_ota_image(std::span<const std::uint8_t> data) {
    firmware_image().store(std::vector<std::uint8_t>(data.begin(), data.end()));
}

std::shared_ptr<const std::vector<std::uint8_t>> ota_image() { return firmware_image().load(); }

std::vector<std::uint8_t> ota_result_json(const UpgradeResult& result) { return as_bytes(json::to_json(result)); }

std::vector<std::uint8_t> ota_progress_json(const UpgradeProgress& progress) {
    return as_bytes(json::to_json(progress));
}

std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes) {
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

FirmwareOutcome handle_firmware_command(std::string_view peer, const parsers::tm7e::Tm7eFrame& frame) {
    FirmwareOutcome out;
    if (frame.kind != parsers::tm7e::kKindResponse) return out;
    const auto data = frame.data;
    switch (frame.cmd) {
    case kUpgradeAnswer:
        if (data.empty()) break;
        if (data[0] == 0) {
            logger().debug("0x02 0x03 无须升级");
            out.events.push_back(result_event(peer, true));
        } else {
            logger().debug("0x02 0x03 开始升级");
            out.events.push_back(progress_event(peer, 0));
        }
        break;
    case kChunkRequest: {
        if (data.size() < 6) break;
        const std::uint32_t offset = util::read_be32(data.data());
        const std::uint16_t length = util::read_be16(data.data() + 4);
        logger().debug("0x04 {} {} {}", offset, static_cast<std::uint32_t>(offset + length), length);
        if (length == 0) break;
        if (std::uint64_t{offset} + length > 0xFFFFFFFFu) {
            logger().warn("chunk request {} + {} runs past 32 bits", offset, length);
            break;
        }
        out.reply = chunk_reply(frame, offset, length);
        if (out.reply) out.events.push_back(progress_event(peer, offset + length));
        break;
    }
    case kUpgradeOutcome:
        if (data.empty()) break;
        out.events.push_back(result_event(peer, data[0] == 1));
        break;
    default: break;
    }
    return out;
}

}  // namespace quorvex::kq4g
