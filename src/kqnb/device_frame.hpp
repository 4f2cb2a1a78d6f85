#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "db/structs.hpp"
#include "optimizer/vq_rotate.hpp"

// One device frame that an NB-IoT gateway relays (a tm7e frame), decoded
// without touching the network: a report becomes a position source, command
// 17 four custom values, commands 6 and 12 an event. The gateway message
// handling sends off what comes out; tests, the fuzzer and the benchmark call
// this directly.
namespace quorvex::kqnb {

// Four custom values of a device for the hash `custom_data`.
struct CustomValues {
    std::uint64_t mac = 0;
    std::vector<float> values;
};

struct NbFrameOutcome {
    std::optional<db::PositionSource> source;
    std::optional<db::SendEventItem> event;  // kq2-dr (command 6) or kq2-or (command 12)
    std::optional<CustomValues> custom;      // command 17
};

// Engine fixes are graded with the map thresholds of `tables` (null: none
// loaded, every engine fix gets reliability 0). Logs with the target
// quorvex::kqnb::parse_7e: a frame that does not decode, any command that is
// not a report or command 17.
NbFrameOutcome decode_nb_device_frame(std::span<const std::uint8_t> bytes, const optimizer::VqTables* tables);

// The single engine fix of a report.
std::vector<db::VqPositionData> make_vq_pds(double longitude, double latitude, float height, std::uint16_t map_id,
                                            std::uint8_t located_by, std::uint8_t reliability);

// The custom values as the hash keeps them: a JSON array, null for a value
// that is not finite.
std::string custom_values_json(const std::vector<float>& values);

}  // namespace quorvex::kqnb
