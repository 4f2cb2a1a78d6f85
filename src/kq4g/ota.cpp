/*
 * Keeps the tracker firmware image in a shared snapshot, serializes upgrade result and progress
 * records to JSON, and cuts CRC-protected chunks from the image. Each upload replaces the image
 * whole through set_ota_image. Readers load a shared pointer and keep that image for the length of
 * their call, even if a new upload lands meanwhile. The Describe specializations give the JSON
 * codec each record's name and keys.
 */
#include "kq4g/ota.hpp"
#include <boost/crc.hpp>

#include "json/codec.hpp"
#include "util/snapshot.hpp"

namespace quorvex::json {

// Maps UpgradeResult to a JSON object with the keys addr and success.
template <>
struct Describe<kq4g::UpgradeResult> {
    static constexpr std::string_view name = "UpgradeResult";
    static constexpr Shape shape = Shape::object_only;
    static constexpr auto fields = std::tuple{
        Field{"addr", &kq4g::UpgradeResult::addr},
        Field{"success", &kq4g::UpgradeResult::success},
    };
};

// Maps UpgradeProgress to a JSON object with the keys addr and offset.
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

// Uploads arrive on the message loop, chunk requests on device connections and
// the firmware route on HTTP tasks: each reader keeps the image it loaded.
util::Snapshot<std::vector<std::uint8_t>>& firmware_image() {
    // Allocated with new and never deleted, so the snapshot is not destroyed at exit while other
    // threads may still load it.
    static auto* const instance = new util::Snapshot<std::vector<std::uint8_t>>;  // outlives every thread
    return *instance;
}

std::vector<std::uint8_t> as_bytes(const std::string& text) { return {text.begin(), text.end()}; }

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
    // Width 16, polynomial 0x8005, initial value 0xFFFF, no final XOR, input and output reflected.
    boost::crc_optimal<16, 0x8005, 0xFFFF, 0, true, true> crc;
    crc.process_bytes(bytes.data(), bytes.size());
    return crc.checksum();
}

std::optional<std::size_t> append_ota_chunk(std::vector<std::uint8_t>& out, std::uint32_t offset,
                                            std::uint16_t length) {
    // This pointer keeps the loaded image alive until the function returns, even if an upload
    // replaces it in the meantime.
    const auto image = firmware_image().load();
    // The sum is taken in 64 bits so that an offset near 2^32 cannot wrap. For a 1000-byte image,
    // offset 990 with length 20 reaches 1010, so the call returns 1000 and leaves out untouched.
    if (std::uint64_t{offset} + length > image->size()) return image->size();
    const auto chunk = std::span(*image).subspan(offset, length);
    const std::uint16_t crc = crc16_modbus(chunk);
    out.insert(out.end(), chunk.begin(), chunk.end());
    // The trackers read the CRC high byte first, unlike a MODBUS line.
    out.push_back(static_cast<std::uint8_t>(crc >> 8));
    out.push_back(static_cast<std::uint8_t>(crc));
    return std::nullopt;
}

}  // namespace quorvex::kq4g
