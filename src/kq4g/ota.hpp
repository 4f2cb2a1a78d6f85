#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/structs.hpp"
#include "parsers/tm7e.hpp"

// The firmware image of the 4G trackers: replaced whole by each upload event,
// served whole over HTTP and in chunks to the devices that ask for it. Nothing
// here suspends or touches a socket, so the stream core and its fuzzer use it
// directly; the events it produces are handed back for the caller to send.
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

// What a firmware command asks of the server: at most one reply frame for the
// device, and the events for the operators, in the order they are raised.
struct FirmwareOutcome {
    std::optional<std::vector<std::uint8_t>> reply;
    std::vector<db::SendEventItem> events;
};

// Commands 3 (upgrade answer), 4 (chunk request) and 5 (upgrade result) of a
// kind-2 frame; any other frame gives an empty outcome. `peer` is the peer
// address text carried by the events.
FirmwareOutcome handle_firmware_command(std::string_view peer, const parsers::tm7e::Tm7eFrame& frame);

// CRC-16/MODBUS of a chunk; the reply writes it high byte first.
std::uint16_t crc16_modbus(std::span<const std::uint8_t> bytes);

}  // namespace quorvex::kq4g
