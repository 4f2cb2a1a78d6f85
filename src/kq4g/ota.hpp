#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/structs.hpp"

// The firmware image of the 4G trackers: replaced whole by each upload event,
// served whole over HTTP and in chunks to the devices that ask for it. Nothing
// here suspends or touches a socket; the firmware commands of the devices
// (kq4g/parse_7e) each read the image they loaded.
namespace quorvex::kq4g {

// The handler of the firmware upload event: the event data becomes the image.
void set_ota_image(std::span<const std::uint8_t> data);

// The image as it stands, shared, not copied (empty before the first upload).
std::shared_ptr<const std::vector<std::uint8_t>> ota_image();

// Whether a device upgraded (or needs no upgrade); `addr` is the device
// connection's peer address text.
struct UpgradeResult {
    std::string addr;
    bool success = false;
};

// How far a device's transfer got: where its next chunk starts.
struct UpgradeProgress {
    std::string addr;
    std::uint32_t offset = 0;
};

// Compact JSON, keys in declared order.
std::vector<std::uint8_t> ota_result_json(const UpgradeResult& result);
std::vector<std::uint8_t> ota_progress_json(const UpgradeProgress& progress);

// Appends the image bytes offset .. offset + length - 1 and their CRC-16/MODBUS,
// high byte first, to `out`, holding the image only that long. A range that
// reaches past the image appends nothing and gives the image's size.
std::optional<std::size_t> append_ota_chunk(std::vector<std::uint8_t>& out, std::uint32_t offset,
                                            std::uint16_t length);

// CRC-16/MODBUS of a chunk; the reply writes it high byte first.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

}  // namespace quorvex::kq4g
